// The control API: /control/state, /control/start, /control/stop, and the
// Host and Origin check that also guards the WebSocket upgrade.
#pragma once
#include <atomic>
#include <pthread.h>
#include "server/http.h"

// 0 at start; main sets 1 once the server threads run, and the shutdown
// clears it while holding g_controlLock. Requests read it before and again
// under the lock.
extern std::atomic<int> g_controlEnabled;
// Audio-state query (bridge_is_active), installed by main after enabling
// control; null until then. Called only under g_controlLock.
extern std::atomic<int (*)(void)> g_controlAction;
// Serialises control requests; held through a whole Start or Stop and by the
// shutdown around its stop. Outermost lock of the audio sequences; never held
// while a reply is written.
extern pthread_mutex_t g_controlLock;

// Host and Origin check: 1 trusted, 0 refused. Host must be 127.0.0.1 or
// localhost with g_listenPort; Origin, when present, must be http(s):// one
// of those hosts with g_listenPort or the web-page port (g_webuiHttpPort,
// set only while our own web-page listener holds that port). Sends nothing.
// Pure over req and the port settings; any thread.
int check_host_origin(const http_request *req);
// Answers one "/control/..." request (403, the 204 preflight, 503, 405, 404
// or a JSON reply) and runs Start/Stop under g_controlLock, which the caller
// must not hold. Always -1. Any connection thread.
int control_handle_request(int fd, const http_request *req);
// Waits until no control request is between its arrival and the end of its
// reply, up to timeout_ms. 0 when none is left, -1 at the time-out. For the
// shutdown, after it has cleared g_controlEnabled (so every request still
// coming ends quickly with a 503); takes no lock.
int control_wait_replies(int timeout_ms);
// JSON reply (status, Content-Length, no-store, CORS "*") then body; the
// body only if the header went out whole. Always -1. Any thread; no lock.
int control_send_json(int fd, const char *status, const char *body);
