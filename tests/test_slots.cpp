// The client slots and the WebSocket listener, run in-process on a free port
// with real loopback connections.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/service.h"
#include "net/xn.h"
#include "server/slots.h"
#include "support/listener_fixture.h"
#include "support/net_client.h"
#include "support/proc_probe.h"
#include "support/stderr_capture.h"
#include "support/test_env.h"

namespace {

int local_port(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, (sockaddr *)&a, &len) != 0)
        return -1;
    return ntohs(a.sin_port);
}

// The slot whose server-side socket is connected to this client socket.
int slot_of_client(int client_fd)
{
    int port = local_port(client_fd);
    for (int i = 0; i < CLIENT_SLOTS; i++) {
        client_slot *s = &g_clients[i];
        pthread_mutex_lock(&s->send_lock);
        int found = -1;
        if (s->fd != -1) {
            sockaddr_in a{};
            socklen_t len = sizeof a;
            if (getpeername(s->fd, (sockaddr *)&a, &len) == 0 && ntohs(a.sin_port) == port)
                found = i;
        }
        pthread_mutex_unlock(&s->send_lock);
        if (found >= 0)
            return found;
    }
    return -1;
}

// A WebSocket client that is answered by a pong is served by a live thread.
bool answers_ping(int fd)
{
    if (!ws_send_client_frame(fd, 9, "hi"))
        return false;
    unsigned char reply[4];
    // Audio frames are not flowing in these tests (no broadcaster), so the
    // first bytes back are the pong.
    return tcp_read_exact(fd, reply, sizeof reply, 3000) && reply[0] == 0x8A && reply[1] == 2 &&
           reply[2] == 'h' && reply[3] == 'i';
}

// The listener and the slots as main sets them up; each test starts the
// listener itself, or drives the slot functions without it.
class Slots : public ListenerTest {};

}  // namespace

TEST_F(Slots, ListenerComesUpOnLoopbackAndLogs)
{
    start_listener();
    EXPECT_GE(g_listenFd.load(), 0);
    EXPECT_EQ(log_count("[bridge] listening on ws://127.0.0.1:" + std::to_string(port_) +
                        "/audio (loopback only, 16000 Hz, mono, s16)"),
              1);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(g_listenFd, (sockaddr *)&a, &len), 0);
    EXPECT_EQ(a.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
}

TEST_F(Slots, ThirtyThreeConnectionsOneRefusedThenItsSlotIsReused)
{
    start_listener();
    std::vector<int> clients;
    for (int i = 0; i < CLIENT_SLOTS; i++) {
        int fd = ws_connect(port_);
        ASSERT_GE(fd, 0) << "connection " << i;
        clients.push_back(fd);
    }
    ASSERT_TRUE(wait_until([] { return count_streaming() == CLIENT_SLOTS; }));
    // Connections come one after another, so connection i holds slot i.
    for (int i = 0; i < CLIENT_SLOTS; i++)
        EXPECT_EQ(slot_of_client(clients[i]), i);

    // The 33rd is closed at once, with nothing sent.
    int extra = tcp_connect(port_);
    ASSERT_GE(extra, 0);
    long long t0 = now_ms();
    EXPECT_EQ(tcp_read_all(extra, 5000), "");
    EXPECT_LT(now_ms() - t0, 4000) << "the refused connection was held, not closed";
    close(extra);
    // A control request is refused like a stream when every slot is held.
    EXPECT_EQ(http_simple(port_, "GET", "/control/state"), "");
    EXPECT_TRUE(wait_until([&] { return log_count("[bridge] too many clients, rejecting connection") == 2; }));

    // The 32 are untouched.
    EXPECT_EQ(count_streaming(), CLIENT_SLOTS);
    EXPECT_TRUE(answers_ping(clients[0]));
    EXPECT_TRUE(answers_ping(clients[31]));

    // One ends; the next connection gets its slot, as a new generation.
    close(clients[5]);
    ASSERT_TRUE(wait_until([] { return read_slot(5).in_use == 0; }));
    EXPECT_EQ(read_slot(5).fd, -1);
    int again = ws_connect(port_);
    ASSERT_GE(again, 0);
    ASSERT_TRUE(wait_until([] { return count_streaming() == CLIENT_SLOTS; }));
    EXPECT_EQ(slot_of_client(again), 5);
    EXPECT_EQ(read_slot(5).generation, 2u);
    EXPECT_EQ(read_slot(6).generation, 1u);
    EXPECT_TRUE(answers_ping(again));
    clients[5] = again;

    // Every client leaves while the listener still runs: each slot is given
    // back by its own connection's end, not by a shutdown.
    for (int fd : clients)
        close(fd);
    EXPECT_TRUE(wait_until([] { return count_in_use() == 0; }))
        << count_in_use() << " slots still held after every client left";
    for (int i = 0; i < CLIENT_SLOTS; i++) {
        slot_view v = read_slot(i);
        EXPECT_EQ(v.streaming, 0) << i;
        EXPECT_EQ(v.fd, -1) << i;
    }
}

TEST_F(Slots, LowestFreeSlotIsTakenAndGenerationAdvances)
{
    start_listener();
    int a = ws_connect(port_), b = ws_connect(port_), c = ws_connect(port_);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_GE(c, 0);
    ASSERT_TRUE(wait_until([] { return count_streaming() == 3; }));
    ASSERT_EQ(slot_of_client(b), 1);

    // Slots 0 and 2 taken, 1 free: slot 1 is chosen, twice over.
    for (uint32_t round = 2; round <= 3; round++) {
        close(b);
        ASSERT_TRUE(wait_until([] { return read_slot(1).in_use == 0; }));
        // The finished thread is not joined by its teardown but at reuse.
        EXPECT_EQ(read_slot(1).thread_started, 1);
        b = ws_connect(port_);
        ASSERT_GE(b, 0);
        ASSERT_TRUE(wait_until([] { return count_streaming() == 3; }));
        EXPECT_EQ(slot_of_client(b), 1);
        EXPECT_EQ(read_slot(1).generation, round);
        // Set by the listener once the creation returned, which may be after
        // the new thread already streams.
        EXPECT_TRUE(wait_until([] { return read_slot(1).thread_started == 1; }));
    }
    EXPECT_EQ(read_slot(0).generation, 1u);
    EXPECT_EQ(read_slot(2).generation, 1u);
    EXPECT_EQ(read_slot(3).generation, 0u);
    close(a);
    close(b);
    close(c);
}

TEST_F(Slots, PlainConnectionsHoldASlotUntilTheyEnd)
{
    start_listener();
    // Three connections that send nothing and close: slot 0 every time.
    for (uint32_t k = 1; k <= 3; k++) {
        int fd = tcp_connect(port_);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(wait_until([&] { return read_slot(0).generation == k; }));
        EXPECT_EQ(read_slot(0).in_use, 1);
        EXPECT_EQ(read_slot(0).streaming, 0);   // no upgrade yet
        close(fd);
        ASSERT_TRUE(wait_until([] { return read_slot(0).in_use == 0; }));
    }
    EXPECT_EQ(read_slot(0).generation, 3u);
    EXPECT_EQ(read_slot(1).generation, 0u);
    // Nothing from the session for connections that never upgraded.
    EXPECT_EQ(log_text().find("client connected"), std::string::npos);
}

TEST_F(Slots, ShutdownReleasesBlockedClientThreads)
{
    start_listener();
    int stream = ws_connect(port_);
    ASSERT_GE(stream, 0);
    // Half a request: its thread waits in the request read (10 s time-out).
    int pending = tcp_connect(port_);
    ASSERT_GE(pending, 0);
    ASSERT_TRUE(tcp_send(pending, "GET /control/state HTTP/1.1\r\n"));
    ASSERT_TRUE(wait_until([] { return count_in_use() == 2 && count_streaming() == 1; }));
    usleep(100000);

    stop_listener();
    long long t0 = now_ms();
    clients_shutdown();
    // Well inside the request's 10 s time-out; the stream has none at all.
    EXPECT_LT(now_ms() - t0, 8000);
    for (int i = 0; i < CLIENT_SLOTS; i++) {
        slot_view v = read_slot(i);
        EXPECT_EQ(v.in_use, 0) << i;
        EXPECT_EQ(v.streaming, 0) << i;
        EXPECT_EQ(v.fd, -1) << i;
        EXPECT_EQ(v.thread_started, 0) << i;
    }
    for (int fd : {stream, pending}) {
        std::string got;
        EXPECT_TRUE(tcp_read_until_closed(fd, 2000, &got)) << "still open after the shutdown";
        EXPECT_EQ(got, "");
    }
    EXPECT_NE(log_text().find("client disconnected (fd "), std::string::npos);
    close(stream);
    close(pending);
}

// No call sequence of the slot functions leaves a slot in use without a
// socket (fd turns -1 only inside the teardown itself), so the state is set
// by hand here. The teardown of a slot that the listener really allocated is
// driven in test_thread_faults, where its client thread cannot be created.
TEST_F(Slots, TeardownOfASlotWithoutASocketOnlyFreesIt)
{
    client_slot *s = &g_clients[7];
    pthread_mutex_lock(&g_clientsLock);
    s->in_use = 1;
    s->streaming = 1;
    pthread_mutex_unlock(&g_clientsLock);
    client_teardown(s);
    slot_view v = read_slot(7);
    EXPECT_EQ(v.in_use, 0);
    EXPECT_EQ(v.streaming, 0);
    EXPECT_EQ(v.fd, -1);
    EXPECT_EQ(v.generation, 0u);
}

TEST_F(Slots, ListenerEndsQuietlyOnceRunningIsCleared)
{
    start_listener();
    size_t before = log_text().size();
    g_running = 0;
    long long t0 = now_ms();
    pthread_join(listener_, NULL);
    listener_running_ = false;
    EXPECT_LT(now_ms() - t0, 2000);
    EXPECT_EQ(log_text().size(), before);
    EXPECT_EQ(g_serverUp.load(), 1);   // never cleared
    EXPECT_GE(g_listenFd.load(), 0);   // left for main to close

    // The socket still listens (main closes it later): a connection is
    // made, and waits in the listen queue.
    int late = tcp_connect(port_);
    EXPECT_GE(late, 0) << "the listening socket was closed";
    EXPECT_FALSE(proc_tcp_accepted(late));
    xn_close(late);
    xn_close(g_listenFd);
    g_listenFd = -1;
}

TEST_F(Slots, TakenPortEndsTheListenerWithItsReason)
{
    int other = xn_listen_tcp("127.0.0.1", (uint16_t)port_, 16);
    ASSERT_GE(other, 0);
    EXPECT_EQ(ws_server_thread(NULL), nullptr);
    EXPECT_EQ(g_serverUp.load(), 0);
    EXPECT_EQ(g_listenFd.load(), -1);
    EXPECT_EQ(log_count("[bridge] bind/listen on port " + std::to_string(port_) + " failed: " +
                        strerror(EADDRINUSE)),
              1);
    xn_close(other);
}
