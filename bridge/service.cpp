// Process start-up, configuration and shutdown.
//
// Threads: everything here runs on the main thread, except handle_signal,
// which runs on whichever thread takes SIGINT or SIGTERM and only stores 0
// in g_running. The main thread starts broadcast_thread, device_watch_thread,
// ws_server_thread and (with a web directory) http_server_thread, then blocks
// joining ws_server_thread for the whole life of the service; that thread
// ends when g_running is cleared or its socket fails, and the shutdown
// follows.
//
// Locks taken here: g_controlLock around the shutdown's stop (which nests
// g_denLock, g_playbackLock and g_pulseRouteLock inside, see service.h for
// the order of the whole system); g_pulseRouteLock alone, only to read
// g_routePending. The main thread holds no lock while it joins or sleeps.
//
// Deliberately not done: no signal is blocked in any thread (a second SIGINT
// or SIGTERM must keep its default action and end the process at once, which
// the one-shot handlers give), and the web-page connection threads are
// detached and never waited for.
#include "bridge/service.h"

#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "bridge/activate.h"
#include "bridge/audio_path.h"
#include "bridge/browser.h"
#include "bridge/denoise.h"
#include "bridge/device_watch.h"
#include "bridge/devices.h"
#include "bridge/log.h"
#include "bridge/route.h"
#include "bridge/sound_context.h"
#include "net/xn.h"
#include "server/control.h"
#include "server/http.h"
#include "server/slots.h"

#define DEFAULT_LISTEN_PORT 8765
#define DEFAULT_HTTP_PORT 8766

std::atomic<int> g_running{1};
int g_listenPort = DEFAULT_LISTEN_PORT;
int g_httpPort = DEFAULT_HTTP_PORT;
char g_webuiDir[4096];
std::atomic<int> g_webuiHttpPort{0};

// The service threads, each joined exactly once: a join clears its flag and
// the shutdown joins only what is still flagged.
static pthread_t g_broadcaster;
static pthread_t g_deviceWatch;
static pthread_t g_serverThread;
static pthread_t g_httpServerThread;
static int g_broadcasterStarted;
static int g_deviceWatchStarted;
static int g_serverThreadStarted;
static int g_httpServerThreadStarted;

static_assert(std::atomic<int>::is_always_lock_free,
              "g_running is stored from a signal handler and must be lock-free");

int parse_port_value(const char *text, int *out)
{
    if (text == NULL)
        return -1;
    char *end = NULL;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE)
        return -1;
    if (v < 1 || v > 65535)
        return -1;
    *out = (int)v;
    return 0;
}

void read_network_settings(void)
{
    int port = DEFAULT_LISTEN_PORT;
    const char *v = getenv("PORT");
    if (v && *v && parse_port_value(v, &port) != 0) {
        log_msg("warning: invalid PORT=\"%s\"; using %d", v, DEFAULT_LISTEN_PORT);
        port = DEFAULT_LISTEN_PORT;
    }

    v = getenv("WEBUI_DIR");
    if (v && *v) {
        size_t len = strlen(v);
        // 4094 bytes leave room for the appended "/" and the terminator.
        if (len >= sizeof g_webuiDir - 1) {
            log_msg("warning: WEBUI_DIR is too long; not serving the web page");
        } else {
            memcpy(g_webuiDir, v, len + 1);
            if (g_webuiDir[len - 1] != '/') {
                g_webuiDir[len] = '/';
                g_webuiDir[len + 1] = '\0';
            }
        }
    }

    v = getenv("WEBUI_PORT");
    if (v && *v) {
        int http_port = 0;
        if (parse_port_value(v, &http_port) != 0 || http_port == port)
            log_msg("warning: invalid WEBUI_PORT=\"%s\"; using %d", v, g_httpPort);
        else
            g_httpPort = http_port;
    }

    g_listenPort = port;
    g_webuiHttpPort = 0;
}

void handle_signal(int sig)
{
    (void)sig;
    g_running.store(0);
}

void bridge_cleanup(void)
{
    ma_pcm_rb_uninit(&g_playbackRb);
    ma_pcm_rb_uninit(&g_captureRb);
    for (int i = 0; i < CLIENT_SLOTS; i++)
        pthread_mutex_destroy(&g_clients[i].send_lock);
}

static void sleep_ms(int ms)
{
    // A signal may cut the sleep short; the callers loop on their own bound.
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}

// System V semantics, as signal() gives them: one-shot (a second signal of
// the same kind takes the default action and ends the process during a
// stuck shutdown), not blocked while the handler runs, and no SA_RESTART, so
// the blocking calls it interrupts fail with EINTR and see g_running.
static void install_signal_handlers(void)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handle_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);
    xn_ignore_sigpipe();
}

static int route_pending(void)
{
    pthread_mutex_lock(&g_pulseRouteLock);
    int pending = g_routePending;
    pthread_mutex_unlock(&g_pulseRouteLock);
    return pending;
}

// Both listeners on one port would race for it and only the first to bind
// would serve. The WebSocket port answers every route the web-page port
// does, the page included, so the second listener is simply not started.
static int web_port_clashes(void)
{
    if (g_httpPort != g_listenPort)
        return 0;
    char url[128];
    page_address(url, sizeof url, g_listenPort, g_listenPort);
    log_msg("warning: WEBUI_PORT and PORT are both %d; not starting a second listener on it "
            "(the page is still served at %s)",
            g_httpPort, url);
    return 1;
}

static int start_threads(void)
{
    if (pthread_create(&g_broadcaster, NULL, broadcast_thread, NULL) != 0) {
        log_msg("failed to start broadcast thread");
        return -1;
    }
    g_broadcasterStarted = 1;

    if (pthread_create(&g_deviceWatch, NULL, device_watch_thread, NULL) != 0) {
        log_msg("failed to start device watch thread");
        return -1;
    }
    g_deviceWatchStarted = 1;

    if (pthread_create(&g_serverThread, NULL, ws_server_thread, NULL) != 0) {
        log_msg("failed to start server thread");
        return -1;
    }
    g_serverThreadStarted = 1;

    if (g_webuiDir[0] == '\0') {
        log_msg("warning: WEBUI_DIR is not set; not serving the web page");
    } else if (!web_port_clashes()) {
        if (pthread_create(&g_httpServerThread, NULL, http_server_thread, NULL) != 0) {
            log_msg("warning: failed to start the webui HTTP server; the page will not be served");
        } else {
            g_httpServerThreadStarted = 1;
        }
    }
    return 0;
}

static void wait_for_web_page_server(void)
{
    for (int i = 0; i < 100 && !g_httpServerUp; i++)
        sleep_ms(20);
    if (!g_httpServerUp) {
        log_msg("warning: webui HTTP server did not come up; not opening the browser");
        return;
    }
    char url[128];
    page_address(url, sizeof url, g_httpPort, g_listenPort);
    open_browser(url);
}

static int shutdown_service(int status)
{
    g_running = 0;

    // Waits for a Start or Stop in progress; a control request queued behind
    // us finds control disabled once it holds the lock, so nothing starts
    // audio after this stop.
    pthread_mutex_lock(&g_controlLock);
    g_controlEnabled = 0;
    if (g_audioActive || g_captureDeviceInitialized || g_playbackDeviceInitialized || route_pending())
        bridge_deactivate();
    pthread_mutex_unlock(&g_controlLock);

    // It may have been the one stopping audio, under the lock we just had;
    // with g_running cleared it ends within a tick.
    if (g_deviceWatchStarted) {
        pthread_join(g_deviceWatch, NULL);
        g_deviceWatchStarted = 0;
    }

    for (int i = 0; i < 200 && route_pending(); i++) {
        route_reap();
        sleep_ms(50);
    }

    if (g_broadcasterStarted) {
        pthread_join(g_broadcaster, NULL);
        g_broadcasterStarted = 0;
    }

    int fd = g_httpListenFd.exchange(-1);
    xn_close(fd);
    if (g_httpServerThreadStarted) {
        pthread_join(g_httpServerThread, NULL);
        g_httpServerThreadStarted = 0;
    }
    g_httpServerUp = 0;
    g_webuiHttpPort = 0;

    fd = g_listenFd.exchange(-1);
    xn_close(fd);

    // A control request that queued for the lock behind our stop is
    // answering now; let its reply out before the sockets go down. Bounded:
    // a reply is a few hundred bytes, and each send call times out in 1 s.
    (void)control_wait_replies(2 * CLIENT_SEND_TIMEOUT_MS);
    clients_shutdown();

    if (g_captureDeviceInitialized) {
        ma_device_uninit(&g_captureDevice);
        g_captureDeviceInitialized = 0;
    }
    if (g_playbackDeviceInitialized) {
        ma_device_uninit(&g_playbackDevice);
        g_playbackDeviceInitialized = 0;
    }
    sound_context_close();

    denoise_teardown();
    bridge_cleanup();
    return status;
}

int bridge_main(void)
{
    install_signal_handlers();
    xn_net_init();
    clients_init();

    ma_result r = audio_ring_init(&g_captureRb);
    if (r != MA_SUCCESS) {
        log_msg("failed to initialise capture ring buffer: %s", ma_result_description(r));
        return 1;
    }
    r = audio_ring_init(&g_playbackRb);
    if (r != MA_SUCCESS) {
        log_msg("failed to initialise playback ring buffer: %s", ma_result_description(r));
        ma_pcm_rb_uninit(&g_captureRb);
        return 1;
    }

    memset(&g_lifecycle, 0, sizeof g_lifecycle);
    if (sound_context_open() != 0) {
        log_msg("error: audio context initialisation failed; cannot verify the system-audio capture source");
        log_msg("hint: fix the miniaudio backend, then set CAPTURE_LOOPBACK=1 or CAPTURE_DEVICE=\"<substring>\" and retry");
        bridge_cleanup();
        return 1;
    }

    if (getenv("LIST_DEVICES") != NULL) {
        list_devices();
        sound_context_close();
        bridge_cleanup();
        return 0;
    }
    if (select_devices() != 0) {
        sound_context_close();
        bridge_cleanup();
        return 1;
    }

    read_network_settings();
    // The model is checked in a child process; forking it now, before any
    // thread exists, keeps that child free of other threads' state.
    denoise_probe_start();

    if (start_threads() != 0)
        return shutdown_service(1);

    g_controlEnabled = 1;
    g_controlAction = bridge_is_active;

    denoise_setup();
    wait_for_web_page_server();
    log_msg("ready: press Start in the web page to begin audio (POST /control/start), Stop to restore everything");

    pthread_join(g_serverThread, NULL);
    g_serverThreadStarted = 0;
    return shutdown_service(g_serverUp ? 0 : 1);
}
