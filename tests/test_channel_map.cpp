// The channel map: its parsing rules as a table of file contents, and the
// whole read_channel_map step against a private PulseAudio server, whose
// devices it enumerates afresh and resolves by name.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/channel_map.h"
#include "bridge/devices.h"
#include "support/audio_context.h"
#include "support/pulse_server.h"
#include "support/scoped_env.h"
#include "support/stderr_capture.h"
#include "support/test_env.h"

struct parse_row {
    const char *what;
    std::string content;
    std::string capture;
    std::string playback;
};

static void parse_bytes(const std::string &content, char *capture, char *playback)
{
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(content.data(), 1, content.size(), f), content.size());
    rewind(f);
    channel_map_parse(f, capture, playback);
    fclose(f);
}

TEST(ChannelMapParse, Rules)
{
    const std::string v600(600, 'm');
    const std::string x1023(1023, 'x');
    const parse_row rows[] = {
        {"empty file", "", "", ""},
        {"both lines", "CAPTURE_DEVICE=Monitor of A\nPLAYBACK_DEVICE=Speakers\n", "Monitor of A", "Speakers"},
        {"no final newline", "PLAYBACK_DEVICE=Speakers\nCAPTURE_DEVICE=Monitor of A", "Monitor of A", "Speakers"},
        {"CR LF ends", "CAPTURE_DEVICE=Monitor of A\r\nPLAYBACK_DEVICE=Speakers\r\n", "Monitor of A", "Speakers"},
        {"every trailing CR and LF", "CAPTURE_DEVICE=mon\r\r\n\r\n", "mon", ""},
        {"CR inside a line stays", "CAPTURE_DEVICE=a\rb\n", "a\rb", ""},
        {"trailing blanks stay", "CAPTURE_DEVICE=Monitor of A  \nPLAYBACK_DEVICE= sp \t\n", "Monitor of A  ", " sp \t"},
        {"empty capture value", "CAPTURE_DEVICE=\n", "", ""},
        {"last capture line wins", "CAPTURE_DEVICE=first monitor\nCAPTURE_DEVICE=second monitor\n", "second monitor", ""},
        {"last one wins even empty", "CAPTURE_DEVICE=good monitor\nCAPTURE_DEVICE=\n", "", ""},
        {"empty playback wins too", "PLAYBACK_DEVICE=Speakers\nPLAYBACK_DEVICE=\nCAPTURE_DEVICE=m\n", "m", ""},
        {"prefix case is exact", "capture_device=Monitor of A\nCapture_Device=Monitor of B\nplayback_device=S\n", "", ""},
        {"no blank before the prefix", " CAPTURE_DEVICE=Monitor of A\n\tPLAYBACK_DEVICE=S\n", "", ""},
        {"no blank around =", "CAPTURE_DEVICE =Monitor\n", "", ""},
        {"value keeps its own =", "CAPTURE_DEVICE==monitor=x\n", "=monitor=x", ""},
        {"other lines ignored", "# written by the helper\n\nSINK=bridge_sink\nCAPTURE_DEVICE=mon\nFOO=bar\n", "mon", ""},
        {"600 characters cut to 511", "CAPTURE_DEVICE=" + v600 + "\n", v600.substr(0, 511), ""},
        {"511 kept whole", "PLAYBACK_DEVICE=" + v600.substr(0, 511) + "\n", "", v600.substr(0, 511)},
        {"CR-only file is one line",
         "CAPTURE_DEVICE=Monitor of A\rPLAYBACK_DEVICE=Speakers\r", "Monitor of A\rPLAYBACK_DEVICE=Speakers", ""},
        {"long line: a later piece matches on its own", x1023 + "CAPTURE_DEVICE=piece monitor\n", "piece monitor", ""},
        {"each 1023-character piece is matched on its own",
         "CAPTURE_DEVICE=" + std::string(1008, 'a') + "PLAYBACK_DEVICE=x\n", std::string(511, 'a'), "x"},
        {"an overlong value is cut, its rest ignored", "CAPTURE_DEVICE=" + std::string(1500, 'c') + "\n",
         std::string(511, 'c'), ""},
        {"line of exactly 1023 then LF", "CAPTURE_DEVICE=" + std::string(1008, 'b') + "\nPLAYBACK_DEVICE=p\n",
         std::string(511, 'b'), "p"},
        {"NUL ends the text of a line", std::string("CAPTURE_DEVICE=ab\0cd monitor\n", 29), "ab", ""},
    };
    for (const parse_row &r : rows) {
        SCOPED_TRACE(r.what);
        char capture[CHANNEL_MAP_NAME_MAX], playback[CHANNEL_MAP_NAME_MAX];
        memset(capture, '?', sizeof capture);
        memset(playback, '?', sizeof playback);
        parse_bytes(r.content, capture, playback);
        EXPECT_EQ(std::string(capture), r.capture);
        EXPECT_EQ(std::string(playback), r.playback);
    }
}

// ---- read_channel_map on a real server ----

class ChannelMapTest : public ::testing::Test {
protected:
    static pulse_server *ps;
    std::string dir;
    stderr_capture cap;
    scoped_env env;

    static void SetUpTestSuite()
    {
        ps = audio_context_open_shared();
    }
    static void TearDownTestSuite() { audio_context_close(); }

    void SetUp() override
    {
        ASSERT_NE(ps, nullptr) << "private PulseAudio server or audio context unavailable";
        dir = make_temp_dir("chmap");
        ASSERT_FALSE(dir.empty());
        env.set("BRIDGE_ROUTE_HELPER", "some-helper");
        env.set("BRIDGE_CHANNEL_MAP", dir + "/map");
        // As if start-up had chosen devices: a routed Start must forget them.
        g_lifecycle.capture_selected = 1;
        g_lifecycle.playback_selected = 1;
        ASSERT_TRUE(stderr_capture_begin(&cap));
    }

    void TearDown() override
    {
        stderr_capture_end(&cap);
        env.restore();
        remove_tree(dir);
    }

    // The bridge's own lines of this test so far (the audio library's are left out).
    std::vector<std::string> lines()
    {
        return stderr_capture_own_lines(&cap);
    }

    static std::string id_of(ma_device_type type, const std::string &name)
    {
        ma_device_info *pb = nullptr, *cp = nullptr;
        ma_uint32 npb = 0, ncp = 0;
        if (ma_context_get_devices(&g_lifecycle.context, &pb, &npb, &cp, &ncp) != MA_SUCCESS)
            return "";
        ma_device_info *list = type == ma_device_type_playback ? pb : cp;
        ma_uint32 n = type == ma_device_type_playback ? npb : ncp;
        for (ma_uint32 i = 0; i < n; i++)
            if (name == list[i].name)
                return list[i].id.pulse;
        return "";
    }
};
pulse_server *ChannelMapTest::ps;

struct map_row {
    const char *what;
    const char *content;   // null = no file at the path
    int want;
    std::vector<std::string> want_lines;   // "PATH" stands for the map's path
    const char *want_capture;              // device name selected, or null
    const char *want_playback;
};

TEST_F(ChannelMapTest, ResolvesTheNamedDevicesOrFallsBackWithWarnings)
{
    const map_row rows[] = {
        {"both found by part of the name, any case",
         "CAPTURE_DEVICE=monitor of SYSTEMOUTPUT\nPLAYBACK_DEVICE=speak\n", 0,
         {"routed capture device: Monitor of SystemOutput", "routed playback device: Speakers"},
         "Monitor of SystemOutput", "Speakers"},
        {"capture only: default output", "CAPTURE_DEVICE=Monitor of Speakers\n", 0,
         {"routed capture device: Monitor of Speakers"}, "Monitor of Speakers", nullptr},
        {"capture not found yet", "CAPTURE_DEVICE=Monitor of Nowhere\nPLAYBACK_DEVICE=Speakers\n", 0,
         {"warning: routed capture source \"Monitor of Nowhere\" not found yet", "routed playback device: Speakers"},
         nullptr, "Speakers"},
        {"loopback name passes the check", "CAPTURE_DEVICE=LoopBack tap\n", 0,
         {"warning: routed capture source \"LoopBack tap\" not found yet"}, nullptr, nullptr},
        {"playback not found", "CAPTURE_DEVICE=Monitor of SystemOutput\nPLAYBACK_DEVICE=Headphones\n", 0,
         {"routed capture device: Monitor of SystemOutput",
          "warning: routed playback device \"Headphones\" not found; using the default output"},
         "Monitor of SystemOutput", nullptr},
        {"trailing blank must be in the device name", "CAPTURE_DEVICE=Monitor of Speakers \n", 0,
         {"warning: routed capture source \"Monitor of Speakers \" not found yet"}, nullptr, nullptr},
        {"no file", nullptr, -1, {"error: routing helper did not write PATH; cannot open audio"}, nullptr, nullptr},
        {"no capture line", "PLAYBACK_DEVICE=Speakers\n", -1, {"error: PATH has no CAPTURE_DEVICE line"}, nullptr, nullptr},
        {"last capture line empty", "CAPTURE_DEVICE=Monitor of Speakers\nCAPTURE_DEVICE=\n", -1,
         {"error: PATH has no CAPTURE_DEVICE line"}, nullptr, nullptr},
        {"a microphone is refused even if it exists", "CAPTURE_DEVICE=Speakers\n", -1,
         {"error: routing helper CAPTURE_DEVICE \"Speakers\" is not a system-output monitor; refusing to open audio"},
         nullptr, nullptr},
    };
    std::string path = dir + "/map";
    for (const map_row &r : rows) {
        SCOPED_TRACE(r.what);
        unlink(path.c_str());
        if (r.content)
            write_file(path, r.content);
        g_lifecycle.capture_selected = 1;
        g_lifecycle.playback_selected = 1;
        size_t before = lines().size();

        EXPECT_EQ(read_channel_map(), r.want);

        std::vector<std::string> got = lines();
        got.erase(got.begin(), got.begin() + before);
        std::vector<std::string> want;
        for (std::string l : r.want_lines) {
            size_t at = l.find("PATH");
            if (at != std::string::npos)
                l.replace(at, 4, path);
            want.push_back("[bridge] " + l);
        }
        EXPECT_EQ(got, want);
        EXPECT_EQ(g_lifecycle.capture_selected, r.want_capture ? 1 : 0);
        EXPECT_EQ(g_lifecycle.playback_selected, r.want_playback ? 1 : 0);
        if (r.want_capture) {
            EXPECT_EQ(std::string(g_lifecycle.capture_id.pulse), id_of(ma_device_type_capture, r.want_capture));
        }
        if (r.want_playback) {
            EXPECT_EQ(std::string(g_lifecycle.playback_id.pulse), id_of(ma_device_type_playback, r.want_playback));
        }
    }
}

TEST_F(ChannelMapTest, ConfigurationIsReadAtEachRun)
{
    write_file(dir + "/map", "CAPTURE_DEVICE=Monitor of SystemOutput\n");

    // No helper now: nothing is read, nothing logged, both choices cleared.
    env.unset("BRIDGE_ROUTE_HELPER");
    EXPECT_EQ(read_channel_map(), 0);
    EXPECT_EQ(g_lifecycle.capture_selected, 0);
    EXPECT_EQ(g_lifecycle.playback_selected, 0);
    env.set("BRIDGE_ROUTE_HELPER", "");
    EXPECT_EQ(read_channel_map(), 0);
    EXPECT_TRUE(lines().empty());

    env.set("BRIDGE_ROUTE_HELPER", "some-helper");
    for (bool present : {false, true}) {
        if (present)
            env.set("BRIDGE_CHANNEL_MAP", "");
        else
            env.unset("BRIDGE_CHANNEL_MAP");
        g_lifecycle.capture_selected = 1;
        EXPECT_EQ(read_channel_map(), -1);
        EXPECT_EQ(g_lifecycle.capture_selected, 0);
        EXPECT_EQ(lines().back(), "[bridge] error: BRIDGE_ROUTE_HELPER is set but BRIDGE_CHANNEL_MAP is not");
    }

    // A new path takes effect at the next run.
    write_file(dir + "/other", "CAPTURE_DEVICE=Monitor of Speakers\n");
    env.set("BRIDGE_CHANNEL_MAP", dir + "/other");
    EXPECT_EQ(read_channel_map(), 0);
    EXPECT_EQ(lines().back(), "[bridge] routed capture device: Monitor of Speakers");
    EXPECT_EQ(read_file(dir + "/other"), "CAPTURE_DEVICE=Monitor of Speakers\n") << "the map is never changed";
}

// The helper may create the device during "up": the names are resolved on a
// fresh enumeration, not on what the server had at start-up.
TEST_F(ChannelMapTest, FindsADeviceCreatedAfterStartUp)
{
    // Enumerate once first, as the start-up does.
    ASSERT_EQ(id_of(ma_device_type_capture, "Monitor of LateSink"), "");
    std::string module;
    ASSERT_EQ(pulse_pactl(ps, {"load-module", "module-null-sink", "sink_name=late_sink",
                               "sink_properties=device.description=LateSink"},
                          &module),
              0);
    write_file(dir + "/map", "CAPTURE_DEVICE=Monitor of LateSink\nPLAYBACK_DEVICE=LateSink\n");
    int r = read_channel_map();
    pulse_pactl(ps, {"unload-module", module.substr(0, module.find_first_of("\r\n"))});
    EXPECT_EQ(r, 0);
    EXPECT_EQ(g_lifecycle.capture_selected, 1);
    EXPECT_EQ(std::string(g_lifecycle.capture_id.pulse), "late_sink.monitor");
    EXPECT_EQ(g_lifecycle.playback_selected, 1);
    EXPECT_EQ(std::string(g_lifecycle.playback_id.pulse), "late_sink");
    std::vector<std::string> want = {"[bridge] routed capture device: Monitor of LateSink",
                                     "[bridge] routed playback device: LateSink"};
    EXPECT_EQ(lines(), want);
}

TEST_F(ChannelMapTest, WithoutEnumerationOnlyLoopbackCaptureGoesOn)
{
    write_file(dir + "/map", "CAPTURE_DEVICE=Monitor of SystemOutput\nPLAYBACK_DEVICE=Speakers\n");
    const std::string warning =
        "[bridge] warning: cannot enumerate devices to resolve routing names; audio may use the default endpoints";

    // Monitor capture would open the server's default source without any
    // check of its name: refused.
    g_lifecycle.context_ready = 0;   // the context cannot enumerate
    int r = read_channel_map();
    g_lifecycle.context_ready = 1;
    EXPECT_EQ(r, -1);
    std::vector<std::string> want = {
        warning,
        "[bridge] error: cannot check that the default capture device is a system-output monitor; refusing to open audio"};
    EXPECT_EQ(lines(), want);

    // Loopback capture records an output device: both names are ignored and
    // the Start goes on with the default endpoints.
    g_lifecycle.capture_loopback = 1;
    g_lifecycle.context_ready = 0;
    r = read_channel_map();
    g_lifecycle.context_ready = 1;
    g_lifecycle.capture_loopback = 0;
    EXPECT_EQ(r, 0);
    EXPECT_EQ(g_lifecycle.capture_selected, 0);
    EXPECT_EQ(g_lifecycle.playback_selected, 0);
    want.push_back(warning);
    EXPECT_EQ(lines(), want);

    // The name check still comes first.
    write_file(dir + "/map", "CAPTURE_DEVICE=Speakers\n");
    g_lifecycle.context_ready = 0;
    r = read_channel_map();
    g_lifecycle.context_ready = 1;
    EXPECT_EQ(r, -1);
    EXPECT_EQ(lines().back(),
              "[bridge] error: routing helper CAPTURE_DEVICE \"Speakers\" is not a system-output monitor; refusing to open audio");
}

// A routed name not listed yet falls back to the server's default source:
// fine when that is a monitor, refused when it is a microphone.
TEST_F(ChannelMapTest, NameNotFoundFallsBackOnlyToAMonitor)
{
    std::string module, old_default;
    ASSERT_EQ(pulse_pactl(ps, {"get-default-source"}, &old_default), 0);
    old_default = old_default.substr(0, old_default.find_first_of("\r\n"));
    ASSERT_EQ(pulse_pactl(ps, {"load-module", "module-null-source", "source_name=desk_mic",
                               "description=DeskMicrophone"},
                          &module),
              0);
    module = module.substr(0, module.find_first_of("\r\n"));
    write_file(dir + "/map", "CAPTURE_DEVICE=Monitor of Nowhere\n");

    struct row {
        const char *default_source;
        int want;
        std::vector<std::string> want_lines;
    };
    const row rows[] = {
        {"desk_mic", -1,
         {"[bridge] warning: routed capture source \"Monitor of Nowhere\" not found yet",
          "[bridge] error: the default capture device \"DeskMicrophone\" is not a system-output monitor either; "
          "refusing to capture a microphone"}},
        {"sysout.monitor", 0, {"[bridge] warning: routed capture source \"Monitor of Nowhere\" not found yet"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.default_source);
        ASSERT_EQ(pulse_pactl(ps, {"set-default-source", r.default_source}), 0);
        size_t before = lines().size();
        EXPECT_EQ(read_channel_map(), r.want);
        std::vector<std::string> got = lines();
        got.erase(got.begin(), got.begin() + before);
        EXPECT_EQ(got, r.want_lines);
        EXPECT_EQ(g_lifecycle.capture_selected, 0);
    }
    pulse_pactl(ps, {"set-default-source", old_default});
    pulse_pactl(ps, {"unload-module", module});
}
