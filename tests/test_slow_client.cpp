// A client that sends a large ping and then reads its pong slowly, against
// the real process with audio running: it may hold the others no longer than
// one frame's deadline, and it may not hold the shutdown.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/bridge_process.h"
#include "support/net_client.h"
#include "support/proc_probe.h"
#include "support/test_env.h"
#include "support/ws_stream.h"

namespace {

const char kDisconnected[] = "[bridge] client disconnected (fd ";
const int kFramesPerSecond = 50;   // 20 ms frames
// The most one frame (or reply) may take to reach a client, in the bridge.
const int kDeadlineMs = 1000;
const size_t kPingBytes = 4u << 20;
// What the bounds below tell apart: a bridge that keeps its deadline holds
// the stream about one deadline (up to twice that on a loaded sanitizer
// run); one that waits for the slow client holds it as long as the pong
// takes to be read, 4 MiB at 2 KiB per 0.3 s, ten minutes.
const int kHoldBoundMs = 4 * kDeadlineMs;

// Reads 2 KiB every 0.3 s from a WebSocket connection until told to stop or
// the connection ends: a client that takes a little at a time, so that every
// send to it moves something and a send time-out alone never fires.
struct slow_reader {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> quit{false};
    std::atomic<bool> ended{false};
    std::atomic<long long> bytes{0};

    ~slow_reader()
    {
        quit = true;
        if (thread.joinable())
            thread.join();
        if (fd >= 0)
            close(fd);
    }
};

void slow_read_loop(slow_reader *r)
{
    char buf[2048];
    while (!r->quit.load()) {
        ssize_t n = recv(r->fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            r->ended = true;
            return;
        }
        if (n > 0)
            r->bytes += n;
        usleep(300 * 1000);
    }
}

// Connects to /audio with a small receive buffer, so that each slow read
// opens the window a little and the server's sends keep moving, sends one
// masked ping of kPingBytes, then starts reading slowly.
bool slow_reader_start(slow_reader *r, int port)
{
    r->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rcvbuf = 4096;
    if (r->fd < 0 || setsockopt(r->fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf) != 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(r->fd, (sockaddr *)&addr, sizeof addr) != 0)
        return false;
    std::string req = "GET /audio HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    char reply[129];   // the whole 101 for this key
    if (!tcp_send(r->fd, req) || !tcp_read_exact(r->fd, reply, sizeof reply) ||
        std::string(reply, 12) != "HTTP/1.1 101")
        return false;
    if (!ws_send_client_frame(r->fd, 9, std::string(kPingBytes, 'p')))
        return false;
    r->thread = std::thread(slow_read_loop, r);
    return true;
}

class SlowClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bridge_process_start(&bridge)) << bridge.failure;
        port = bridge.port;
        std::string r = bridge_control(&bridge, "start");
        ASSERT_EQ(http_body(r), "{\"ok\":true,\"audio\":true}") << r << child_output(&bridge.child);
        // The stream flows: a second of frames before the slow client comes.
        ws_stream_options o;
        o.record = true;
        ASSERT_TRUE(ws_stream_open(&stream, port, o));
        ASSERT_TRUE(ws_stream_wait_frames(&stream, kFramesPerSecond, 10000)) << child_output(&bridge.child);
    }
    void TearDown() override
    {
        ws_stream_close(&stream);
        bridge_process_stop(&bridge);
    }

    int port = 0;
    bridge_process bridge;
    ws_stream stream;
};

// Over a window after the ping, the streaming client waits at most about one
// deadline for a frame, and receives all the frames but at most a deadline's
// worth (what the capture ring cannot hold while the broadcaster waits); both
// are judged against kHoldBoundMs.
TEST_F(SlowClient, LargePongReadSlowlyHoldsTheStreamAtMostOneDeadline)
{
    const int kWindowMs = 8000;
    slow_reader slow;
    long long t0 = now_ms();
    ASSERT_TRUE(slow_reader_start(&slow, port));
    // The pong that cannot go out in time ends the slow client's connection.
    EXPECT_GE(child_wait_line(&bridge.child, kDisconnected, kWindowMs), 0) << child_output(&bridge.child);
    std::this_thread::sleep_for(std::chrono::milliseconds(kWindowMs - (now_ms() - t0)));
    long long t1 = now_ms();

    std::vector<long long> times;
    {
        std::lock_guard<std::mutex> g(stream.lock);
        times = stream.times_ms;
    }
    long long last = t0, longest = 0;
    long frames = 0;
    for (long long t : times) {
        if (t < t0 || t > t1)
            continue;
        frames++;
        longest = std::max(longest, t - last);
        last = t;
    }
    longest = std::max(longest, t1 - last);
    printf("[ slow client ] %ld frames in %lld ms; longest gap %lld ms; slow client read %lld bytes\n", frames,
           t1 - t0, longest, slow.bytes.load());
    EXPECT_FALSE(stream.ended.load()) << stream.end_reason;
    EXPECT_EQ(stream.bad_frames.load(), 0);
    EXPECT_LT(longest, kHoldBoundMs);
    EXPECT_GE(frames, (long)((t1 - t0 - kHoldBoundMs) * kFramesPerSecond / 1000));
    EXPECT_EQ(child_count_lines(&bridge.child, kDisconnected), 1) << child_output(&bridge.child);
}

// SIGINT while the slow client's pong holds its slot: the process ends within
// a few seconds (the send's deadline, the shutdown's joins), not after the
// pong, the slow client still reading.
TEST_F(SlowClient, SigintWhileAPongIsReadSlowlyEndsTheProcessPromptly)
{
    slow_reader slow;
    ASSERT_TRUE(slow_reader_start(&slow, port));
    // The pong is on its way once the broadcaster stops delivering frames.
    ASSERT_TRUE(wait_until([&] { return now_ms() - stream.last_frame_ms.load() > 200; }, 3000))
        << "the stream never paused for the pong";
    EXPECT_FALSE(slow.ended.load());
    long long t0 = now_ms();
    child_signal(&bridge.child, SIGINT);
    bool ended = proc_wait_ended(bridge.child.pid, 60000);
    long long took = now_ms() - t0;
    printf("[ slow client ] the process ended %lld ms after SIGINT\n", took);
    EXPECT_TRUE(ended);
    EXPECT_LT(took, 10000) << child_output(&bridge.child);
    EXPECT_EQ(child_wait_exit(&bridge.child, 5000), 0) << child_output(&bridge.child);
}

}  // namespace
