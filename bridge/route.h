// The routing helper: an external program run with "up" or "down" and the
// sink name; at most one at a time, waited for by non-blocking polls.
#pragma once
#include <pthread.h>

// Guards g_routePid and g_routePending and nothing else. Taken after
// g_controlLock, before g_logLock; never held across waitpid or a log line.
extern pthread_mutex_t g_pulseRouteLock;
extern int g_routePid;        // pending helper's pid, 0 = none
extern int g_routePending;    // 1 while a helper is pending

// BRIDGE_ROUTE_HELPER when set and non-empty, else null. Read afresh; the
// pointer is into the environment. Any thread.
const char *route_helper(void);
// BRIDGE_SINK_NAME whenever present (even empty), else "bridge_sink". Any thread.
const char *route_sink_name(void);

// Starts helper with verb and arg (null = ""): argv = helper, verb, arg;
// stdin from /dev/null; descriptors above 2 closed at exec. A helper still
// pending from an earlier wait is reaped first if it has ended. 0 = started
// (now pending), -1 = refused (one still runs), fork failed or no helper
// (warning logged). Takes g_pulseRouteLock. Start/Stop thread under
// g_controlLock, or the main thread at shutdown.
int route_invoke(const char *helper, const char *verb, const char *arg);
// Never blocks. 1 = ended with status 0, -1 = ended otherwise (reaped, line
// logged), 0 = none pending, still running, or waitpid failed (nothing
// changed). Waits for the helper's pid only. Takes g_pulseRouteLock briefly.
int route_reap(void);
// route_reap up to 300 times, 50 ms apart: 1, -1, or 0 = timed out (the
// helper stays pending). Same threads as route_invoke.
int route_wait(void);
