// Audio Start and Stop in-process against a private PulseAudio server: the
// devices really open on the chosen sinks and sources (seen from the server
// with pactl), Stop and a failed Start leave nothing open, and devices are
// made to fail for real (a vanished sink, a stopped server, loopback capture
// that the PulseAudio backend does not offer), and Start tags its capture
// stream and un-mutes it where the server muted it. Start and Stop with a
// routing helper are in test_routed_start.cpp.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bridge/activate.h"
#include "bridge/audio_path.h"
#include "bridge/devices.h"
#include "support/audio_context.h"
#include "support/pulse_server.h"
#include "support/pulse_streams.h"
#include "support/scoped_env.h"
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

// What Start puts into the environment for the capture stream.
static const char *const k_stream_props[] = {"PULSE_PROP_application.name", "PULSE_PROP_application.process.id",
                                             "PULSE_PROP_media.role", "PULSE_PROP_mute",
                                             "PULSE_SOURCE_OUTPUT_INDEX"};

// Index of the newest client of the server: the pactl that asks, so two
// calls with no connection between them differ by exactly one.
static long newest_client(const pulse_server *ps)
{
    std::string out;
    pulse_pactl(ps, {"list", "short", "clients"}, &out);
    long newest = -1;
    size_t pos = 0;
    while (pos < out.size()) {
        newest = std::max(newest, atol(out.c_str() + pos));
        size_t end = out.find('\n', pos);
        pos = end == std::string::npos ? out.size() : end + 1;
    }
    return newest;
}

static std::string first_line(const std::string &text)
{
    return text.substr(0, text.find_first_of("\r\n"));
}

class AudioStartStop : public ::testing::Test {
protected:
    static audio_suite s_suite;

    static void SetUpTestSuite() { audio_suite_open(&s_suite); }
    static void TearDownTestSuite() { audio_suite_close(&s_suite); }

    void SetUp() override
    {
        ASSERT_TRUE(s_suite.ok) << "could not create the rings, start the private PulseAudio server or open an "
                                   "audio context on it";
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
        if (all)
            *all = stderr_capture_lines(&cap);
        std::vector<std::string> lines = stderr_capture_own_lines(&cap);
        stderr_capture_end(&cap);
        return lines;
    }

    static void expect_nothing_open()
    {
        EXPECT_EQ(g_audioActive.load(), 0);
        EXPECT_EQ(bridge_is_active(), 0);
        EXPECT_EQ(g_captureDeviceInitialized.load(), 0);
        EXPECT_EQ(g_playbackDeviceInitialized.load(), 0);
        EXPECT_TRUE(pulse_streams(s_suite.ps, "source-outputs").empty());
        EXPECT_TRUE(pulse_streams(s_suite.ps, "sink-inputs").empty());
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

audio_suite AudioStartStop::s_suite;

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
    std::vector<stream_row> rec = pulse_streams(s_suite.ps, "source-outputs");
    std::vector<stream_row> play = pulse_streams(s_suite.ps, "sink-inputs");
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
    EXPECT_EQ(pulse_streams(s_suite.ps, "source-outputs").size(), 1u);
    EXPECT_EQ(pulse_streams(s_suite.ps, "sink-inputs").size(), 1u);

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
    EXPECT_EQ(pulse_streams(s_suite.ps, "source-outputs").size(), 1u);
    EXPECT_EQ(pulse_streams(s_suite.ps, "sink-inputs").size(), 1u);
    logged([&] { bridge_deactivate(); });
    expect_nothing_open();
}

TEST_F(AudioStartStop, WithoutPlaybackDeviceTheDefaultOutputPlays)
{
    ASSERT_EQ(pulse_pactl(s_suite.ps, {"set-default-sink", "speakers"}), 0);
    choose({"CAPTURE_DEVICE=Monitor of SystemOutput"});
    int rc = -1;
    std::vector<std::string> lines = logged([&] { rc = bridge_activate(); });
    EXPECT_EQ(rc, 0);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), B + "audio started (capture monitor, playback default device)");
    std::vector<stream_row> play = pulse_streams(s_suite.ps, "sink-inputs");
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
    ASSERT_EQ(pulse_pactl(s_suite.ps, {"load-module", "module-null-sink", "sink_name=usbdac",
                                  "sink_properties=device.description=USBDAC"},
                          &module),
              0);
    choose({"CAPTURE_DEVICE=Monitor of SystemOutput", "PLAYBACK_DEVICE=USBDAC"});
    ASSERT_EQ(g_lifecycle.playback_selected, 1);
    ASSERT_EQ(pulse_pactl(s_suite.ps, {"unload-module", first_line(module)}), 0);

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
    ASSERT_EQ(pulse_pactl(s_suite.ps, {"load-module", "module-null-sink", "sink_name=headset",
                                  "sink_properties=device.description=Headset"},
                          &module),
              0);
    choose({"CAPTURE_DEVICE=Monitor of Headset", "PLAYBACK_DEVICE=Speakers"});
    ASSERT_EQ(g_lifecycle.capture_selected, 1);
    ASSERT_EQ(pulse_pactl(s_suite.ps, {"unload-module", first_line(module)}), 0);

    expect_failed_start(B + "failed to initialise capture device: ");
}

// The PulseAudio backend has no loopback device type: loopback capture fails
// at the capture device and rolls back. The stream properties are set all
// the same, but no un-mute runs: no line of it, and no connection to the
// server at all during the Start.
TEST_F(AudioStartStop, LoopbackCaptureOnPulseAudioFailsCleanly)
{
    scoped_env env;
    for (const char *p : k_stream_props)
        env.unset(p);
    choose({"CAPTURE_LOOPBACK=1", "LOOPBACK_DEVICE=SystemOutput"});
    ASSERT_EQ(g_lifecycle.capture_loopback, 1);
    long before = newest_client(s_suite.ps);
    int rc = 0;
    std::vector<std::string> lines = logged([&] { rc = bridge_activate(); });
    long after = newest_client(s_suite.ps);
    EXPECT_EQ(rc, -1);
    const std::string failure = B + "failed to initialise capture device: ";
    ASSERT_EQ(lines.size(), 1u) << joined(lines);
    EXPECT_EQ(lines[0].compare(0, failure.size(), failure), 0) << lines[0];
    EXPECT_EQ(after - before, 1) << "something connected to the sound server during a loopback Start";
    const char *name = getenv("PULSE_PROP_application.name");
    EXPECT_STREQ(name ? name : "(unset)", "sonquell");
    expect_nothing_open();
}

// The sound server dies while the bridge is idle. Each Start while it is
// away fails with the one error line and leaves nothing open; the first also
// says that the context lost its server. Once the server is back on its
// socket, the next Start connects the context again itself and runs.
TEST_F(AudioStartStop, StoppedSoundServerFailsStartAndTheStartAfterItsReturnReconnects)
{
    choose({"CAPTURE_DEVICE=Monitor of SystemOutput"});
    audio_suite_kill_server(&s_suite);
    const std::string unavailable = B + "error: audio context is unavailable; cannot start audio";
    const std::vector<std::string> away[] = {
        {B + "note: the audio context lost its connection to the sound server; connecting again", unavailable},
        {unavailable},
    };
    for (const std::vector<std::string> &want : away) {
        int rc = 0;
        std::vector<std::string> lines = logged([&] { rc = bridge_activate(); });
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(joined(lines), joined(want));
        expect_nothing_open();
    }

    ASSERT_TRUE(pulse_restart(s_suite.ps, s_suite.modules));
    int rc = 0;
    std::vector<std::string> lines = logged([&] { rc = bridge_activate(); });
    EXPECT_EQ(rc, 0) << joined(lines);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), B + "audio context connected to the sound server again");
    EXPECT_EQ(lines.back(), B + "audio started (capture monitor, playback default device)");
    EXPECT_EQ(pulse_streams_on(s_suite.ps, "source-outputs", "sysout.monitor"), 1);
    EXPECT_EQ(pulse_streams_on(s_suite.ps, "sink-inputs", "speakers"), 1);
    logged([&] { bridge_deactivate(); });
    expect_nothing_open();

    // A context that still reaches its server is kept: the next Start says
    // nothing about it.
    lines = logged([&] { rc = bridge_activate(); });
    EXPECT_EQ(rc, 0);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().find("audio context"), std::string::npos) << joined(lines);
    logged([&] { bridge_deactivate(); });
    expect_nothing_open();
}

// ------------------------------------------------------------ un-mute steps

static const std::string k_unmute_texts[] = {
    B + "note: could not confirm the capture stream is un-muted; if capture is silent, check its volume/mute "
        "control",
    B + "capture stream already un-muted",
    B + "capture stream un-muted (mute=0 set on source output)",
};

// The lines of lines that the un-mute step writes.
static std::vector<std::string> unmute_lines(const std::vector<std::string> &lines)
{
    std::vector<std::string> out;
    for (const auto &l : lines)
        for (const auto &t : k_unmute_texts)
            if (l == t)
                out.push_back(l);
    return out;
}

// Start tags the capture stream before it opens it (the properties are on the
// server's source output), and un-mutes the stream that the server muted:
// module-stream-restore remembers a mute of the stream's role and mutes the
// next Start's stream at its creation.
TEST_F(AudioStartStop, StartTagsItsCaptureStreamAndUnmutesWhatTheServerMuted)
{
    scoped_env env;
    for (const char *p : k_stream_props)
        env.unset(p);
    std::string module;
    ASSERT_EQ(pulse_pactl(s_suite.ps, {"load-module", "module-stream-restore", "restore_device=false"}, &module),
              0)
        << module;
    module = first_line(module);
    struct unload {
        std::string id;
        ~unload() { pulse_pactl(AudioStartStop::s_suite.ps, {"unload-module", id}); }
    } unload_restore{module};
    choose({"CAPTURE_DEVICE=Monitor of SystemOutput"});
    const std::string tag = "sonquell-" + std::to_string((long)getpid());
    const std::string started = B + "audio started (capture monitor, playback default device)";

    int rc = -1;
    std::vector<std::string> lines = logged([&] { rc = bridge_activate(); });
    ASSERT_EQ(rc, 0) << joined(lines);
    source_output so = pulse_find_source_output(s_suite.ps, "application.name", "sonquell");
    ASSERT_NE(so.index, UINT32_MAX) << "the capture stream was opened without the application name";
    EXPECT_EQ(so.props["application.process.id"], tag);
    EXPECT_EQ(so.props["media.role"], tag);
    EXPECT_EQ(so.props["mute"], "1");
    EXPECT_FALSE(so.mute);
    EXPECT_EQ(joined(unmute_lines(lines)), joined({B + "capture stream already un-muted"}));
    EXPECT_EQ(lines.back(), started);

    ASSERT_EQ(pulse_pactl(s_suite.ps, {"set-source-output-mute", std::to_string(so.index), "1"}), 0);
    logged([&] { bridge_deactivate(); });

    lines = logged([&] { rc = bridge_activate(); });
    ASSERT_EQ(rc, 0) << joined(lines);
    so = pulse_find_source_output(s_suite.ps, "application.name", "sonquell");
    ASSERT_NE(so.index, UINT32_MAX);
    EXPECT_FALSE(so.mute) << "the capture stream stayed muted";
    EXPECT_EQ(joined(unmute_lines(lines)), joined({B + "capture stream un-muted (mute=0 set on source output)"}));
    EXPECT_EQ(lines.back(), started);
    logged([&] { bridge_deactivate(); });
    expect_nothing_open();
}
