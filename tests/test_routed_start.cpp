// Start and Stop with a routing helper, in-process against a private
// PulseAudio server. The helper is a realistic one: on "up" it creates a null
// sink named after the sink name on the test's server (pactl), names its
// monitor in the channel map, and on "down" removes both. A routed Start must
// run "up", read the map, and open devices that did not exist when the
// process started; every failure after "up" must run "down", so that the
// server is left as it was.
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/activate.h"
#include "bridge/audio_path.h"
#include "bridge/devices.h"
#include "bridge/route.h"
#include "support/audio_context.h"
#include "support/pulse_server.h"
#include "support/scoped_env.h"
#include "support/stderr_capture.h"
#include "support/test_env.h"

static const std::string B = "[bridge] ";
static const char SINK[] = "bridge_route_test";
static const std::string MONITOR = std::string("Monitor of Routed_") + SINK;

// The helper: records each run in $HELPER_DIR/calls; files in that directory
// change its "up": fail-up (exit 1), no-map (write nothing), bad-map (name a
// playback device as capture), hang-up (never end).
static const char HELPER[] = R"SH(#!/bin/sh
verb="$1"; sink="$2"; d="$HELPER_DIR"
echo "$verb $sink" >> "$d/calls"
case "$verb" in
up)
    [ -f "$d/hang-up" ] && exec sleep 60
    [ -f "$d/fail-up" ] && exit 1
    pactl load-module module-null-sink sink_name="$sink" \
        sink_properties=device.description="Routed_$sink" > "$d/module" || exit 2
    [ -f "$d/no-map" ] && exit 0
    if [ -f "$d/bad-map" ]; then
        printf 'CAPTURE_DEVICE=Speakers\n' > "$BRIDGE_CHANNEL_MAP"
    else
        printf '# written by the routing helper\r\nCAPTURE_DEVICE=Monitor of Routed_%s\r\nPLAYBACK_DEVICE=Speakers\r\n' \
            "$sink" > "$BRIDGE_CHANNEL_MAP"
    fi
    ;;
down)
    rm -f "$BRIDGE_CHANNEL_MAP"
    if [ -f "$d/module" ]; then
        pactl unload-module "$(cat "$d/module")" || exit 3
        rm -f "$d/module"
    fi
    ;;
esac
exit 0
)SH";

static std::vector<std::string> split(const std::string &text)
{
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string l;
    while (std::getline(ss, l))
        out.push_back(l);
    return out;
}

class RoutedStart : public ::testing::Test {
protected:
    static pulse_server s_ps;
    static bool s_ok;
    static bool s_rings;
    std::string dir;
    scoped_env env;
    stderr_capture cap;

    static void SetUpTestSuite()
    {
        s_rings = audio_rings_init();
        s_ok = s_rings && pulse_start(&s_ps);
        if (s_ok) {
            pulse_setenv(&s_ps);
            s_ok = audio_context_open();
        }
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
        ASSERT_TRUE(s_ok) << "could not create the rings, start the private PulseAudio server or open a context";
        ASSERT_EQ(g_routePid, 0);
        dir = make_temp_dir("routed");
        ASSERT_FALSE(dir.empty());
        write_file(dir + "/route-helper", HELPER, 0755);
        env.set("HELPER_DIR", dir);
        env.set("BRIDGE_ROUTE_HELPER", dir + "/route-helper");
        env.set("BRIDGE_CHANNEL_MAP", dir + "/channels");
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
        // A sink a failed test left behind would change the next test's devices.
        std::string module = read_file(dir + "/module");
        if (!module.empty())
            pulse_pactl(&s_ps, {"unload-module", module.substr(0, module.find_first_of("\r\n"))});
        env.restore();
        remove_tree(dir);
    }

    // The bridge's own lines so far (the audio library's are left out).
    std::vector<std::string> lines()
    {
        return stderr_capture_own_lines(&cap);
    }
    std::string log_text()
    {
        std::string s;
        for (const auto &l : lines())
            s += l + "\n";
        return s;
    }
    // Index of the first line at or after from equal to text, or -1.
    int line_at(const std::string &text, int from = 0)
    {
        std::vector<std::string> l = lines();
        for (int i = from; i < (int)l.size(); i++)
            if (l[i] == text)
                return i;
        return -1;
    }

    std::string calls() { return read_file(dir + "/calls"); }

    bool sink_exists()
    {
        std::string out;
        pulse_pactl(&s_ps, {"list", "short", "sinks"}, &out);
        return out.find(std::string("\t") + SINK + "\t") != std::string::npos;
    }

    // Name of the source each of our capture streams records from.
    std::vector<std::string> capture_sources()
    {
        std::string sources, outputs;
        pulse_pactl(&s_ps, {"list", "short", "sources"}, &sources);
        pulse_pactl(&s_ps, {"list", "short", "source-outputs"}, &outputs);
        std::vector<std::string> names;
        for (const auto &o : split(outputs)) {
            std::vector<std::string> f;
            std::stringstream ss(o);
            std::string field;
            while (std::getline(ss, field, '\t'))
                f.push_back(field);
            if (f.size() < 2)
                continue;
            for (const auto &s : split(sources))
                if (s.rfind(f[1] + "\t", 0) == 0)
                    names.push_back(s.substr(f[1].size() + 1, s.find('\t', f[1].size() + 1) - f[1].size() - 1));
        }
        return names;
    }

    // What a failed Start must leave: nothing open, the helper's "down" run
    // after its "up", and the server as it was before.
    void expect_rolled_back()
    {
        EXPECT_EQ(g_audioActive.load(), 0);
        EXPECT_EQ(g_captureDeviceInitialized.load(), 0);
        EXPECT_EQ(g_playbackDeviceInitialized.load(), 0);
        EXPECT_EQ(calls(), std::string("up ") + SINK + "\ndown " + SINK + "\n");
        EXPECT_FALSE(sink_exists()) << "the routing change of \"up\" was not undone";
        EXPECT_TRUE(capture_sources().empty());
        EXPECT_EQ(g_routePid, 0);
        EXPECT_EQ(log_text().find("audio started"), std::string::npos) << log_text();
    }
};
pulse_server RoutedStart::s_ps;
bool RoutedStart::s_ok;
bool RoutedStart::s_rings;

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

    EXPECT_EQ(calls(), std::string("up ") + SINK + "\n");
    ASSERT_TRUE(sink_exists());
    EXPECT_EQ(capture_sources(), std::vector<std::string>{std::string(SINK) + ".monitor"});

    // Sound played into the routed sink reaches the bridge's capture.
    std::string sine;
    ASSERT_EQ(pulse_pactl(&s_ps, {"load-module", "module-sine", std::string("sink=") + SINK, "frequency=440"}, &sine), 0);
    int peak = captured_peak(10000, 1000);
    pulse_pactl(&s_ps, {"unload-module", sine.substr(0, sine.find_first_of("\r\n"))});
    EXPECT_GT(peak, 1000) << "the routed capture device did not hear the routed sink";

    // Stop releases the devices and runs "down", which removes the sink.
    size_t before = lines().size();
    EXPECT_EQ(bridge_deactivate(), 0);
    l = lines();
    ASSERT_GE(l.size(), before + 3);
    EXPECT_EQ(l[before], B + "routing helper down " + SINK + " started (pid " + l[before].substr(l[before].rfind(' ') + 1));
    EXPECT_NE(l[before + 1].find(" finished"), std::string::npos) << log_text();
    EXPECT_EQ(l.back(), B + "audio stopped; all audio changes reversed");
    EXPECT_EQ(calls(), std::string("up ") + SINK + "\ndown " + SINK + "\n");
    EXPECT_FALSE(sink_exists());
    EXPECT_FALSE(file_exists(dir + "/channels"));
    EXPECT_TRUE(capture_sources().empty());

    // The next Start does it all again, on a freshly created sink.
    ASSERT_EQ(bridge_activate(), 0) << log_text();
    EXPECT_EQ(capture_sources(), std::vector<std::string>{std::string(SINK) + ".monitor"});
    EXPECT_EQ(bridge_deactivate(), 0);
    EXPECT_FALSE(sink_exists());
}

// Every failure between a successful "up" and the devices runs "down".
TEST_F(RoutedStart, BadOrMissingMapRollsBackWithDown)
{
    struct row {
        const char *flag;
        std::string want_line;
    };
    const row rows[] = {
        {"no-map", B + "error: routing helper did not write " + dir + "/channels; cannot open audio"},
        {"bad-map", B + "error: routing helper CAPTURE_DEVICE \"Speakers\" is not a system-output monitor; "
                        "refusing to open audio"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.flag);
        unlink((dir + "/calls").c_str());
        write_file(dir + "/" + r.flag, "");
        size_t before = lines().size();
        EXPECT_EQ(bridge_activate(), -1);
        unlink((dir + "/" + r.flag).c_str());
        int at = line_at(r.want_line, (int)before);
        EXPECT_GE(at, 0) << log_text();
        int down = -1;
        std::vector<std::string> l = lines();
        for (int i = at; at >= 0 && i < (int)l.size(); i++)
            if (l[i].rfind(B + "routing helper down " + SINK + " started", 0) == 0)
                down = i;
        EXPECT_GT(down, at) << "\"down\" must follow the failure\n" << log_text();
        expect_rolled_back();
    }
}

TEST_F(RoutedStart, FailedUpRunsDown)
{
    write_file(dir + "/fail-up", "");
    EXPECT_EQ(bridge_activate(), -1);
    std::string text = log_text();
    size_t failed = text.find(" failed (status 256)");
    size_t setup = text.find(B + "error: audio routing setup failed; not starting audio");
    EXPECT_NE(failed, std::string::npos) << text;
    EXPECT_LT(failed, setup) << text;
    expect_rolled_back();
}

TEST_F(RoutedStart, DeviceFailureAfterUpRunsDown)
{
    // PulseAudio offers no loopback device: the capture initialisation fails
    // after "up" created the sink and the map named it.
    g_lifecycle.capture_loopback = 1;
    EXPECT_EQ(bridge_activate(), -1);
    g_lifecycle.capture_loopback = 0;
    EXPECT_GE(line_at(B + "routed capture device: " + MONITOR), 0) << log_text();
    EXPECT_NE(log_text().find(B + "failed to initialise capture device: "), std::string::npos) << log_text();
    expect_rolled_back();
}

// An "up" that never ends: Start gives up after the wait and fails; its
// "down" is refused while "up" still runs. Once that helper has ended, the
// next Start collects it and works again instead of being refused for ever.
TEST_F(RoutedStart, HungUpFailsStartAndTheNextStartRecovers)
{
    write_file(dir + "/hang-up", "");
    EXPECT_EQ(bridge_activate(), -1);
    int hung = g_routePid;
    EXPECT_NE(hung, 0) << "the hung helper stays pending";
    EXPECT_GE(line_at(B + "error: audio routing setup failed; not starting audio"), 0) << log_text();
    EXPECT_GE(line_at(B + "warning: a previous routing helper is still running; ignoring this one"), 0) << log_text();
    EXPECT_EQ(calls(), std::string("up ") + SINK + "\n") << "no \"down\" while \"up\" runs";
    EXPECT_EQ(g_captureDeviceInitialized.load(), 0);

    unlink((dir + "/hang-up").c_str());
    ASSERT_EQ(kill(hung, SIGTERM), 0);
    for (int i = 0; i < 500 && read_file("/proc/" + std::to_string(hung) + "/stat").find(") Z") == std::string::npos; i++)
        usleep(10000);

    size_t before = lines().size();
    ASSERT_EQ(bridge_activate(), 0) << log_text();
    EXPECT_EQ(line_at(B + "warning: routing helper " + std::to_string(hung) + " failed (status 15)", (int)before),
              (int)before)
        << log_text();
    EXPECT_EQ(capture_sources(), std::vector<std::string>{std::string(SINK) + ".monitor"});
    EXPECT_EQ(bridge_deactivate(), 0);
    EXPECT_FALSE(sink_exists());
}
