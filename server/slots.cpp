// The 32 client slots of the WebSocket port and the listener that hands them
// out.
//
// Threads that come here:
//   - the listener (ws_server_thread): the only thread that allocates a slot,
//     creates a client thread and joins a finished one at reuse;
//   - each client thread (server/session.cpp): its own slot only, for the
//     streaming flag, its pong/close replies and its client_teardown;
//   - the broadcaster (bridge/audio_path.cpp): copies its target list under
//     g_clientsLock and writes each frame under the slot's send_lock, after
//     checking that fd and generation still match the copy;
//   - the main thread: clients_init before any thread exists, clients_shutdown
//     after the listener has been joined.
//
// Locks: g_clientsLock guards in_use, streaming and thread_started; a slot's
// send_lock guards its fd, generation and hold (the broadcaster's time spent
// on its frames, reset with each generation) and everything written to its
// socket once it streams. Order: a send_lock may be held while g_clientsLock is
// taken (the broadcaster's drop), never the reverse, and never two send_locks
// at once (see bridge/service.h for the order of the whole system). fd and
// generation change only while streaming is 0, so a reader holding either
// lock sees a consistent pair.
//
// Deliberately not done: the listener sets no option on an accepted socket
// (the client thread does) and never closes g_listenFd (main does, after the
// join). log_msg is called with no lock held.
#include "server/slots.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include "bridge/log.h"
#include "bridge/service.h"
#include "net/xn.h"
#include "server/session.h"

client_slot g_clients[CLIENT_SLOTS];
pthread_mutex_t g_clientsLock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<int> g_listenFd{-1};
std::atomic<int> g_serverUp{0};

// Error texts in listener messages are cut to 127 characters.
#define SLOT_ERRTEXT 128

void clients_init(void)
{
    for (int i = 0; i < CLIENT_SLOTS; i++) {
        client_slot *s = &g_clients[i];
        s->fd = -1;
        s->in_use = 0;
        s->streaming = 0;
        s->generation = 0;
        s->thread_started = 0;
        pthread_mutex_init(&s->send_lock, NULL);
        client_hold_reset(&s->hold);
    }
}

void client_teardown(client_slot *slot)
{
    // The broadcaster stops picking the slot before its socket goes away.
    pthread_mutex_lock(&g_clientsLock);
    slot->streaming = 0;
    pthread_mutex_unlock(&g_clientsLock);

    // Waits for a frame write in progress, so a socket is never closed (and
    // its number reused) in the middle of a frame.
    pthread_mutex_lock(&slot->send_lock);
    if (slot->fd != -1) {
        xn_close(slot->fd);
        slot->fd = -1;
    }
    pthread_mutex_unlock(&slot->send_lock);

    pthread_mutex_lock(&g_clientsLock);
    slot->in_use = 0;
    pthread_mutex_unlock(&g_clientsLock);
}

void clients_shutdown(void)
{
    // Shut down, not closed: the client thread owns the close (in its
    // teardown), and shutdown wakes it from a blocked read.
    for (int i = 0; i < CLIENT_SLOTS; i++) {
        client_slot *s = &g_clients[i];
        pthread_mutex_lock(&s->send_lock);
        if (s->fd != -1)
            xn_shutdown(s->fd, SHUT_RDWR);
        pthread_mutex_unlock(&s->send_lock);
    }
    // No lock: the listener has ended, so nothing else allocates or joins.
    for (int i = 0; i < CLIENT_SLOTS; i++) {
        client_slot *s = &g_clients[i];
        if (s->thread_started) {
            pthread_join(s->thread, NULL);
            s->thread_started = 0;
        }
    }
}

// Gives fd a slot and a client thread, or closes it. Listener thread only.
static void allocate_slot(int fd)
{
    pthread_mutex_lock(&g_clientsLock);
    client_slot *slot = NULL;
    for (int i = 0; i < CLIENT_SLOTS; i++) {
        if (!g_clients[i].in_use) {
            slot = &g_clients[i];
            break;
        }
    }
    if (slot == NULL) {
        pthread_mutex_unlock(&g_clientsLock);
        log_msg("too many clients, rejecting connection");
        xn_close(fd);
        return;
    }
    // The previous thread has already released its last lock in its
    // teardown, so this join only waits for its return and cannot deadlock.
    if (slot->thread_started) {
        pthread_join(slot->thread, NULL);
        slot->thread_started = 0;
    }
    slot->in_use = 1;
    slot->streaming = 0;
    pthread_mutex_unlock(&g_clientsLock);

    pthread_mutex_lock(&slot->send_lock);
    slot->generation++;
    slot->fd = fd;
    // A new connection owes nothing for what the slot's last one held.
    client_hold_reset(&slot->hold);
    pthread_mutex_unlock(&slot->send_lock);

    if (pthread_create(&slot->thread, NULL, client_thread, slot) != 0) {
        log_msg("failed to create client thread");
        client_teardown(slot);
        return;
    }
    pthread_mutex_lock(&g_clientsLock);
    slot->thread_started = 1;
    pthread_mutex_unlock(&g_clientsLock);
}

void *ws_server_thread(void *arg)
{
    (void)arg;
    char errtext[SLOT_ERRTEXT];

    int lfd = xn_listen_tcp("127.0.0.1", (uint16_t)g_listenPort, 16);
    g_listenFd = lfd;
    if (lfd == -1) {
        log_msg("bind/listen on port %d failed: %s", g_listenPort,
                xn_strerror(xn_last_error(), errtext, sizeof errtext));
        return NULL;
    }
    g_serverUp = 1;
    log_msg("listening on ws://127.0.0.1:%d/audio (loopback only, %d Hz, mono, s16)",
            g_listenPort, 16000);

    for (;;) {
        struct pollfd p;
        p.fd = g_listenFd;
        p.events = POLLIN;
        p.revents = 0;
        // 200 ms bounds how long a cleared g_running goes unnoticed.
        int r = xn_poll(&p, 1, 200);
        if (r < 0) {
            int err = xn_last_error();
            if (xn_interrupted(err))
                continue;
            log_msg("poll() failed: %s", xn_strerror(err, errtext, sizeof errtext));
            return NULL;
        }
        if (!g_running)
            return NULL;
        if (r == 0)
            continue;
        int fd = xn_accept(p.fd, NULL, NULL);
        if (fd < 0) {
            int err = xn_last_error();
            if (!xn_interrupted(err))
                log_msg("accept() failed: %s", xn_strerror(err, errtext, sizeof errtext));
            continue;
        }
        allocate_slot(fd);
    }
}
