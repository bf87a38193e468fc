// The capture -> frame -> clients/playback path, in-process: the real rings,
// the real broadcast thread, real TCP sockets on 127.0.0.1 behind the slots.
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/activate.h"
#include "bridge/audio_path.h"
#include "bridge/denoise.h"
#include "bridge/service.h"
#include "server/slots.h"
#include "support/listener_fixture.h"
#include "support/net_client.h"
#include "support/playback_ring.h"
#include "support/test_env.h"
#include "support/thread_probe.h"

namespace {

const int kFrameBytes = 644;   // 4 header bytes + 640 payload bytes

std::vector<int16_t> ramp(int first, int count)
{
    std::vector<int16_t> v(count);
    for (int i = 0; i < count; i++)
        v[i] = (int16_t)(first + i);
    return v;
}

void push_capture(const std::vector<int16_t> &v)
{
    capture_callback(nullptr, nullptr, v.data(), (ma_uint32)v.size());
}

bool wait_playback_held(ma_uint32 n, int timeout_ms = 5000)
{
    long long deadline = now_ms() + timeout_ms;
    while (playback_held() < n) {
        if (now_ms() > deadline)
            return false;
        usleep(1000);
    }
    return true;
}

// Moves a ring's read and write positions forward by n without data, so the
// next transfer meets the end of its buffer.
void advance_ring(ma_pcm_rb *rb, ma_uint32 n)
{
    while (n > 0) {
        ma_uint32 k = n;
        void *p;
        ASSERT_EQ(ma_pcm_rb_acquire_write(rb, &k, &p), MA_SUCCESS);
        ASSERT_GT(k, 0u);
        ma_pcm_rb_commit_write(rb, k);
        ma_uint32 r = k;
        ASSERT_EQ(ma_pcm_rb_acquire_read(rb, &r, &p), MA_SUCCESS);
        ASSERT_EQ(r, k);
        ma_pcm_rb_commit_read(rb, r);
        n -= k;
    }
}

// True when nothing arrives on fd within ms.
bool quiet_for(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 0;
}

std::string expected_message(const std::vector<int16_t> &frame)
{
    std::string m("\x82\x7e\x02\x80", 4);
    m.append((const char *)frame.data(), frame.size() * sizeof(int16_t));
    return m;
}

std::string read_message(int fd)
{
    std::string m(kFrameBytes, '\0');
    if (!tcp_read_exact(fd, &m[0], m.size(), 5000))
        return "";
    return m;
}

// The broadcast thread's kernel id, noted by broadcast_noting_thread so that
// a test can see where it waits.
std::atomic<pid_t> g_broadcastTid{0};

void *broadcast_noting_thread(void *arg)
{
    g_broadcastTid.store(thread_id());
    return broadcast_thread(arg);
}

// True once the broadcast thread has handled everything pushed into the
// capture ring so far: the ring is empty and the thread sleeps. It sleeps
// only after a read that found nothing, so a sleep seen after the ring was
// seen empty began after the last samples were taken and dealt with.
bool wait_broadcaster_idle(int timeout_ms = 5000)
{
    return wait_until(
        [] {
            if (ma_pcm_rb_available_read(&g_captureRb) != 0)
                return false;
            pid_t tid = g_broadcastTid.load();
            return tid != 0 && (thread_blocked_in(tid, SYS_clock_nanosleep, 0, ~0UL) ||
                                thread_blocked_in(tid, SYS_nanosleep, 0, ~0UL));
        },
        timeout_ms);
}

class AudioPath : public ::testing::Test {
protected:
    static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }

    void SetUp() override
    {
        ASSERT_EQ(audio_ring_init(&g_captureRb), MA_SUCCESS);
        ASSERT_EQ(audio_ring_init(&g_playbackRb), MA_SUCCESS);
        clients_init();
        g_running.store(1);
        g_audioActive.store(0);
        g_denReady.store(0);
    }

    void TearDown() override
    {
        stop_thread();
        // The slots' own teardown closes the bridge's side of every pair.
        release_slots();
        for (int i = 0; i < CLIENT_SLOTS; i++)
            pthread_mutex_destroy(&g_clients[i].send_lock);
        for (int fd : clients_)
            close(fd);
        ma_pcm_rb_uninit(&g_captureRb);
        ma_pcm_rb_uninit(&g_playbackRb);
        g_audioActive.store(0);
        g_running.store(1);
    }

    void start_thread()
    {
        g_broadcastTid.store(0);
        ASSERT_EQ(pthread_create(&thread_, nullptr, broadcast_noting_thread, nullptr), 0);
        started_ = true;
    }

    // Clears g_running and joins, failing when the thread is not gone in 2 s.
    void stop_thread()
    {
        if (!started_)
            return;
        g_running.store(0);
        timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += 2;
        int r = pthread_timedjoin_np(thread_, nullptr, &until);
        EXPECT_EQ(r, 0) << "broadcast thread did not end after g_running was cleared";
        if (r != 0)
            pthread_join(thread_, nullptr);
        started_ = false;
    }

    // A slot backed by a fresh TCP pair; returns the client's side.
    //
    // The slot's state is set by hand, under the locks the allocation uses:
    // a slot is allocated only by the listener for a connection it accepted,
    // and then belongs to a client thread that sets streaming after a
    // handshake and tears the slot down as soon as its connection ends.
    // These tests are about the broadcaster and need slots held in states of
    // their choosing (claimed and never upgraded, free but flagged
    // streaming, dropped with the socket still open to inspect) with no
    // client thread reading or closing the socket.
    int attach(int slot, bool in_use, bool streaming, int client_rcvbuf = 0)
    {
        tcp_pair p = tcp_pair_open(client_rcvbuf);
        EXPECT_GE(p.server, 0);
        clients_.push_back(p.client);
        client_slot *s = &g_clients[slot];
        EXPECT_EQ(read_slot(slot).fd, -1) << "slot " << slot << " still holds a socket";
        pthread_mutex_lock(&s->send_lock);
        s->fd = p.server;
        s->generation++;
        pthread_mutex_unlock(&s->send_lock);
        pthread_mutex_lock(&g_clientsLock);
        s->in_use = in_use;
        s->streaming = streaming;
        pthread_mutex_unlock(&g_clientsLock);
        return p.client;
    }

    // client_teardown for every slot, as each slot's client thread would
    // at its end: closes the bridge's side and frees the slot.
    void release_slots()
    {
        for (int i = 0; i < CLIENT_SLOTS; i++)
            client_teardown(&g_clients[i]);
    }

    pthread_t thread_{};
    bool started_ = false;
    std::vector<int> clients_;   // the client's side of every pair
};

TEST_F(AudioPath, RingsHoldSigned16MonoOf16384Samples)
{
    EXPECT_EQ(ma_pcm_rb_get_format(&g_playbackRb), ma_format_s16);
    EXPECT_EQ(ma_pcm_rb_get_channels(&g_playbackRb), 1u);
    EXPECT_EQ(ma_pcm_rb_available_write(&g_playbackRb), 16384u);
    EXPECT_EQ(ma_pcm_rb_available_write(&g_captureRb), 16384u);
}

TEST_F(AudioPath, FrameIsCutFromSeveralReadsAndTheRestStartsTheNext)
{
    g_audioActive.store(1);
    start_thread();
    push_capture(ramp(0, 100));
    ASSERT_TRUE(wait_broadcaster_idle()) << "the thread did not take the first 100 on their own";
    push_capture(ramp(100, 250));
    ASSERT_TRUE(wait_playback_held(320));
    ASSERT_TRUE(wait_broadcaster_idle());
    ASSERT_EQ(playback_held(), 320u) << "30 leftover samples must wait for the next frame";
    EXPECT_EQ(playback_take(320), ramp(0, 320));

    push_capture(ramp(350, 290));
    ASSERT_TRUE(wait_playback_held(320));
    EXPECT_EQ(playback_take(320), ramp(320, 320));
}

TEST_F(AudioPath, FrameStraddlingTheCaptureRingEndIsOneFrame)
{
    advance_ring(&g_captureRb, BRIDGE_RING_FRAMES - 160);
    int client = attach(0, true, true);
    g_audioActive.store(1);
    start_thread();

    std::vector<int16_t> frame = ramp(-160, 320);
    push_capture(frame);   // itself two acquisitions: 160 at the end, 160 at the start
    ASSERT_TRUE(wait_playback_held(320));
    EXPECT_EQ(playback_take(320), frame);
    EXPECT_EQ(read_message(client), expected_message(frame));
}

TEST_F(AudioPath, FullRingsKeepTheOldestAndDropTheNewest)
{
    // An empty playback ring takes 16384 of 20000.
    std::vector<int16_t> big = ramp(-10000, 20000);
    playback_push(big.data(), big.size() * 2);
    EXPECT_EQ(playback_held(), 16384u);
    EXPECT_EQ(playback_take(16384), std::vector<int16_t>(big.begin(), big.begin() + 16384));

    // 16000 held: 384 of 640 fit. This also pushes across the ring's end.
    std::vector<int16_t> held(16000, 7);
    playback_push(held.data(), held.size() * 2);
    std::vector<int16_t> more = ramp(1000, 640);
    playback_push(more.data(), more.size() * 2);
    ASSERT_EQ(playback_held(), 16384u);
    std::vector<int16_t> all = playback_take(16384);
    EXPECT_EQ(std::vector<int16_t>(all.begin() + 16000, all.end()),
              std::vector<int16_t>(more.begin(), more.begin() + 384));

    // Capture callback with room for 500 stores the first 500 of 2000.
    advance_ring(&g_captureRb, 1000);
    std::vector<int16_t> fill(16384 - 500, 3);
    push_capture(fill);
    ASSERT_EQ(ma_pcm_rb_available_write(&g_captureRb), 500u);
    std::vector<int16_t> burst = ramp(5000, 2000);
    push_capture(burst);
    ASSERT_EQ(ma_pcm_rb_available_read(&g_captureRb), 16384u);
    std::vector<int16_t> got;
    for (;;) {
        ma_uint32 n = 16384;
        void *p;
        if (ma_pcm_rb_acquire_read(&g_captureRb, &n, &p) != MA_SUCCESS || n == 0)
            break;
        got.insert(got.end(), (int16_t *)p, (int16_t *)p + n);
        ma_pcm_rb_commit_read(&g_captureRb, n);
    }
    ASSERT_EQ(got.size(), 16384u);
    EXPECT_EQ(std::vector<int16_t>(got.end() - 500, got.end()),
              std::vector<int16_t>(burst.begin(), burst.begin() + 500));
}

TEST_F(AudioPath, PushTakesWholeSamplesOnly)
{
    std::vector<int16_t> src = ramp(1, 400);
    struct {
        size_t bytes;
        ma_uint32 stored;
    } rows[] = {{0, 0}, {1, 0}, {641, 320}, {2, 1}, {3, 1}};
    for (const auto &r : rows) {
        playback_push(src.data(), r.bytes);
        EXPECT_EQ(playback_held(), r.stored) << r.bytes << " bytes";
        EXPECT_EQ(playback_take(r.stored), ramp(1, (int)r.stored));
    }
    playback_push(nullptr, 0);   // a null push of nothing is harmless
    EXPECT_EQ(playback_held(), 0u);
}

TEST_F(AudioPath, PlaybackCallbackFillsTheShortfallWithSilence)
{
    std::vector<int16_t> some = ramp(100, 100);
    playback_push(some.data(), some.size() * 2);
    std::vector<int16_t> out = playback_take(1024);
    EXPECT_EQ(std::vector<int16_t>(out.begin(), out.begin() + 100), some);
    EXPECT_EQ(std::vector<int16_t>(out.begin() + 100, out.end()), std::vector<int16_t>(924, 0));
    EXPECT_EQ(playback_take(1024), std::vector<int16_t>(1024, 0));

    // A read across the ring's end comes out in order.
    advance_ring(&g_playbackRb, BRIDGE_RING_FRAMES - 50);
    std::vector<int16_t> wrap = ramp(-50, 300);
    playback_push(wrap.data(), wrap.size() * 2);
    EXPECT_EQ(playback_take(300), wrap);
}

// A reader that samples the ring's fill level under g_playbackLock, as the
// playback callback would, while pushes of 3000 samples run: it may only ever
// see a push's chunk boundaries (512, 1024, ..., 2560, then 3000), and, when
// the lock is released between chunks, it sees an intermediate one sooner or
// later. A push that held the lock throughout would show only 0 and 3000.
TEST_F(AudioPath, PushReleasesTheLockBetweenChunksOf512)
{
    const std::set<ma_uint32> boundaries = {0, 512, 1024, 1536, 2048, 2560, 3000, 3072};
    std::atomic<bool> stop{false}, intermediate{false};
    std::atomic<long> bad{-1};
    std::thread observer([&] {
        while (!stop.load()) {
            pthread_mutex_lock(&g_playbackLock);
            ma_uint32 n = ma_pcm_rb_available_read(&g_playbackRb);
            pthread_mutex_unlock(&g_playbackLock);
            if (!boundaries.count(n))
                bad.store((long)n);
            else if (n > 0 && n < 3000)
                intermediate.store(true);
        }
    });
    std::vector<int16_t> src = ramp(0, 3072);
    long long deadline = now_ms() + 10000;
    int pushes = 0;
    while (!intermediate.load() && bad.load() < 0 && now_ms() < deadline) {
        playback_push(src.data(), 3000 * 2);
        // 72 more keep every push starting on a 512-sample boundary, so no
        // chunk is cut short by the ring's end.
        playback_push(src.data() + 3000, 72 * 2);
        pushes++;
        ASSERT_EQ(playback_take(3072), src);
    }
    stop.store(true);
    observer.join();
    EXPECT_EQ(bad.load(), -1) << "the reader saw a fill level between chunk boundaries";
    EXPECT_TRUE(intermediate.load()) << "no chunk boundary seen in " << pushes << " pushes";
    RecordProperty("pushes_until_boundary_seen", pushes);
}

TEST_F(AudioPath, FramesGoToStreamingSlotsOnlyAndNotToPlaybackWhileStopped)
{
    int a = attach(0, true, true);
    int handshaking = attach(1, true, false);
    int c = attach(5, true, true);
    int free_slot = attach(6, false, true);
    g_audioActive.store(0);
    start_thread();

    std::vector<int16_t> f1 = ramp(0, 320), f2 = ramp(20000, 320);
    push_capture(f1);
    push_capture(f2);
    for (int fd : {a, c}) {
        EXPECT_EQ(read_message(fd), expected_message(f1));
        EXPECT_EQ(read_message(fd), expected_message(f2));
    }
    EXPECT_TRUE(quiet_for(a, 100));
    EXPECT_TRUE(quiet_for(handshaking, 100));
    EXPECT_TRUE(quiet_for(free_slot, 100));
    EXPECT_EQ(playback_held(), 0u);

    // The same path with audio running feeds the playback ring as well.
    g_audioActive.store(1);
    std::vector<int16_t> f3 = ramp(-3000, 320);
    push_capture(f3);
    EXPECT_EQ(read_message(a), expected_message(f3));
    ASSERT_TRUE(wait_playback_held(320));
    EXPECT_EQ(playback_take(320), f3);
}

// The slot changes between the scan and the send (the test holds the slot's
// send_lock while the thread scans and serves slot 0 first): that frame is
// skipped; the next frame goes to the slot's new connection. The teardown
// and the allocation take that same send_lock, so neither can be made to run
// inside the window the test holds open: their stores to the slot are made
// by hand there.
TEST_F(AudioPath, SlotChangedAfterTheScanIsSkippedForThatFrame)
{
    enum change { new_generation, closed_then_reused_fd };
    for (change how : {new_generation, closed_then_reused_fd}) {
        SCOPED_TRACE(how == new_generation ? "generation changed" : "fd closed, then reused");
        g_running.store(1);
        int first = attach(0, true, true);
        int second = attach(1, true, true);
        client_slot *s = &g_clients[1];
        start_thread();

        pthread_mutex_lock(&s->send_lock);
        std::vector<int16_t> f1 = ramp(1, 320), f2 = ramp(2000, 320);
        push_capture(f1);
        EXPECT_EQ(read_message(first), expected_message(f1));
        // The thread has scanned frame 1 and waits for this lock with slot 1
        // on its list. Close the slot (and, for one case, hand it on) now.
        // A new connection clears streaming while it takes the slot; a
        // closing client only sets fd to -1 (a send to it would fail and
        // drop the slot, which must not happen).
        int fd = s->fd;
        if (how == new_generation) {
            pthread_mutex_lock(&g_clientsLock);
            s->streaming = 0;
            pthread_mutex_unlock(&g_clientsLock);
            s->generation++;
        } else {
            s->fd = -1;
        }
        pthread_mutex_unlock(&s->send_lock);
        // The thread takes the lock, finds the change and moves on to sleep
        // on the empty capture ring.
        ASSERT_TRUE(wait_broadcaster_idle()) << "the thread never got past the changed slot";
        pthread_mutex_lock(&s->send_lock);
        if (how == closed_then_reused_fd) {
            pthread_mutex_lock(&g_clientsLock);
            EXPECT_EQ(s->streaming, 1) << "a closed slot must be skipped, not dropped";
            s->streaming = 0;
            pthread_mutex_unlock(&g_clientsLock);
            s->fd = fd;   // a new connection that got the same socket number
            s->generation++;
        }
        pthread_mutex_lock(&g_clientsLock);
        s->streaming = 1;
        pthread_mutex_unlock(&g_clientsLock);
        pthread_mutex_unlock(&s->send_lock);

        push_capture(f2);
        EXPECT_EQ(read_message(first), expected_message(f2));
        EXPECT_EQ(read_message(second), expected_message(f2)) << "frame 1 must have been skipped";
        EXPECT_TRUE(quiet_for(second, 100));
        pthread_mutex_lock(&g_clientsLock);
        EXPECT_EQ(s->streaming, 1) << "a skipped slot is not dropped";
        pthread_mutex_unlock(&g_clientsLock);
        stop_thread();
        release_slots();
    }
}

// Each frame goes out within its own deadline, not the socket's send
// time-out: a client whose buffers are full holds the thread until then (1 s,
// the connection's whole allowance for holding it) and is dropped.
TEST_F(AudioPath, ClientThatStopsReadingIsDroppedAndOthersAreStillServed)
{
    int stuck = attach(0, true, true, 2048);
    int good = attach(1, true, true);
    // Small buffers on both sides of the stuck client: they fill after a few
    // frames.
    int small = 2048;
    ASSERT_EQ(setsockopt(g_clients[0].fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    g_audioActive.store(1);
    start_thread();

    // The good client reads everything on its own thread.
    std::atomic<bool> reading{true};
    std::atomic<size_t> good_count{0};
    std::string good_bytes;
    std::thread reader([&] {
        char buf[8192];
        while (reading.load() || !quiet_for(good, 50)) {
            pollfd p{good, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            ssize_t n = recv(good, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            good_bytes.append(buf, n);
            good_count.store(good_bytes.size());
        }
    });
    struct join_guard {
        std::atomic<bool> *flag;
        std::thread *t;
        ~join_guard()
        {
            flag->store(false);
            if (t->joinable())
                t->join();
        }
    } guard{&reading, &reader};

    // Frames are only pushed while the capture ring has room for them: the
    // thread waits on the stuck client for one frame's deadline before the
    // drop, about as long as the ring holds, and an overflow here would lose
    // samples of the test's own stream.
    int frames = 0;
    auto push_next = [&](long long until) {
        while (ma_pcm_rb_available_write(&g_captureRb) < 320) {
            if (now_ms() > until)
                return false;
            usleep(1000);
        }
        push_capture(ramp(frames, 320));
        frames++;
        return true;
    };
    bool dropped = false;
    long long deadline = now_ms() + 20000;
    while (!dropped && frames < 4000 && push_next(deadline)) {
        pthread_mutex_lock(&g_clientsLock);
        dropped = g_clients[0].streaming == 0;
        pthread_mutex_unlock(&g_clientsLock);
    }
    ASSERT_TRUE(dropped) << "not dropped after " << frames << " frames";
    // Frames after the drop still go to the good client.
    for (int i = 0; i < 5; i++)
        ASSERT_TRUE(push_next(now_ms() + 5000));
    long long until = now_ms() + 5000;
    while (good_count.load() < (size_t)frames * kFrameBytes && now_ms() < until)
        usleep(2000);
    reading.store(false);
    reader.join();

    // Every frame reached the good client, whole and in order.
    ASSERT_EQ(good_bytes.size(), (size_t)frames * kFrameBytes);
    for (int i = 0; i < frames; i++)
        ASSERT_EQ(good_bytes.substr((size_t)i * kFrameBytes, kFrameBytes), expected_message(ramp(i, 320)))
            << "frame " << i;

    // The stuck client's socket is shut down both ways, and still open.
    char b;
    EXPECT_EQ(recv(g_clients[0].fd, &b, 1, MSG_DONTWAIT), 0) << "not shut for reading";
    EXPECT_EQ(send(g_clients[0].fd, &b, 1, MSG_NOSIGNAL), -1);
    EXPECT_EQ(errno, EPIPE) << "not shut for writing";
    std::string rest = tcp_read_all(stuck, 3000);   // what was queued, then end of stream
    pollfd p{stuck, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 0), 1);
    EXPECT_EQ(recv(stuck, &b, 1, 0), 0) << "the peer must see the end of the stream";
    // What it got is the start of the same stream, never a frame twice or a
    // payload without its header, and far less than everything.
    ASSERT_LT(rest.size(), (size_t)frames * kFrameBytes);
    EXPECT_EQ(rest, good_bytes.substr(0, rest.size()));
}

TEST_F(AudioPath, ThreadEndsPromptlyWhenRunningIsCleared)
{
    // Not running at entry: returns at once without touching anything.
    g_running.store(0);
    EXPECT_EQ(broadcast_thread(nullptr), nullptr);

    g_running.store(1);
    start_thread();
    ASSERT_TRUE(wait_broadcaster_idle());   // sleeping on an empty capture ring
    long long t0 = now_ms();
    stop_thread();
    EXPECT_LT(now_ms() - t0, 2000);

    // Mid-frame: a partial frame does not keep it alive either.
    g_running.store(1);
    start_thread();
    push_capture(ramp(0, 100));
    ASSERT_TRUE(wait_broadcaster_idle());   // holding a third of a frame
    stop_thread();
    EXPECT_EQ(playback_held(), 0u);
}

}  // namespace
