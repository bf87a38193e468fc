// The control API: /control/state, /control/start, /control/stop.
#pragma once
#include <atomic>
#include <pthread.h>
#include "server/http.h"

extern std::atomic<int> g_controlEnabled;
extern std::atomic<int (*)(void)> g_controlAction;
// Serialises control requests; held through a whole Start or Stop. Outermost
// lock of the audio sequences.
extern pthread_mutex_t g_controlLock;

// Host and Origin check: 1 trusted, 0 refused. Sends nothing. Pure over req
// and the port settings.
int check_host_origin(const http_request *req);
// Answers one "/control/..." request; always -1.
int control_handle_request(int fd, const http_request *req);
// JSON reply with CORS header; always -1.
int control_send_json(int fd, const char *status, const char *body);
