// A client that sends a large ping and then reads its pong slowly, against
// the real process with audio running: it may hold the others no longer than
// one frame's deadline, and it may not hold the shutdown. And clients that
// read the stream slower than real time, or pause and catch up, with the
// denoiser running: they may not set the pace of the others or the playback.
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/bridge_process.h"
#include "support/net_client.h"
#include "support/proc_probe.h"
#include "support/pulse_server.h"
#include "support/pulse_streams.h"
#include "support/signal_match.h"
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
    r->fd = ws_connect_small_window(port, 4096);
    if (r->fd < 0)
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

// The real process with the model, looped noisy speech played into the
// captured sink and the speakers' monitor recorded, a healthy client
// streaming all along, and for each row one more client that reads the
// stream its own way. Each row is measured against the few seconds just
// before its client came: the frames the healthy client got and the share of
// the recording that is sound (the playback underruns into digital silence
// when the audio path falls behind). So a build that runs the model slower
// (the sanitizers) is held to its own pace, not to the capture clock.
class SlowStreamClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        pulse_server *ps = pulse_shared();
        ASSERT_NE(ps, nullptr) << "could not start a private PulseAudio server";
        std::string model = test_model_path(), speech_path = test_data_file("noisy_speech_16k.wav");
        ASSERT_TRUE(file_exists(model)) << "the model is missing: " << model;
        ASSERT_TRUE(file_exists(speech_path)) << "missing " << speech_path << " (set BRIDGE_TEST_DATA_DIR)";
        std::vector<int16_t> speech, looped;
        int channels = 0, rate = 0;
        ASSERT_TRUE(wav_read_s16(speech_path, &speech, &channels, &rate) && channels == 1 && !speech.empty());
        while (looped.size() < (size_t)rate * 120)
            looped.insert(looped.end(), speech.begin(), speech.end());
        dir = make_temp_dir("slow-stream");
        ASSERT_FALSE(dir.empty());
        ASSERT_TRUE(wav_write_s16(dir + "/looped.wav", looped, 1, rate));
        recording = dir + "/speakers.raw";

        bridge_options bo;
        bo.pulse = ps;
        bo.model = true;
        bo.env = {"PLAYBACK_DEVICE=Speakers"};
        ASSERT_TRUE(bridge_process_start(&bridge, bo)) << bridge.failure;
        port = bridge.port;
        ASSERT_GE(child_wait_line(&bridge.child, "[bridge] speech denoiser ready: ", 30000), 0)
            << child_output(&bridge.child);
        std::string r = bridge_control(&bridge, "start");
        ASSERT_EQ(http_body(r), "{\"ok\":true,\"audio\":true}") << r << child_output(&bridge.child);
        ASSERT_TRUE(child_start(&player, {"paplay", "--device=sysout", dir + "/looped.wav"}, pulse_env(ps)));
        ASSERT_TRUE(child_start(&recorder,
                                {"parecord", "--device=speakers.monitor", "--rate=16000", "--channels=1",
                                 "--format=s16le", "--file-format=raw", "--latency-msec=50", recording},
                                pulse_env(ps)));
        ASSERT_TRUE(wait_until([&] { return pulse_streams_on(ps, "source-outputs", "speakers.monitor") == 1; },
                               10000));
        ws_stream_options o;
        o.record = true;
        ASSERT_TRUE(ws_stream_open(&healthy, port, o));
        ASSERT_TRUE(ws_stream_wait_frames(&healthy, kFramesPerSecond, 10000)) << child_output(&bridge.child);
    }
    void TearDown() override
    {
        ws_stream_close(&healthy);
        child_stop(&recorder);
        child_stop(&player);
        bridge_process_stop(&bridge);
        if (!dir.empty())
            remove_tree(dir);
    }

    // Samples recorded so far: where "now" is in the recording.
    long long recorded_samples()
    {
        struct stat st;
        return stat(recording.c_str(), &st) == 0 ? (long long)st.st_size / 2 : 0;
    }
    // Frames the healthy client got in [from, to], and the longest wait
    // between two of them (the ends included).
    void healthy_frames(long long from, long long to, long *frames, long long *longest)
    {
        std::lock_guard<std::mutex> g(healthy.lock);
        long long last = from;
        *frames = 0;
        *longest = 0;
        for (long long t : healthy.times_ms) {
            if (t < from || t > to)
                continue;
            ++*frames;
            *longest = std::max(*longest, t - last);
            last = t;
        }
        *longest = std::max(*longest, to - last);
    }

    int port = 0;
    std::string dir, recording;
    bridge_process bridge;
    child_process player, recorder;
    ws_stream healthy;
};

// Share of the samples in [from, to) that are not digital silence.
double sound_share(const std::vector<int16_t> &s, long long from, long long to)
{
    to = std::min(to, (long long)s.size());
    if (to <= from)
        return 0.0;
    long long n = 0;
    for (long long i = from; i < to; i++)
        n += s[i] != 0;
    return (double)n / (double)(to - from);
}

struct client_behaviour {
    const char *name;
    int read_bytes;   // 0: reads whatever is there, at once
    int read_every_ms;
    bool hitch;       // stops until it holds the stream, 300 ms more, then reads
    bool dropped;
};

// Each row: the healthy client keeps its pace (a deadline per frame alone
// lets a fifth-rate client bring it down to a fifth once the buffers are
// full), the sound keeps reaching the speakers, and the row's client is
// dropped, with the disconnect line, or not.
TEST_F(SlowStreamClient, ReaderSlowerThanRealTimeIsDroppedAndABriefPauseIsNot)
{
    const client_behaviour kRows[] = {
        {"reads 644 bytes every 100 ms, a fifth of real time", 644, 100, false, true},
        {"holds the stream 300 ms, then reads at full speed", 0, 0, true, false},
    };
    // kSlowFillMs: what the slow reader may need to fill its buffers (2 to
    // 60 s seen here); a client never dropped keeps the others at a fifth of
    // the pace from then to the end of that wait.
    const int kBaselineMs = 3000, kRowMs = 10000, kHitchMs = 300, kSlowFillMs = 90000;
    struct measured {
        long long rec[4];   // recording positions at t[0..3]
        long frames[2];
        long long t[4], longest;
    };
    std::vector<measured> m(sizeof kRows / sizeof kRows[0]);
    for (size_t i = 0; i < m.size(); i++) {
        const client_behaviour &row = kRows[i];
        SCOPED_TRACE(row.name);
        measured &x = m[i];
        long long ignored_gap;
        x.t[0] = now_ms();
        x.rec[0] = recorded_samples();
        std::this_thread::sleep_for(std::chrono::milliseconds(kBaselineMs));
        x.t[1] = now_ms();
        x.rec[1] = recorded_samples();
        healthy_frames(x.t[0], x.t[1], &x.frames[0], &ignored_gap);

        int disconnects = child_count_lines(&bridge.child, kDisconnected);
        ws_stream_options o;
        o.rcvbuf = 4096;
        o.maxseg = 536;   // see support/ws_stream.h
        o.read_bytes = row.read_bytes;
        o.read_every_ms = row.read_every_ms;
        auto client = std::unique_ptr<ws_stream>(new ws_stream);
        // The pausing client stops reading from the start, until its buffers
        // are full and it holds the stream: they stay as small as the options
        // make them only while no data flows. The slow reader lets data flow,
        // as a real one does: the server's send buffer then grows with its
        // congestion window, by how much varies, so its wait is long.
        client->paused = row.hitch;
        x.t[2] = now_ms();
        x.rec[2] = recorded_samples();
        ASSERT_TRUE(ws_stream_open(client.get(), port, o));
        long resumed_at = 0;
        long long row_ms = kRowMs;
        if (row.hitch) {
            // Held: the healthy client has had nothing for many frames. Or
            // dropped before that, which the checks below report.
            bool held = wait_until(
                [&] {
                    return now_ms() - healthy.last_frame_ms.load() > 250 ||
                           child_count_lines(&bridge.child, kDisconnected) > disconnects;
                },
                10000);
            std::this_thread::sleep_for(std::chrono::milliseconds(kHitchMs));
            client->paused = false;
            resumed_at = client->frames.load();
            ASSERT_TRUE(held) << "the stopped client never held the stream: its buffers are too large for this test";
        } else {
            wait_until([&] { return child_count_lines(&bridge.child, kDisconnected) > disconnects; }, kSlowFillMs);
            row_ms = std::max(row_ms, now_ms() - x.t[2] + 3000);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(row_ms - (now_ms() - x.t[2])));
        x.t[3] = now_ms();
        x.rec[3] = recorded_samples();
        healthy_frames(x.t[2], x.t[3], &x.frames[1], &x.longest);

        if (row.dropped) {
            // The line is all the client may see for a while: the frames
            // queued before the drop still reach it at its pace.
            EXPECT_EQ(child_count_lines(&bridge.child, kDisconnected), disconnects + 1) << child_output(&bridge.child);
        } else {
            EXPECT_EQ(child_count_lines(&bridge.child, kDisconnected), disconnects) << child_output(&bridge.child);
            EXPECT_FALSE(client->ended.load()) << client->end_reason;
            // Caught up and streaming again: most of the row's time since.
            EXPECT_GT(client->frames.load() - resumed_at, kFramesPerSecond * 5);
        }
        EXPECT_FALSE(healthy.ended.load()) << healthy.end_reason;
        EXPECT_EQ(healthy.bad_frames.load(), 0);
        // What one client holds the broadcaster (1 s at most) delays frames
        // but, within the capture ring, loses none; a deadline per frame
        // alone lets the slow reader bring the rate down to a fifth once its
        // buffers are full. Half the pace tells the two apart in a slow
        // (sanitizer) build too, which catches up slowly after a hold. The
        // pace is the one before the row, never above the capture's: more is
        // the catch-up after the previous row's client.
        double base_rate = std::min(x.frames[0] * 1000.0 / (x.t[1] - x.t[0]), (double)kFramesPerSecond);
        printf("[ slow client ] %s: healthy client %ld frames in %lld ms (before: %.1f/s), longest gap %lld ms\n",
               row.name, x.frames[1], x.t[3] - x.t[2], base_rate, x.longest);
        EXPECT_GE(x.frames[1], (long)(0.5 * base_rate * (x.t[3] - x.t[2]) / 1000.0));
        EXPECT_LT(x.longest, kDeadlineMs * 16 / 10);

        // Let the row's client go before the next row measures.
        client.reset();
        EXPECT_TRUE(wait_until([&] { return child_count_lines(&bridge.child, kDisconnected) == disconnects + 1; }, 5000));
    }

    // The sound at the speakers: the row's stretch has as large a share of
    // sound as the stretch before it (a path at a fifth of its pace leaves
    // four fifths silent).
    child_signal(&recorder, SIGINT);
    child_wait_exit(&recorder, 5000);
    std::string raw = read_file(recording);
    std::vector<int16_t> rec(raw.size() / 2);
    memcpy(rec.data(), raw.data(), rec.size() * 2);
    for (size_t i = 0; i < m.size(); i++) {
        SCOPED_TRACE(kRows[i].name);
        double before = sound_share(rec, m[i].rec[0], m[i].rec[1]);
        double during = sound_share(rec, m[i].rec[2], m[i].rec[3]);
        printf("[ slow client ] %s: sound at the speakers %.2f of the time (before: %.2f)\n", kRows[i].name, during,
               before);
        EXPECT_GT(before, 0.5) << "the speakers got little sound even before the client came";
        EXPECT_GE(during, 0.8 * before);
    }
}

}  // namespace
