// Audio Start and Stop in-process against a private PulseAudio server: the
// devices really open on the chosen sinks and sources (seen from the server
// with pactl), Stop and a failed Start leave nothing open, and devices are
// made to fail for real (a vanished sink, a stopped server, loopback capture
// that the PulseAudio backend does not offer), also with a routing helper.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

#include "bridge/activate.h"
#include "bridge/audio_path.h"
#include "bridge/devices.h"
#include "support/audio_context.h"
#include "support/pulse_server.h"
#include "support/stderr_capture.h"
#include "support/test_env.h"

// miniaudio 0.11.25 leaks a device's PulseAudio main loop and context when
// the device's sink or source is gone at initialisation (its error path
// returns without freeing them), which the vanished-device tests below
// provoke on purpose. Full malloc stacks let the suppression find the
// library's frame; the suppression is for this program only.
extern "C" const char *__asan_default_options(void)
{
    return "fast_unwind_on_malloc=0";
}
extern "C" const char *__lsan_default_suppressions(void)
{
    return "leak:ma_device_init__pulse\n";
}

static const char *const k_variables[] = {"PLAYBACK_DEVICE",     "CAPTURE_DEVICE",    "LOOPBACK_DEVICE",
                                          "CAPTURE_LOOPBACK",    "BRIDGE_ROUTE_HELPER", "BRIDGE_SINK_NAME",
                                          "BRIDGE_CHANNEL_MAP"};

static const std::string B = "[bridge] ";
static const std::string k_stopped = B + "audio stopped; all audio changes reversed";

// One stream of the server: the sink or source it is attached to, by name,
// and its sample spec ("s16le 1ch 16000Hz").
struct stream_row {
    std::string device;
    std::string spec;
};

static std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string l;
    while (std::getline(ss, l))
        if (!l.empty())
            out.push_back(l);
    return out;
}

static std::vector<std::string> tab_fields(const std::string &line)
{
    std::vector<std::string> f;
    size_t pos = 0;
    for (;;) {
        size_t t = line.find('\t', pos);
        f.push_back(line.substr(pos, t == std::string::npos ? std::string::npos : t - pos));
        if (t == std::string::npos)
            return f;
        pos = t + 1;
    }
}

// kind: "sink-inputs" (playback streams) or "source-outputs" (capture).
static std::vector<stream_row> server_streams(const pulse_server *ps, const char *kind)
{
    bool sinks = strcmp(kind, "sink-inputs") == 0;
    std::string devices, streams;
    pulse_pactl(ps, {"list", "short", sinks ? "sinks" : "sources"}, &devices);
    pulse_pactl(ps, {"list", "short", kind}, &streams);
    std::vector<stream_row> out;
    for (const auto &l : split_lines(streams)) {
        std::vector<std::string> f = tab_fields(l);
        if (f.size() < 5)
            continue;
        stream_row r{"#" + f[1], f[4]};
        for (const auto &d : split_lines(devices)) {
            std::vector<std::string> df = tab_fields(d);
            if (df.size() > 1 && df[0] == f[1])
                r.device = df[1];
        }
        out.push_back(r);
    }
    return out;
}

static std::vector<std::string> own_lines(const std::vector<std::string> &all)
{
    std::vector<std::string> out;
    for (const auto &l : all)
        if (l.compare(0, 13, "[bridge] [ma ") != 0)
            out.push_back(l);
    return out;
}

class AudioStartStop : public ::testing::Test {
protected:
    static pulse_server s_ps;
    static bool s_ok;
    static bool s_rings;

    static bool open_server()
    {
        if (!pulse_start(&s_ps))
            return false;
        pulse_setenv(&s_ps);
        return audio_context_open();
    }
    static void SetUpTestSuite()
    {
        s_rings = audio_rings_init();
        s_ok = s_rings && open_server();
    }
    static void TearDownTestSuite()
    {
        audio_context_close();
        pulse_stop(&s_ps);
        if (s_rings)
            audio_rings_free();
    }

    void SetUp() override
    {
        ASSERT_TRUE(s_rings) << "could not create the ring buffers";
        ASSERT_TRUE(s_ok) << "could not start the private PulseAudio server or open an audio context on it";
    }
    void TearDown() override
    {
        // Whatever a failing test left behind must not leak into the next.
        if (g_audioActive.load() || g_captureDeviceInitialized.load() || g_playbackDeviceInitialized.load()) {
            stderr_capture cap;
            stderr_capture_begin(&cap);
            bridge_deactivate();
            stderr_capture_end(&cap);
        }
        for (const char *v : k_variables)
            unsetenv(v);
    }

    // The device choice as start-up makes it, from "K=V" device variables.
    static void choose(const std::vector<std::string> &env)
    {
        for (const char *v : k_variables)
            unsetenv(v);
        for (const auto &kv : env) {
            size_t eq = kv.find('=');
            setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
        }
        g_lifecycle.playback_selected = 0;
        g_lifecycle.capture_selected = 0;
        g_lifecycle.loopback_selected = 0;
        g_lifecycle.capture_loopback = 0;
        stderr_capture cap;
        stderr_capture_begin(&cap);
        int rc = select_devices();
        std::string log = stderr_capture_end(&cap);
        ASSERT_EQ(rc, 0) << log;
    }

    // Runs fn with the log captured; returns the bridge's own lines.
    template <typename F> static std::vector<std::string> logged(F fn, std::vector<std::string> *all = nullptr)
    {
        stderr_capture cap;
        stderr_capture_begin(&cap);
        fn();
        std::vector<std::string> lines = stderr_capture_lines(&cap);
        stderr_capture_end(&cap);
        if (all)
            *all = lines;
        return own_lines(lines);
    }

    static void expect_nothing_open()
    {
        EXPECT_EQ(g_audioActive.load(), 0);
        EXPECT_EQ(bridge_is_active(), 0);
        EXPECT_EQ(g_captureDeviceInitialized.load(), 0);
        EXPECT_EQ(g_playbackDeviceInitialized.load(), 0);
        EXPECT_TRUE(server_streams(&s_ps, "source-outputs").empty());
        EXPECT_TRUE(server_streams(&s_ps, "sink-inputs").empty());
    }

    // A Start that must fail: -1, its failure line, nothing left open.
    static void expect_failed_start(const std::string &failure_prefix)
    {
        int rc = 0;
        std::vector<std::string> lines = logged([&] { rc = bridge_activate(); });
        EXPECT_EQ(rc, -1);
        int found = 0;
        for (const auto &l : lines) {
            found += l.compare(0, failure_prefix.size(), failure_prefix) == 0;
            EXPECT_EQ(l.find("audio started"), std::string::npos) << l;
        }
        EXPECT_EQ(found, 1) << joined(lines);
        expect_nothing_open();
    }
};

pulse_server AudioStartStop::s_ps;
bool AudioStartStop::s_ok;
bool AudioStartStop::s_rings;

TEST_F(AudioStartStop, StartOpensTheChosenDevicesAndStopReleasesThem)
{
    choose({"CAPTURE_DEVICE=Monitor of SystemOutput", "PLAYBACK_DEVICE=Speakers"});
    expect_nothing_open();

    int rc = -1;
    std::vector<std::string> lines = logged([&] { rc = bridge_activate(); });
    EXPECT_EQ(rc, 0);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), B + "audio started (capture monitor, playback selected device)") << joined(lines);
    EXPECT_EQ(g_audioActive.load(), 1);
    EXPECT_EQ(bridge_is_active(), 1);
    EXPECT_EQ(g_captureDeviceInitialized.load(), 1);
    EXPECT_EQ(g_playbackDeviceInitialized.load(), 1);

    // The server sees one 16 kHz mono s16 stream on each chosen device.
    std::vector<stream_row> rec = server_streams(&s_ps, "source-outputs");
    std::vector<stream_row> play = server_streams(&s_ps, "sink-inputs");
    ASSERT_EQ(rec.size(), 1u);
    ASSERT_EQ(play.size(), 1u);
    EXPECT_EQ(rec[0].device, "sysout.monitor");
    EXPECT_EQ(play[0].device, "speakers");
    EXPECT_EQ(rec[0].spec, "s16le 1ch 16000Hz");
    EXPECT_EQ(play[0].spec, "s16le 1ch 16000Hz");

    // Start while active: nothing at all is logged or opened.
    std::vector<std::string> all;
    lines = logged([&] { rc = bridge_activate(); }, &all);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(all.empty()) << joined(all);
    EXPECT_EQ(server_streams(&s_ps, "source-outputs").size(), 1u);
    EXPECT_EQ(server_streams(&s_ps, "sink-inputs").size(), 1u);

    lines = logged([&] { rc = bridge_deactivate(); });
    EXPECT_EQ(rc, 0);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), k_stopped);
    expect_nothing_open();

    // Start after Stop opens both devices anew.
    lines = logged([&] { rc = bridge_activate(); });
    EXPECT_EQ(rc, 0);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), B + "audio started (capture monitor, playback selected device)");
    EXPECT_EQ(server_streams(&s_ps, "source-outputs").size(), 1u);
    EXPECT_EQ(server_streams(&s_ps, "sink-inputs").size(), 1u);
    logged([&] { bridge_deactivate(); });
    expect_nothing_open();
}

TEST_F(AudioStartStop, WithoutPlaybackDeviceTheDefaultOutputPlays)
{
    ASSERT_EQ(pulse_pactl(&s_ps, {"set-default-sink", "speakers"}), 0);
    choose({"CAPTURE_DEVICE=Monitor of SystemOutput"});
    int rc = -1;
    std::vector<std::string> lines = logged([&] { rc = bridge_activate(); });
    EXPECT_EQ(rc, 0);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), B + "audio started (capture monitor, playback default device)");
    std::vector<stream_row> play = server_streams(&s_ps, "sink-inputs");
    ASSERT_EQ(play.size(), 1u);
    EXPECT_EQ(play[0].device, "speakers");
    logged([&] { bridge_deactivate(); });
    expect_nothing_open();
}

TEST_F(AudioStartStop, StopWithNothingOpenLogsOnlyItsLastLine)
{
    choose({"CAPTURE_DEVICE=Monitor of SystemOutput"});
    for (int i = 0; i < 2; i++) {
        int rc = -1;
        std::vector<std::string> all;
        logged([&] { rc = bridge_deactivate(); }, &all);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(joined(all), joined({k_stopped}));
        expect_nothing_open();
    }
}

TEST_F(AudioStartStop, StartWithoutContextChangesNothing)
{
    choose({"CAPTURE_DEVICE=Monitor of SystemOutput"});
    g_lifecycle.context_ready = 0;
    int rc = 0;
    std::vector<std::string> all;
    logged([&] { rc = bridge_activate(); }, &all);
    g_lifecycle.context_ready = 1;
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(joined(all), joined({B + "error: audio context is unavailable; cannot start audio"}));
    expect_nothing_open();
}

// The playback device's sink is unloaded between the choice and Start: the
// capture device opened first must be released again.
TEST_F(AudioStartStop, VanishedPlaybackDeviceRollsBackTheCaptureDevice)
{
    std::string module;
    ASSERT_EQ(pulse_pactl(&s_ps, {"load-module", "module-null-sink", "sink_name=usbdac",
                                  "sink_properties=device.description=USBDAC"},
                          &module),
              0);
    choose({"CAPTURE_DEVICE=Monitor of SystemOutput", "PLAYBACK_DEVICE=USBDAC"});
    ASSERT_EQ(g_lifecycle.playback_selected, 1);
    ASSERT_EQ(pulse_pactl(&s_ps, {"unload-module", split_lines(module).at(0)}), 0);

    expect_failed_start(B + "failed to initialise playback device: ");

    // Nothing was left behind that would stop the next Start.
    choose({"CAPTURE_DEVICE=Monitor of SystemOutput"});
    int rc = -1;
    logged([&] { rc = bridge_activate(); });
    EXPECT_EQ(rc, 0);
    logged([&] { bridge_deactivate(); });
    expect_nothing_open();
}

TEST_F(AudioStartStop, VanishedCaptureDeviceFailsStart)
{
    std::string module;
    ASSERT_EQ(pulse_pactl(&s_ps, {"load-module", "module-null-sink", "sink_name=headset",
                                  "sink_properties=device.description=Headset"},
                          &module),
              0);
    choose({"CAPTURE_DEVICE=Monitor of Headset", "PLAYBACK_DEVICE=Speakers"});
    ASSERT_EQ(g_lifecycle.capture_selected, 1);
    ASSERT_EQ(pulse_pactl(&s_ps, {"unload-module", split_lines(module).at(0)}), 0);

    expect_failed_start(B + "failed to initialise capture device: ");
}

// The PulseAudio backend has no loopback device type: loopback capture fails
// at the capture device, without the un-mute step, and rolls back.
TEST_F(AudioStartStop, LoopbackCaptureOnPulseAudioFailsCleanly)
{
    choose({"CAPTURE_LOOPBACK=1", "LOOPBACK_DEVICE=SystemOutput"});
    ASSERT_EQ(g_lifecycle.capture_loopback, 1);
    expect_failed_start(B + "failed to initialise capture device: ");
}

// The sound server stops while the bridge is idle: Start fails and leaves
// nothing open; with a fresh server (and context) Start works again.
TEST_F(AudioStartStop, StoppedSoundServerFailsStartAndRecovers)
{
    choose({"CAPTURE_DEVICE=Monitor of SystemOutput"});
    pulse_stop(&s_ps);
    int rc = 0;
    std::vector<std::string> lines = logged([&] { rc = bridge_activate(); });
    EXPECT_EQ(rc, -1);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().compare(0, 30, B + "failed to initialise "), 0) << joined(lines);
    EXPECT_EQ(g_audioActive.load(), 0);
    EXPECT_EQ(g_captureDeviceInitialized.load(), 0);
    EXPECT_EQ(g_playbackDeviceInitialized.load(), 0);

    audio_context_close();
    s_ok = open_server();
    ASSERT_TRUE(s_ok);
    choose({"CAPTURE_DEVICE=Monitor of SystemOutput"});
    lines = logged([&] { rc = bridge_activate(); });
    EXPECT_EQ(rc, 0);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), B + "audio started (capture monitor, playback default device)");
    logged([&] { bridge_deactivate(); });
    expect_nothing_open();
}

// ------------------------------------------------------------ routing helper

// A helper that records each run in a log and, for "up", writes the channel
// map (or fails when told to).
class AudioStartStopRouted : public AudioStartStop {
protected:
    std::string m_dir, m_helper, m_calls, m_map;

    void SetUp() override
    {
        AudioStartStop::SetUp();
        m_dir = make_temp_dir("route");
        ASSERT_FALSE(m_dir.empty());
        m_helper = m_dir + "/route-helper";
        m_calls = m_dir + "/calls";
        m_map = m_dir + "/channels";
        write_file(m_helper,
                   "#!/bin/sh\n"
                   "echo \"$1 $2\" >> \"" + m_calls + "\"\n"
                   "if [ \"$1\" = up ]; then\n"
                   "  [ -f \"" + m_dir + "/fail-up\" ] && exit 1\n"
                   "  printf 'CAPTURE_DEVICE=Monitor of SystemOutput\\nPLAYBACK_DEVICE=Speakers\\n' \\\n"
                   "    > \"$BRIDGE_CHANNEL_MAP\"\n"
                   "fi\n"
                   "exit 0\n",
                   0755);
    }
    void TearDown() override
    {
        AudioStartStop::TearDown();
        remove_tree(m_dir);
    }
    void configure(const std::vector<std::string> &extra = {})
    {
        std::vector<std::string> env = {"BRIDGE_ROUTE_HELPER=" + m_helper, "BRIDGE_CHANNEL_MAP=" + m_map,
                                        "BRIDGE_SINK_NAME=bridge_test_sink"};
        env.insert(env.end(), extra.begin(), extra.end());
        choose(env);
    }
    std::string calls() { return read_file(m_calls); }
};

TEST_F(AudioStartStopRouted, UpOpensTheMappedDevicesAndStopRunsDown)
{
    configure();
    int rc = -1;
    std::vector<std::string> lines = logged([&] { rc = bridge_activate(); });
    EXPECT_EQ(rc, 0) << joined(lines);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), B + "audio started (capture monitor, playback selected device)");
    EXPECT_EQ(calls(), "up bridge_test_sink\n");
    std::vector<stream_row> rec = server_streams(&s_ps, "source-outputs");
    std::vector<stream_row> play = server_streams(&s_ps, "sink-inputs");
    ASSERT_EQ(rec.size(), 1u);
    ASSERT_EQ(play.size(), 1u);
    EXPECT_EQ(rec[0].device, "sysout.monitor");
    EXPECT_EQ(play[0].device, "speakers");

    lines = logged([&] { rc = bridge_deactivate(); });
    EXPECT_EQ(rc, 0);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), k_stopped);
    EXPECT_EQ(calls(), "up bridge_test_sink\ndown bridge_test_sink\n");
    expect_nothing_open();
}

TEST_F(AudioStartStopRouted, FailedUpRunsDownAndTheNextStartTriesAgain)
{
    configure();
    write_file(m_dir + "/fail-up", "");
    for (int attempt = 1; attempt <= 2; attempt++) {
        SCOPED_TRACE(attempt);
        int rc = 0;
        std::vector<std::string> lines = logged([&] { rc = bridge_activate(); });
        EXPECT_EQ(rc, -1);
        std::string text = joined(lines);
        size_t failed = text.find("failed (status 256)");
        size_t setup = text.find("error: audio routing setup failed; not starting audio");
        EXPECT_NE(failed, std::string::npos) << text;
        EXPECT_NE(setup, std::string::npos) << text;
        EXPECT_LT(failed, setup) << text;
        EXPECT_EQ(text.find("warning: audio routing could not be fully restored"), std::string::npos) << text;
        expect_nothing_open();
    }
    EXPECT_EQ(calls(), "up bridge_test_sink\ndown bridge_test_sink\nup bridge_test_sink\ndown bridge_test_sink\n");
}

// A capture device that cannot be opened after a successful "up": "down" runs
// and is waited for before Start returns.
TEST_F(AudioStartStopRouted, CaptureFailureAfterUpRunsDown)
{
    configure({"CAPTURE_LOOPBACK=1"});
    expect_failed_start(B + "failed to initialise capture device: ");
    EXPECT_EQ(calls(), "up bridge_test_sink\ndown bridge_test_sink\n");
}
