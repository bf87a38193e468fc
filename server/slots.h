// The 32 client slots of the WebSocket port and its listener thread.
#pragma once
#include <atomic>
#include <pthread.h>
#include <stdint.h>

#define CLIENT_SLOTS 32
// Every client socket's send time-out, and the most one WebSocket frame (an
// audio frame, a pong or a close reply) may take to reach one client before
// that client is dropped.
#define CLIENT_SEND_TIMEOUT_MS 1000
// How long one client may keep the broadcaster waiting on its audio frames,
// in all, over the last CLIENT_HOLD_BUCKETS seconds (the current one counted
// from its start, so the window is 3 to 4 s long). 1 s, like the bound on one
// frame: a fully stalled client is still dropped after 1 s, and what any one
// client holds fits the capture ring (1.024 s), so the others lose no frame,
// they only get them late. A client slower than real time waits on nearly
// every frame and uses this up within about a second once its socket buffers
// are full; a client that hitches for a few hundred milliseconds and catches
// up uses a fraction of it, and that is forgotten a few seconds later.
#define CLIENT_HOLD_ALLOWANCE_MS 1000
#define CLIENT_HOLD_BUCKETS 4
#define CLIENT_HOLD_BUCKET_MS 1000

// Time the broadcaster spent in one client's audio frame sends, per second
// of the monotonic clock (xn_now_ms() / CLIENT_HOLD_BUCKET_MS): ms[s %
// CLIENT_HOLD_BUCKETS] for the seconds second-3 .. second.
struct client_hold {
    long long second;
    int ms[CLIENT_HOLD_BUCKETS];
};

struct client_slot {
    int fd;                  // socket or -1            (send_lock)
    int in_use;              // slot belongs to a connection   (g_clientsLock)
    int streaming;           // receives audio frames   (g_clientsLock)
    uint32_t generation;     // allocations so far      (send_lock)
    pthread_t thread;        // latest client thread    (listener only)
    int thread_started;      // thread not joined yet   (g_clientsLock)
    pthread_mutex_t send_lock;  // everything written to fd once streaming
    client_hold hold;        // audio sends of this connection (send_lock);
                             // cleared with each new generation
};

extern client_slot g_clients[CLIENT_SLOTS];
extern pthread_mutex_t g_clientsLock;   // allocation and slot flags
extern std::atomic<int> g_listenFd;     // listening socket or -1
extern std::atomic<int> g_serverUp;     // 1 once listening; never cleared

// Initial state for every slot and its send_lock. Main thread, no threads yet.
void clients_init(void);
// Shuts every client socket down (under its send_lock), then joins every
// started client thread. Main thread, after the listener ended.
void clients_shutdown(void);
// Clears streaming, closes fd under send_lock, frees the slot; thread and
// thread_started are left for the later join. The client thread's last act
// (and the listener's, when the client thread cannot be created); the caller
// holds no lock: it takes g_clientsLock, send_lock, g_clientsLock in turn.
void client_teardown(client_slot *slot);
// Thread entry of the WebSocket/control listener on 127.0.0.1:g_listenPort;
// created by main, which joins it. Allocates a slot and starts client_thread
// for every connection (the 33rd is closed unanswered). Ends, returning null,
// when the port cannot be bound (g_serverUp stays 0, g_listenFd -1), when
// poll fails, or within about 200 ms of g_running turning 0. Never closes
// g_listenFd: main does, after the join.
void *ws_server_thread(void *arg);
