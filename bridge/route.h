// The routing helper: an external program run with "up" or "down" and the
// sink name; at most one at a time, waited for by non-blocking polls.
#pragma once
#include <pthread.h>

// Guards g_routePid and g_routePending and nothing else.
extern pthread_mutex_t g_pulseRouteLock;
extern int g_routePid;        // pending helper's pid, 0 = none
extern int g_routePending;    // 1 while a helper is pending

// BRIDGE_ROUTE_HELPER when set and non-empty, else null. Read afresh.
const char *route_helper(void);
// BRIDGE_SINK_NAME whenever present (even empty), else "bridge_sink".
const char *route_sink_name(void);

// Starts helper with verb and arg (null = ""). 0 = started (now pending),
// -1 = refused (one pending) or fork failed. Takes g_pulseRouteLock.
int route_invoke(const char *helper, const char *verb, const char *arg);
// Never blocks. 1 = ended with status 0, -1 = ended otherwise (reaped),
// 0 = none pending, still running, or waitpid failed.
int route_reap(void);
// route_reap up to 300 times, 50 ms apart: 1, -1, or 0 = timed out.
int route_wait(void);
