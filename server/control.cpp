// The control API: "/control/state", "/control/start", "/control/stop", and
// the Host and Origin check that also guards the WebSocket upgrade.
//
// Threads that come here: any connection thread of either port
// (client_thread, http_conn_thread), any number at a time. They meet only at
// g_controlLock, which a request holds from its state read through its whole
// Start or Stop, so that one sequence runs at a time and a state query never
// reports a half-done one. The shutdown (main thread) takes the same lock to
// clear g_controlEnabled and run its own stop; a request that waited for the
// lock meanwhile finds the flag cleared and starts nothing. So does the
// device watch (bridge/device_watch.h) to stop audio when a device went
// away; a request that waited behind it reads the state it left.
// Lock order: g_controlLock is outermost; bridge_activate/bridge_deactivate
// nest g_denLock, g_playbackLock and g_pulseRouteLock inside it (see
// bridge/service.h). No reply is ever written while the lock is held, so a
// slow client cannot stall the next control request or the shutdown.
//
// Deliberately not done: reading request bodies, authentication (the Host
// and Origin check plus the loopback-only listener is the whole defence
// against foreign web pages and DNS rebinding), CORS headers on the empty
// 404/405 replies.
#include "server/control.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include "bridge/activate.h"
#include "bridge/log.h"
#include "bridge/service.h"
#include "net/xn.h"

// Set to 1 by main once the server threads run; cleared by the shutdown
// while it holds g_controlLock. Read without the lock before, and again
// under it.
std::atomic<int> g_controlEnabled{0};
// Audio-state query (bridge_is_active in the service); installed by main,
// never cleared. Null = control not ready.
std::atomic<int (*)(void)> g_controlAction{nullptr};
pthread_mutex_t g_controlLock = PTHREAD_MUTEX_INITIALIZER;

static const char *const k_schemes[] = {"http://", "https://"};
static const char *const k_hosts[] = {"127.0.0.1", "localhost"};

static const char k_preflight[] =
    "HTTP/1.1 204 No Content\r\n"
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Content-Type\r\n"
    "Connection: close\r\n\r\n";

#define BODY_UNTRUSTED "{\"ok\":false,\"error\":\"untrusted origin\"}"
#define BODY_DISABLED "{\"ok\":false,\"error\":\"control disabled\"}"
#define BODY_START_FAILED "{\"ok\":false,\"audio\":false,\"error\":\"audio start failed\"}"

int check_host_origin(const http_request *req)
{
    char value[256];
    char expected[64];

    // Host names our control port exactly: a page on another origin that
    // rebinds its own name to 127.0.0.1 still sends its own name here.
    const char *host = find_header(req->text, "Host");
    if (host == NULL || copy_header_value(host, value) == 0)
        return 0;
    int host_ok = 0;
    for (const char *h : k_hosts) {
        snprintf(expected, sizeof expected, "%s:%d", h, g_listenPort);
        if (strcmp(value, expected) == 0) {
            host_ok = 1;
            break;
        }
    }
    if (!host_ok)
        return 0;

    // Programs other than browsers send no Origin; browsers always do on
    // cross-origin requests and on the WebSocket upgrade.
    const char *origin = find_header(req->text, "Origin");
    if (origin == NULL)
        return 1;
    if (copy_header_value(origin, value) == 0)
        return 0;

    int ports[2];
    int nports = 0;
    ports[nports++] = g_listenPort;
    int web_port = g_webuiHttpPort.load();
    if (web_port > 0 && web_port != g_listenPort)
        ports[nports++] = web_port;
    for (const char *scheme : k_schemes) {
        for (const char *h : k_hosts) {
            for (int i = 0; i < nports; i++) {
                snprintf(expected, sizeof expected, "%s%s:%d", scheme, h, ports[i]);
                if (strcmp(value, expected) == 0)
                    return 1;
            }
        }
    }
    return 0;
}

int control_send_json(int fd, const char *status, const char *body)
{
    char header[512];
    size_t body_len = strlen(body);
    int n = snprintf(header, sizeof header,
                     "HTTP/1.1 %s\r\nContent-Type: application/json\r\nContent-Length: %lu\r\n"
                     "Connection: close\r\nCache-Control: no-store\r\n"
                     "Access-Control-Allow-Origin: *\r\n\r\n",
                     status, (unsigned long)body_len);
    if (n < 0 || (size_t)n >= sizeof header)
        return -1;
    if (xn_send_all(fd, header, (size_t)n) == 0)
        (void)xn_send_all(fd, body, body_len);
    return -1;
}

// {"audio":…}, {"ok":true,"audio":…} or the no-op form, into a 160-byte
// buffer of the caller.
static int send_audio_body(int fd, const char *fmt, int audio)
{
    char body[160];
    snprintf(body, sizeof body, fmt, audio ? "true" : "false");
    return control_send_json(fd, "200 OK", body);
}

// The Start route; called with g_controlLock held, returns with it released.
static int control_start(int fd, const http_request *req, int running)
{
    if (strcmp(req->method, "POST") != 0) {
        pthread_mutex_unlock(&g_controlLock);
        http_send_status(fd, "405 Method Not Allowed");
        return -1;
    }
    if (running) {
        pthread_mutex_unlock(&g_controlLock);
        return send_audio_body(fd, "{\"ok\":true,\"audio\":%s,\"noop\":true}", 1);
    }
    log_msg("control: %s requested (audio currently %s)", "start", "stopped");
    int rc = bridge_activate();
    pthread_mutex_unlock(&g_controlLock);
    if (rc != 0) {
        log_msg("control: start FAILED (rolled back); audio remains stopped");
        return control_send_json(fd, "500 Internal Server Error", BODY_START_FAILED);
    }
    log_msg("control: %s complete; audio is now %s", "start", "running");
    return send_audio_body(fd, "{\"ok\":true,\"audio\":%s}", 1);
}

// The Stop route; called with g_controlLock held, returns with it released.
static int control_stop(int fd, const http_request *req, int running)
{
    if (strcmp(req->method, "POST") != 0) {
        pthread_mutex_unlock(&g_controlLock);
        http_send_status(fd, "405 Method Not Allowed");
        return -1;
    }
    if (!running) {
        pthread_mutex_unlock(&g_controlLock);
        return send_audio_body(fd, "{\"ok\":true,\"audio\":%s,\"noop\":true}", 0);
    }
    log_msg("control: %s requested (audio currently %s)", "stop", "running");
    (void)bridge_deactivate();
    pthread_mutex_unlock(&g_controlLock);
    log_msg("control: %s complete; audio is now %s", "stop", "stopped");
    return send_audio_body(fd, "{\"ok\":true,\"audio\":%s}", 0);
}

// Control requests from their arrival here to the end of their reply. The
// shutdown waits for none to be left before it shuts the client sockets
// down, so a request that queued behind it for g_controlLock still gets its
// whole 503 rather than a reply cut off by the socket's shutdown.
static std::atomic<int> g_controlInFlight{0};

static int control_route(int fd, const http_request *req);

int control_handle_request(int fd, const http_request *req)
{
    g_controlInFlight++;
    int r = control_route(fd, req);
    g_controlInFlight--;
    return r;
}

int control_wait_replies(int timeout_ms)
{
    long long deadline = xn_now_ms() + timeout_ms;
    while (g_controlInFlight.load() > 0) {
        if (xn_now_ms() >= deadline)
            return -1;
        struct timespec ts = {0, 5 * 1000000L};
        nanosleep(&ts, NULL);
    }
    return 0;
}

static int control_route(int fd, const http_request *req)
{
    if (!check_host_origin(req))
        return control_send_json(fd, "403 Forbidden", BODY_UNTRUSTED);

    // The preflight answers for any path below /control/ and even while
    // control is disabled: it grants nothing, the real request is checked.
    if (strcmp(req->method, "OPTIONS") == 0) {
        (void)xn_send_all(fd, k_preflight, sizeof k_preflight - 1);
        return -1;
    }

    if (g_controlEnabled.load() == 0 || g_controlAction.load() == nullptr)
        return control_send_json(fd, "503 Service Unavailable", BODY_DISABLED);

    pthread_mutex_lock(&g_controlLock);
    // The shutdown clears the flag under this lock: a request that waited
    // here while it stopped the audio must not start it again.
    int (*action)(void) = g_controlAction.load();
    if (g_controlEnabled.load() == 0 || action == nullptr) {
        pthread_mutex_unlock(&g_controlLock);
        return control_send_json(fd, "503 Service Unavailable", BODY_DISABLED);
    }
    int running = action() != 0;

    if (strcmp(req->path, "/control/state") == 0) {
        pthread_mutex_unlock(&g_controlLock);
        if (strcmp(req->method, "GET") != 0) {
            http_send_status(fd, "405 Method Not Allowed");
            return -1;
        }
        return send_audio_body(fd, "{\"audio\":%s}", running);
    }
    if (strcmp(req->path, "/control/start") == 0)
        return control_start(fd, req, running);
    if (strcmp(req->path, "/control/stop") == 0)
        return control_stop(fd, req, running);

    pthread_mutex_unlock(&g_controlLock);
    http_send_status(fd, "404 Not Found");
    return -1;
}
