// Start and Stop with a routing helper, in-process against a private
// PulseAudio server. The helper (support/route_stub.h) is a realistic one:
// on "up" it creates a null sink named after the sink name on the test's
// server (pactl), names its monitor in the channel map, and on "down"
// removes both. A routed Start must run "up", read the map, and open devices
// that did not exist when the process started; every failure after "up" must
// run "down", so that the server is left as it was; and a "down" that fails
// or does not end in time is reported as routing not restored.
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bridge/activate.h"
#include "bridge/audio_path.h"
#include "bridge/devices.h"
#include "bridge/route.h"
#include "support/audio_context.h"
#include "support/proc_probe.h"
#include "support/pulse_server.h"
#include "support/pulse_streams.h"
#include "support/route_stub.h"
#include "support/scoped_env.h"
#include "support/stderr_capture.h"
#include "support/test_env.h"

static const std::string B = "[bridge] ";
static const char SINK[] = "bridge_route_test";
static const std::string MONITOR = std::string("Monitor of Routed_") + SINK;
static const std::string k_stopped = B + "audio stopped; all audio changes reversed";
static const std::string k_setup_failed = B + "error: audio routing setup failed; not starting audio";
static const std::string k_not_restored = B + "warning: audio routing could not be fully restored";
static const std::string k_still_running =
    B + "warning: a previous routing helper is still running; ignoring this one";

// The map the helper writes, with CR LF line ends and a comment line.
static const std::string k_map = std::string("# written by the routing helper\r\nCAPTURE_DEVICE=") + MONITOR +
                                 "\r\nPLAYBACK_DEVICE=Speakers\r\n";

class RoutedStart : public ::testing::Test {
protected:
    static audio_suite s_suite;
    route_stub stub;
    scoped_env env;
    stderr_capture cap;

    static void SetUpTestSuite() { audio_suite_open(&s_suite); }
    static void TearDownTestSuite() { audio_suite_close(&s_suite); }

    void SetUp() override
    {
        ASSERT_TRUE(s_suite.ok) << "could not create the rings, start the private PulseAudio server or open a context";
        ASSERT_EQ(g_routePid, 0);
        ASSERT_TRUE(route_stub_init(&stub));
        route_stub_set(&stub, "null-sink", ("Routed_" + std::string(SINK)).c_str());
        route_stub_set(&stub, "map", k_map.c_str());
        env.apply(route_stub_env(&stub));
        env.set("BRIDGE_SINK_NAME", SINK);
        for (const char *v : {"CAPTURE_DEVICE", "PLAYBACK_DEVICE", "CAPTURE_LOOPBACK", "LOOPBACK_DEVICE"})
            env.unset(v);
        // Start-up's choice, which a routed Start must not use.
        g_lifecycle.capture_loopback = 0;
        g_lifecycle.capture_selected = 0;
        g_lifecycle.playback_selected = 0;
        g_lifecycle.loopback_selected = 0;
        ASSERT_TRUE(stderr_capture_begin(&cap));
    }

    void TearDown() override
    {
        if (g_audioActive.load() || g_captureDeviceInitialized.load() || g_playbackDeviceInitialized.load())
            bridge_deactivate();
        if (g_routePid != 0) {
            kill(g_routePid, SIGKILL);
            route_wait();
        }
        stderr_capture_end(&cap);
        route_stub_free(&stub);
        env.restore();
    }

    // The bridge's own lines so far (the audio library's are left out).
    std::vector<std::string> lines() { return stderr_capture_own_lines(&cap); }
    std::string log_text() { return joined(lines()); }
    // Index of the first line at or after from equal to text, or -1.
    int line_at(const std::string &text, int from = 0)
    {
        std::vector<std::string> l = lines();
        for (int i = from; i < (int)l.size(); i++)
            if (l[i] == text)
                return i;
        return -1;
    }
    int count_prefix(const std::string &prefix)
    {
        int n = 0;
        for (const auto &l : lines())
            n += l.compare(0, prefix.size(), prefix) == 0;
        return n;
    }

    std::vector<std::string> calls() { return route_stub_calls(&stub); }

    bool sink_exists()
    {
        std::string out;
        pulse_pactl(s_suite.ps, {"list", "short", "sinks"}, &out);
        return out.find(std::string("\t") + SINK + "\t") != std::string::npos;
    }

    // Name of the device each of the server's streams of kind is attached to.
    std::vector<std::string> stream_devices(const char *kind)
    {
        std::vector<std::string> names;
        pulse_stream_devices(s_suite.ps, kind, &names);
        return names;
    }

    // What a failed Start must leave: nothing open, the helper's "down" run
    // after each "up", and the server as it was before.
    void expect_rolled_back(const std::vector<std::string> &want_calls)
    {
        EXPECT_EQ(g_audioActive.load(), 0);
        EXPECT_EQ(g_captureDeviceInitialized.load(), 0);
        EXPECT_EQ(g_playbackDeviceInitialized.load(), 0);
        EXPECT_EQ(calls(), want_calls);
        EXPECT_FALSE(sink_exists()) << "the routing change of \"up\" was not undone";
        EXPECT_TRUE(stream_devices("source-outputs").empty());
        EXPECT_TRUE(stream_devices("sink-inputs").empty());
        EXPECT_EQ(g_routePid, 0);
        EXPECT_EQ(log_text().find("audio started"), std::string::npos) << log_text();
    }
};
audio_suite RoutedStart::s_suite;

static const std::string UP = std::string("up ") + SINK;
static const std::string DOWN = std::string("down ") + SINK;

// Largest sample magnitude the capture ring receives within timeout_ms
// (stops early once above limit). The null sink renders in large blocks, so
// the first sound may take a while to arrive.
static int captured_peak(int timeout_ms, int limit)
{
    int peak = 0;
    long long end = now_ms() + timeout_ms;
    while (peak <= limit && now_ms() < end) {
        ma_uint32 frames = 4096;
        void *p;
        if (ma_pcm_rb_acquire_read(&g_captureRb, &frames, &p) != MA_SUCCESS || frames == 0) {
            usleep(10000);
            continue;
        }
        const int16_t *s = (const int16_t *)p;
        for (ma_uint32 i = 0; i < frames; i++)
            peak = std::max(peak, abs((int)s[i]));
        ma_pcm_rb_commit_read(&g_captureRb, frames);
    }
    return peak;
}

TEST_F(RoutedStart, UpCreatesTheDeviceThatStartThenCapturesFrom)
{
    ASSERT_FALSE(sink_exists());
    ma_device_info *pb, *cp;
    ma_uint32 npb, ncp;
    ASSERT_EQ(ma_context_get_devices(&g_lifecycle.context, &pb, &npb, &cp, &ncp), MA_SUCCESS);
    for (ma_uint32 i = 0; i < ncp; i++)
        ASSERT_NE(MONITOR, cp[i].name) << "the routed device must not exist before Start";

    ASSERT_EQ(bridge_activate(), 0) << log_text();

    // "up", then the map, then the devices it names, in this order.
    std::vector<std::string> l = lines();
    int up = -1;
    for (int i = 0; i < (int)l.size(); i++)
        if (l[i].rfind(B + "routing helper up " + std::string(SINK) + " started (pid ", 0) == 0)
            up = i;
    ASSERT_GE(up, 0) << log_text();
    int finished = -1;
    for (int i = up; i < (int)l.size(); i++)
        if (l[i].rfind(B + "routing helper ", 0) == 0 && l[i].find(" finished") != std::string::npos)
            finished = i;
    int routed_capture = line_at(B + "routed capture device: " + MONITOR);
    int routed_playback = line_at(B + "routed playback device: Speakers");
    int audio_started = line_at(B + "audio started (capture monitor, playback selected device)");
    EXPECT_LT(up, finished) << log_text();
    EXPECT_LT(finished, routed_capture) << log_text();
    EXPECT_LT(routed_capture, routed_playback) << log_text();
    EXPECT_LT(routed_playback, audio_started) << log_text();
    EXPECT_EQ(audio_started, (int)lines().size() - 1) << log_text();

    EXPECT_EQ(calls(), std::vector<std::string>{UP});
    ASSERT_TRUE(sink_exists());
    // One 16 kHz mono stream on each device the map named.
    std::vector<stream_row> rec = pulse_streams(s_suite.ps, "source-outputs");
    std::vector<stream_row> play = pulse_streams(s_suite.ps, "sink-inputs");
    ASSERT_EQ(rec.size(), 1u);
    ASSERT_EQ(play.size(), 1u);
    EXPECT_EQ(rec[0].device, std::string(SINK) + ".monitor");
    EXPECT_EQ(play[0].device, "speakers");
    EXPECT_EQ(rec[0].spec, "s16le 1ch 16000Hz");
    EXPECT_EQ(play[0].spec, "s16le 1ch 16000Hz");

    // Sound played into the routed sink reaches the bridge's capture.
    std::string sine;
    ASSERT_EQ(pulse_pactl(s_suite.ps, {"load-module", "module-sine", std::string("sink=") + SINK, "frequency=440"},
                          &sine),
              0);
    int peak = captured_peak(10000, 1000);
    pulse_pactl(s_suite.ps, {"unload-module", sine.substr(0, sine.find_first_of("\r\n"))});
    EXPECT_GT(peak, 1000) << "the routed capture device did not hear the routed sink";

    // Stop releases the devices and runs "down", which removes the sink.
    size_t before = lines().size();
    EXPECT_EQ(bridge_deactivate(), 0);
    l = lines();
    ASSERT_GE(l.size(), before + 3);
    EXPECT_EQ(l[before], B + "routing helper down " + SINK + " started (pid " + l[before].substr(l[before].rfind(' ') + 1));
    EXPECT_NE(l[before + 1].find(" finished"), std::string::npos) << log_text();
    EXPECT_EQ(l.back(), k_stopped);
    EXPECT_EQ(calls(), (std::vector<std::string>{UP, DOWN}));
    EXPECT_FALSE(sink_exists());
    EXPECT_FALSE(file_exists(route_stub_map_path(&stub)));
    EXPECT_EQ(bridge_is_active(), 0);
    EXPECT_EQ(g_captureDeviceInitialized.load() + g_playbackDeviceInitialized.load(), 0);
    EXPECT_TRUE(stream_devices("source-outputs").empty());
    EXPECT_TRUE(stream_devices("sink-inputs").empty());

    // The next Start does it all again, on a freshly created sink.
    ASSERT_EQ(bridge_activate(), 0) << log_text();
    EXPECT_EQ(stream_devices("source-outputs"), std::vector<std::string>{std::string(SINK) + ".monitor"});
    EXPECT_EQ(bridge_deactivate(), 0);
    EXPECT_FALSE(sink_exists());
}

// Every failure between a successful "up" and the devices runs "down".
TEST_F(RoutedStart, BadOrMissingMapRollsBackWithDown)
{
    struct row {
        const char *what;
        const char *map;   // what "up" writes; null = nothing
        std::string want_line;
    };
    const row rows[] = {
        {"no map", nullptr,
         B + "error: routing helper did not write " + route_stub_map_path(&stub) + "; cannot open audio"},
        {"bad map", "CAPTURE_DEVICE=Speakers\n",
         B + "error: routing helper CAPTURE_DEVICE \"Speakers\" is not a system-output monitor; "
             "refusing to open audio"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        unlink((stub.dir + "/runs").c_str());
        route_stub_set(&stub, "map", r.map);
        size_t before = lines().size();
        EXPECT_EQ(bridge_activate(), -1);
        int at = line_at(r.want_line, (int)before);
        EXPECT_GE(at, 0) << log_text();
        int down = -1;
        std::vector<std::string> l = lines();
        for (int i = at; at >= 0 && i < (int)l.size(); i++)
            if (l[i].rfind(B + "routing helper down " + SINK + " started", 0) == 0)
                down = i;
        EXPECT_GT(down, at) << "\"down\" must follow the failure\n" << log_text();
        expect_rolled_back({UP, DOWN});
    }
}

// "up" exits 1: its failure (raw status 256), then the Start's error line;
// "down" runs and ends well, so no routing warning; the next Start runs "up"
// again instead of being refused.
TEST_F(RoutedStart, FailedUpRunsDownAndTheNextStartTriesAgain)
{
    route_stub_set(&stub, "up.exit", "1");
    std::vector<std::string> want_calls;
    for (int attempt = 1; attempt <= 2; attempt++) {
        SCOPED_TRACE(attempt);
        size_t before = lines().size();
        EXPECT_EQ(bridge_activate(), -1);
        std::vector<std::string> l = lines();
        std::string text = joined(std::vector<std::string>(l.begin() + (long)before, l.end()));
        size_t failed = text.find(" failed (status 256)");
        size_t setup = text.find(k_setup_failed);
        EXPECT_NE(failed, std::string::npos) << text;
        EXPECT_NE(setup, std::string::npos) << text;
        EXPECT_LT(failed, setup) << text;
        EXPECT_EQ(text.find(k_not_restored), std::string::npos) << text;
        want_calls.insert(want_calls.end(), {UP, DOWN});
        expect_rolled_back(want_calls);
    }
}

// PulseAudio offers no loopback device: the capture initialisation fails
// after "up" created the sink and the map named it; "down" runs and is waited
// for before Start returns.
TEST_F(RoutedStart, CaptureFailureAfterUpRunsDown)
{
    g_lifecycle.capture_loopback = 1;
    EXPECT_EQ(bridge_activate(), -1);
    g_lifecycle.capture_loopback = 0;
    EXPECT_GE(line_at(B + "routed capture device: " + MONITOR), 0) << log_text();
    EXPECT_EQ(count_prefix(B + "failed to initialise capture device: "), 1) << log_text();
    expect_rolled_back({UP, DOWN});
}

// An "up" that never ends: Start gives up after the wait and fails; its
// "down" is refused while "up" still runs. Once that helper has ended, the
// next Start collects it and works again instead of being refused for ever.
TEST_F(RoutedStart, HungUpFailsStartAndTheNextStartRecovers)
{
    route_stub_set(&stub, "up.delay_ms", "60000");
    EXPECT_EQ(bridge_activate(), -1);
    int hung = g_routePid;
    EXPECT_NE(hung, 0) << "the hung helper stays pending";
    EXPECT_GE(line_at(k_setup_failed), 0) << log_text();
    EXPECT_GE(line_at(k_still_running), 0) << log_text();
    EXPECT_EQ(calls(), std::vector<std::string>{UP}) << "no \"down\" while \"up\" runs";
    EXPECT_EQ(g_captureDeviceInitialized.load(), 0);

    route_stub_set(&stub, "up.delay_ms", nullptr);
    ASSERT_EQ(kill(hung, SIGTERM), 0);
    EXPECT_TRUE(wait_until([&] { return proc_state(hung) == 'Z'; }));

    size_t before = lines().size();
    ASSERT_EQ(bridge_activate(), 0) << log_text();
    EXPECT_EQ(line_at(B + "warning: routing helper " + std::to_string(hung) + " failed (status 15)", (int)before),
              (int)before)
        << log_text();
    EXPECT_EQ(stream_devices("source-outputs"), std::vector<std::string>{std::string(SINK) + ".monitor"});
    EXPECT_EQ(bridge_deactivate(), 0);
    EXPECT_FALSE(sink_exists());
}

// ---- routing not restored ---------------------------------------------------

static void cut_short(int) {}

// route_wait sleeps 50 ms between its 300 polls, and a sleep that a signal
// cuts short is not resumed. A stream of signals at the waiting thread,
// started once "down" has started (the devices are closed by then), makes a
// "down" that outlives the wait time out in a fraction of the 15 s.
struct wait_cutter {
    pthread_t target = pthread_self();
    std::atomic<bool> done{false};
    std::thread thread;
    struct sigaction old {};

    void begin(stderr_capture *cap)
    {
        struct sigaction sa {};
        sa.sa_handler = cut_short;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGUSR2, &sa, &old);
        thread = std::thread([this, cap] {
            while (!done.load() && stderr_capture_text(cap).find("routing helper down ") == std::string::npos)
                usleep(1000);
            while (!done.load()) {
                pthread_kill(target, SIGUSR2);
                usleep(500);
            }
        });
    }
    void end()
    {
        done.store(true);
        thread.join();
        sigaction(SIGUSR2, &old, nullptr);
    }
};

// A "down" that fails or does not end within the wait leaves the routing as
// it is: Stop and the rollback of a failed Start say so, and Stop still ends
// with its last line. A Stop while an earlier helper is still pending has its
// "down" refused: no wait and no routing warning. In the lines, <up> and
// <down> stand for the process ids of this operation's "up" and "down".
TEST_F(RoutedStart, DownThatFailsOrOutlivesTheWaitIsReported)
{
    const std::string down_started = B + "routing helper down " + SINK + " started (pid <down>)";
    const std::string up_started = B + "routing helper up " + SINK + " started (pid <up>)";
    struct row {
        const char *helper;              // the helper's behaviour
        bool stop;                       // Stop after a Start, else a Start whose "up" fails
        const char *setting, *value;     // the stub setting that gives the behaviour
        bool pending;                    // an earlier helper is still running at the Stop
        bool cut_wait;                   // "down" outlives the wait (see wait_cutter)
        std::vector<std::string> want;   // the operation's own lines, exactly
    };
    const row rows[] = {
        {"Stop, \"down\" exits 1", true, "down.exit", "1", false, false,
         {down_started, B + "warning: routing helper <down> failed (status 256)", k_not_restored, k_stopped}},
        {"Stop, \"down\" outlives the wait", true, "down.delay_ms", "60000", false, true,
         {down_started, k_not_restored, k_stopped}},
        {"Stop while an earlier helper runs", true, "up.delay_ms", "60000", true, false,
         {k_still_running, k_stopped}},
        {"failed Start, \"down\" exits 1", false, "down.exit", "1", false, false,
         {up_started, B + "warning: routing helper <up> failed (status 256)", k_setup_failed, down_started,
          B + "warning: routing helper <down> failed (status 256)", k_not_restored}},
        {"failed Start, \"down\" outlives the wait", false, "down.delay_ms", "60000", false, true,
         {up_started, B + "warning: routing helper <up> failed (status 256)", k_setup_failed, down_started,
          k_not_restored}},
    };
    // The routed devices of this table are fixed ones; no sink comes and goes.
    route_stub_set(&stub, "null-sink", nullptr);
    route_stub_set(&stub, "map", "CAPTURE_DEVICE=Monitor of SystemOutput\n");
    for (const row &r : rows) {
        SCOPED_TRACE(r.helper);
        for (const char *s : {"up.exit", "up.delay_ms", "down.exit", "down.delay_ms"})
            route_stub_set(&stub, s, nullptr);
        if (r.stop) {
            ASSERT_EQ(bridge_activate(), 0) << log_text();
        } else {
            route_stub_set(&stub, "up.exit", "1");
        }
        route_stub_set(&stub, r.setting, r.value);
        int earlier = 0;
        size_t runs_before = route_stub_runs(&stub).size();
        if (r.pending) {
            ASSERT_EQ(route_invoke(route_helper(), "up", SINK), 0);
            earlier = g_routePid;
            ASSERT_TRUE(wait_until([&] { return route_stub_runs(&stub).size() == runs_before + 1; }));
            runs_before++;
        }
        size_t before = lines().size();

        wait_cutter cutter;
        if (r.cut_wait)
            cutter.begin(&cap);
        int rc = r.stop ? bridge_deactivate() : bridge_activate();
        if (r.cut_wait)
            cutter.end();

        EXPECT_EQ(rc, r.stop ? 0 : -1);
        std::vector<std::string> want = r.want;
        std::vector<route_run> runs = route_stub_runs(&stub);
        for (size_t i = runs_before; i < runs.size(); i++)
            for (std::string &w : want) {
                std::string token = "<" + runs[i].verb + ">";
                for (size_t at = w.find(token); at != std::string::npos; at = w.find(token))
                    w.replace(at, token.size(), std::to_string(runs[i].pid));
            }
        std::vector<std::string> got = lines();
        got.erase(got.begin(), got.begin() + (long)before);
        EXPECT_EQ(joined(got), joined(want));
        EXPECT_EQ(g_audioActive.load(), 0);
        EXPECT_EQ(g_captureDeviceInitialized.load() + g_playbackDeviceInitialized.load(), 0);
        if (r.pending) {
            EXPECT_EQ(g_routePid, earlier) << "the earlier helper was waited for";
            EXPECT_TRUE(route_stub_alive(earlier));
            EXPECT_EQ(runs.size(), runs_before) << "the refused \"down\" ran";
        }

        // The next row starts with no helper pending.
        if (g_routePid != 0) {
            kill(g_routePid, SIGKILL);
            route_wait();
        }
    }
}
