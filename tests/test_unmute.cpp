// The capture-stream un-mute against a private PulseAudio server: real
// capture streams opened the way the bridge opens them (properties in the
// environment, then ma_device_init of g_captureDevice on a monitor), muted
// for real with pactl or by module-stream-restore, then un-muted through
// libpulse; the outcome is read from the log and from the server.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/activate.h"
#include "bridge/devices.h"
#include "bridge/unmute.h"
#include "support/audio_context.h"
#include "support/pulse_server.h"
#include "support/pulse_streams.h"
#include "support/scoped_env.h"
#include "support/stderr_capture.h"
#include "support/test_env.h"

// The three lines the un-mute can write to stderr; each test expects exactly one of them, or none
// at all, from one run.
static const char NOTE[] =
    "[bridge] note: could not confirm the capture stream is un-muted; if capture is silent, check its "
    "volume/mute control";
static const char ALREADY[] = "[bridge] capture stream already un-muted";
static const char UNMUTED[] = "[bridge] capture stream un-muted (mute=0 set on source output)";

// The variables that set_stream_properties fills, in the order the expected values of
// UnmuteProperties list them; SetUp unsets all four so that each test starts from none set.
static const char *const PROPS[] = {"PULSE_PROP_application.name", "PULSE_PROP_application.process.id",
                                    "PULSE_PROP_media.role", "PULSE_PROP_mute"};

// ---- the search rules of pa_unmute_find_cb, on records built here ----

struct fake_output {
    // One fake source-output record. A null string leaves that property out of the proplist, which
    // is not the same as giving it an empty value.
    uint32_t index;
    const char *name;   // application.name, null = absent
    const char *role;   // media.role
    const char *mark;   // "mute" property
    int mute;
};

// One search case: the records in list order, the role, tag and pass-2 switch, and the expected
// match. want_muted is -1 when nothing is found.
struct find_row {
    const char *what;
    std::vector<fake_output> list;
    const char *role;
    const char *tag;
    int accept_unnamed;
    uint32_t want_index;
    int want_tag_matched;
    int want_muted;
};

// Feeds each record to pa_unmute_find_cb the way a libpulse source-output listing would, then
// sends the closing call, and returns what the callback gathered in the match.
static unmute_match run_find(const std::vector<fake_output> &list, const char *role, const char *tag,
                             int accept_unnamed)
{
    // The search looks for the application name sonquell. It starts with no index, no tag match
    // and muted -1, which is exactly what the rows that find nothing expect back.
    unmute_match m = {"sonquell", role, tag, accept_unnamed, PA_INVALID_INDEX, 0, -1};
    for (const fake_output &o : list) {
        pa_source_output_info info;
        memset(&info, 0, sizeof info);
        info.index = o.index;
        info.mute = o.mute;
        // A fresh proplist for each record, freed once its three calls are done; the result read
        // back holds only numbers.
        info.proplist = pa_proplist_new();
        if (o.name)
            pa_proplist_sets(info.proplist, "application.name", o.name);
        if (o.role)
            pa_proplist_sets(info.proplist, "media.role", o.role);
        if (o.mark)
            pa_proplist_sets(info.proplist, "mute", o.mark);
        // eol 0: a real entry, as libpulse delivers one per source output.
        pa_unmute_find_cb(nullptr, &info, 0, &m);
        // The end-of-list call, and an error call, carry nothing to take.
        pa_unmute_find_cb(nullptr, &info, 1, &m);
        pa_unmute_find_cb(nullptr, &info, -1, &m);
        pa_proplist_free(info.proplist);
    }
    // The final end-of-list call carries a null info, so the callback must not touch info when eol
    // is set.
    pa_unmute_find_cb(nullptr, nullptr, 0, &m);
    return m;
}

TEST(UnmuteFind, SearchRules)
{
    // The index returned when no record qualifies.
    const uint32_t NONE = PA_INVALID_INDEX;
    // Example trace for "the tagged one replaces the candidate": record 4 (mark "0", unmuted)
    // becomes the candidate; record 7 carries mark "1", which equals tag "1", so it replaces 4.
    // The result is index 7, tag_matched 1, muted 1. In "of several tagged", the later tagged
    // record 7 wins, and the untagged record 9 after it does not displace it.
    const find_row rows[] = {
        {"empty list", {}, "r", "1", 0, NONE, 0, -1},
        {"first candidate in list order", {{4, "sonquell", "r", nullptr, 1}, {7, "sonquell", "r", nullptr, 0}},
         "r", "1", 0, 4, 0, 1},
        {"the tagged one replaces the candidate", {{4, "sonquell", "r", "0", 0}, {7, "sonquell", "r", "1", 1}},
         "r", "1", 0, 7, 1, 1},
        {"of several tagged, the last", {{4, "sonquell", "r", "1", 0}, {7, "sonquell", "r", "1", 1}, {9, "sonquell", "r", nullptr, 0}},
         "r", "1", 0, 7, 1, 1},
        {"no tag asked: first", {{4, "sonquell", "r", "1", 0}, {7, "sonquell", "r", "1", 1}}, "r", nullptr, 0, 4, 0, 0},
        {"other application ignored", {{2, "parecord", "r", "1", 0}, {5, "sonquell", "r", nullptr, 1}}, "r", "1", 0, 5, 0, 1},
        {"name compared exactly", {{2, "Sonquell", "r", "1", 0}, {3, "sonquell ", "r", "1", 0}}, "r", "1", 0, NONE, 0, -1},
        {"role must match", {{2, "sonquell", "other", "1", 0}, {3, "sonquell", nullptr, "1", 0}}, "r", "1", 0, NONE, 0, -1},
        {"no role asked: any role or none", {{2, "sonquell", nullptr, nullptr, 1}, {3, "sonquell", "x", nullptr, 0}},
         nullptr, nullptr, 0, 2, 0, 1},
        {"unnamed refused in pass 1", {{2, nullptr, "r", "1", 0}}, "r", "1", 0, NONE, 0, -1},
        {"unnamed taken in pass 2, first in order", {{2, nullptr, nullptr, nullptr, 1}, {3, nullptr, "r", "1", 0}},
         "r", "1", 1, 2, 0, 1},
        {"unnamed never counts as tagged", {{2, nullptr, "r", "1", 0}, {3, "sonquell", "r", "1", 1}}, "r", "1", 1, 3, 1, 1},
    };
    // Each row runs on its own; SCOPED_TRACE names the failing row.
    for (const find_row &r : rows) {
        SCOPED_TRACE(r.what);
        unmute_match m = run_find(r.list, r.role, r.tag, r.accept_unnamed);
        EXPECT_EQ(m.index, r.want_index);
        EXPECT_EQ(m.tag_matched, r.want_tag_matched);
        EXPECT_EQ(m.muted, r.want_muted);
    }
}

// set_stream_properties fills each variable only where it is unset, and an empty value counts as
// set.
TEST(UnmuteProperties, SetOnlyWhereAbsent)
{
    scoped_env env;
    // The value set_stream_properties gives both process.id and media.role when they are absent.
    std::string tag = "sonquell-" + std::to_string((long)getpid());
    struct row {
        const char *what;
        std::vector<std::string> before;   // "K=V" or "-K"
        std::vector<std::string> want;     // values of PROPS after
    };
    const row rows[] = {
        {"none set", {"-PULSE_PROP_application.name", "-PULSE_PROP_application.process.id", "-PULSE_PROP_media.role",
                      "-PULSE_PROP_mute"},
         {"sonquell", tag, tag, "1"}},
        {"the user's values kept, even empty",
         {"PULSE_PROP_application.name=mine", "-PULSE_PROP_application.process.id", "PULSE_PROP_media.role=",
          "PULSE_PROP_mute=0"},
         {"mine", tag, "", "0"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        env.apply(r.before);
        // Calling it a second time must change nothing, so a repeat call does not overwrite the
        // values the first call chose.
        set_stream_properties();
        set_stream_properties();
        // want is indexed in PROPS order.
        for (size_t i = 0; i < 4; i++) {
            const char *v = getenv(PROPS[i]);
            ASSERT_NE(v, nullptr) << PROPS[i];
            EXPECT_EQ(std::string(v), r.want[i]) << PROPS[i];
        }
    }
}

// ---- on the real server ----

// The source output carrying test.stream=<id>; index none when absent.
static source_output find_output(const pulse_server *ps, const std::string &id)
{
    // Streams are found by the test.stream property rather than by index, because indexes are
    // assigned by the server.
    return pulse_find_source_output(ps, "test.stream", id);
}

static void noop_callback(ma_device *, void *, const void *, ma_uint32) {}

// Opens a capture stream on the capture device named exactly name, the way
// the bridge configures its capture device (not started).
static bool open_capture(ma_device *dev, const std::string &name)
{
    ma_device_info *pb = nullptr, *cp = nullptr;
    ma_uint32 npb = 0, ncp = 0;
    if (ma_context_get_devices(&g_lifecycle.context, &pb, &npb, &cp, &ncp) != MA_SUCCESS)
        return false;
    for (ma_uint32 i = 0; i < ncp; i++) {
        if (name != cp[i].name)
            continue;
        ma_device_config cfg = ma_device_config_init(ma_device_type_capture);
        cfg.sampleRate = 16000;
        cfg.capture.format = ma_format_s16;
        cfg.capture.channels = 1;
        // pDeviceID points into the device list returned just above; ma_device_init is called
        // before anything else runs on the context.
        cfg.capture.pDeviceID = &cp[i].id;
        cfg.dataCallback = noop_callback;
        return ma_device_init(&g_lifecycle.context, &cfg, dev) == MA_SUCCESS;
    }
    return false;
}

// Every test shares one private server for the whole suite. Each test runs with the properties
// unset and stderr captured, and TearDown releases devices, modules, the capture and the
// environment in that order.
class UnmuteTest : public ::testing::Test {
protected:
    static pulse_server *ps;
    stderr_capture cap;
    scoped_env env;
    // Streams from open_other_stream, owned here and deleted in TearDown after uninit.
    std::vector<ma_device *> extra;
    // Module ids from load_module, unloaded in TearDown.
    std::vector<std::string> modules;

    static void SetUpTestSuite()
    {
        ps = audio_context_open_shared();
    }
    static void TearDownTestSuite() { audio_context_close(); }

    void SetUp() override
    {
        // A missing server stops every test of the suite here, rather than inside the bridge code.
        ASSERT_NE(ps, nullptr) << "private PulseAudio server or audio context unavailable";
        for (const char *p : PROPS)
            env.unset(p);
        // A leftover index from the outer environment would change which stream the un-mute picks.
        env.unset("PULSE_SOURCE_OUTPUT_INDEX");
        ASSERT_TRUE(stderr_capture_begin(&cap));
    }

    void TearDown() override
    {
        // g_captureDevice is the global the bridge opens; it is uninitialised first so that its
        // stream is gone before the modules are unloaded.
        ma_device_uninit(&g_captureDevice);
        for (ma_device *d : extra) {
            ma_device_uninit(d);
            delete d;
        }
        for (const auto &m : modules)
            pulse_pactl(ps, {"unload-module", m});
        stderr_capture_end(&cap);
        env.restore();
    }

    // The bridge's way: properties, then the capture device on the monitor.
    // stream_id lands in the source output's properties to find it again.
    void open_bridge_stream(const std::string &stream_id, const std::string &device = "Monitor of SystemOutput")
    {
        // libpulse copies PULSE_PROP_ variables into the new stream's proplist, so this id
        // identifies the stream on the server.
        env.set("PULSE_PROP_test.stream", stream_id);
        // The properties must be in the environment before the device is opened, since they are
        // read at stream creation.
        set_stream_properties();
        ASSERT_TRUE(open_capture(&g_captureDevice, device));
        ASSERT_NE(find_output(ps, stream_id).index, PA_INVALID_INDEX);
    }

    // Another capture stream with the properties given ("K=V" / "-K").
    void open_other_stream(const std::string &stream_id, const std::vector<std::string> &props)
    {
        scoped_env local;
        local.apply(props);
        local.set("PULSE_PROP_test.stream", stream_id);
        // The device is owned by extra only once it opens; on failure it is deleted here and FAIL
        // returns from this function.
        ma_device *d = new ma_device;
        if (!open_capture(d, "Monitor of SystemOutput")) {
            delete d;
            FAIL() << "could not open stream " << stream_id;
        }
        extra.push_back(d);
    }

    std::string load_module(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {"load-module"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out;
        EXPECT_EQ(pulse_pactl(ps, argv, &out), 0) << out;
        // pactl load-module prints the module id on its first line; only that part is kept for the
        // unload.
        std::string id = out.substr(0, out.find_first_of("\r\n"));
        modules.push_back(id);
        return id;
    }

    void set_mute(uint32_t index, bool mute)
    {
        ASSERT_EQ(pulse_pactl(ps, {"set-source-output-mute", std::to_string(index), mute ? "1" : "0"}), 0);
    }

    bool muted(const std::string &stream_id) { return find_output(ps, stream_id).mute; }

    // The bridge's own lines so far (the audio library's are left out).
    std::vector<std::string> lines()
    {
        return stderr_capture_own_lines(&cap);
    }

    // Runs the un-mute and returns the lines it wrote.
    std::vector<std::string> run_unmute()
    {
        // The capture accumulates every line since SetUp, so only the lines added by this one call
        // are returned.
        size_t before = lines().size();
        unmute_capture_stream();
        std::vector<std::string> got = lines();
        got.erase(got.begin(), got.begin() + before);
        return got;
    }
};
// Storage for the suite-wide server pointer set in SetUpTestSuite.
pulse_server *UnmuteTest::ps;

TEST_F(UnmuteTest, PropertiesReachTheSourceOutputAndAnUnmutedStreamIsLeftAlone)
{
    open_bridge_stream("bridge");
    source_output so = find_output(ps, "bridge");
    std::string tag = "sonquell-" + std::to_string((long)getpid());
    EXPECT_EQ(so.props["application.name"], "sonquell");
    EXPECT_EQ(so.props["application.process.id"], tag);
    EXPECT_EQ(so.props["media.role"], tag);
    EXPECT_EQ(so.props["mute"], "1");
    // The stream must start unmuted; otherwise ALREADY could not be told apart from a failed
    // check.
    ASSERT_FALSE(so.mute);

    EXPECT_EQ(run_unmute(), std::vector<std::string>{ALREADY});
    EXPECT_FALSE(muted("bridge"));
}

// The stream carries the application name, but the server has it muted: it
// must be un-muted, not reported as already un-muted.
TEST_F(UnmuteTest, MutedStreamIsUnmuted)
{
    open_bridge_stream("bridge");
    set_mute(find_output(ps, "bridge").index, true);
    ASSERT_TRUE(muted("bridge"));

    EXPECT_EQ(run_unmute(), std::vector<std::string>{UNMUTED});
    EXPECT_FALSE(muted("bridge"));

    // A second run finds it un-muted and leaves it.
    EXPECT_EQ(run_unmute(), std::vector<std::string>{ALREADY});
}

// Search pass 1 prefers the stream carrying the tag over an earlier stream of
// the same application and role; without a tag the first one is taken.
TEST_F(UnmuteTest, TagDecidesBetweenStreamsOfTheApplication)
{
    // Two streams share the application and role, and only the bridge's carries mute=1; the tag
    // read at un-mute time decides which one is taken.
    struct row {
        const char *what;
        const char *tag_at_unmute;   // PULSE_PROP_mute when the un-mute runs; null = unset
        const char *want_unmuted;
        const char *want_still_muted;
    };
    const row rows[] = {
        {"tag given: the tagged second stream", "1", "tagged", "untagged"},
        {"tag empty: the first stream", "", "untagged", "tagged"},
        {"tag unset: the first stream", nullptr, "untagged", "tagged"},
    };
    std::string role = "sonquell-tagtest";
    // Set before both opens, so both streams carry this role, and set_stream_properties keeps it.
    env.set("PULSE_PROP_media.role", role);
    // Opened first so that it gets the lower index; its mute property is left absent.
    open_other_stream("untagged", {"PULSE_PROP_application.name=sonquell", "-PULSE_PROP_mute"});
    open_bridge_stream("tagged");
    source_output first = find_output(ps, "untagged"), second = find_output(ps, "tagged");
    ASSERT_LT(first.index, second.index) << "the untagged stream must come first in the list";
    EXPECT_EQ(first.props["media.role"], role);
    EXPECT_EQ(first.props.count("mute"), 0u);
    EXPECT_EQ(second.props["mute"], "1");

    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // Both streams are muted again for each row, because the previous row un-muted one of
        // them.
        set_mute(first.index, true);
        set_mute(second.index, true);
        // An empty tag behaves like an unset one: the first stream in list order is taken.
        if (r.tag_at_unmute)
            env.set("PULSE_PROP_mute", r.tag_at_unmute);
        else
            env.unset("PULSE_PROP_mute");
        EXPECT_EQ(run_unmute(), std::vector<std::string>{UNMUTED});
        EXPECT_FALSE(muted(r.want_unmuted));
        EXPECT_TRUE(muted(r.want_still_muted));
    }
}

// With no stream of the application at all, search pass 2 takes the first
// source output that has no application name.
TEST_F(UnmuteTest, SecondPassTakesTheFirstUnnamedStream)
{
    // The bridge stream then carries another application name, so the search finds no stream named
    // sonquell and falls to pass 2.
    env.set("PULSE_PROP_application.name", "someone-else");
    open_bridge_stream("bridge");
    // Loopback source outputs have no application.name, which is checked below; they appear on the
    // server asynchronously.
    load_module({"module-loopback", "source=sysout.monitor", "sink=speakers", "source_output_properties=test.stream=loop1"});
    load_module({"module-loopback", "source=sysout.monitor", "sink=speakers", "source_output_properties=test.stream=loop2"});
    source_output l1, l2;
    // Polls for up to 200 × 10 ms, about 2 s, for both loopback streams to appear.
    for (int i = 0; i < 200 && (l1.index == PA_INVALID_INDEX || l2.index == PA_INVALID_INDEX); i++) {
        usleep(10000);
        l1 = find_output(ps, "loop1");
        l2 = find_output(ps, "loop2");
    }
    ASSERT_NE(l1.index, PA_INVALID_INDEX);
    ASSERT_NE(l2.index, PA_INVALID_INDEX);
    ASSERT_EQ(l1.props.count("application.name"), 0u);
    ASSERT_LT(l1.index, l2.index);
    // All three are muted, so only the stream the search takes can end up un-muted.
    for (uint32_t i : {l1.index, l2.index, find_output(ps, "bridge").index})
        set_mute(i, true);

    EXPECT_EQ(run_unmute(), std::vector<std::string>{UNMUTED});
    EXPECT_FALSE(muted("loop1"));
    EXPECT_TRUE(muted("loop2"));
    EXPECT_TRUE(muted("bridge")) << "another application's stream must not be touched";
}

// PULSE_SOURCE_OUTPUT_INDEX is used only when the role finds nothing and the
// index names a stream of the application; anything else leaves the search to
// decide, which here (a role that matches nothing) ends in the note.
TEST_F(UnmuteTest, GivenIndexIsUsedOnlyWhenConfirmed)
{
    open_bridge_stream("bridge");
    open_other_stream("other", {"PULSE_PROP_application.name=someone-else"});
    uint32_t ours = find_output(ps, "bridge").index;
    uint32_t theirs = find_output(ps, "other").index;
    // The role query and the search find nothing from here on.
    env.set("PULSE_PROP_media.role", "a-role-no-stream-has");
    struct row {
        std::string index;
        const char *want;
    };
    // Only the first row names a stream of the application. The others are empty, 4294967295
    // (which is PA_INVALID_INDEX), negative, followed by trailing text, blank, beyond 32 bits,
    // another application's stream, or an index no stream has; each of these ends in NOTE.
    const row rows[] = {
        {std::to_string(ours), UNMUTED},
        {"", NOTE},
        {"4294967295", NOTE},
        {"-1", NOTE},
        {std::to_string(ours) + "abc", NOTE},
        {"   ", NOTE},
        {"99999999999999999999", NOTE},
        {std::to_string(theirs), NOTE},
        {"4294967294", NOTE},
    };
    for (const row &r : rows) {
        SCOPED_TRACE("PULSE_SOURCE_OUTPUT_INDEX=\"" + r.index + "\"");
        set_mute(ours, true);
        set_mute(theirs, true);
        env.set("PULSE_SOURCE_OUTPUT_INDEX", r.index);
        EXPECT_EQ(run_unmute(), std::vector<std::string>{r.want});
        // The bridge stream is un-muted only in the row that expects UNMUTED.
        EXPECT_EQ(muted("bridge"), r.want != UNMUTED);
        EXPECT_TRUE(muted("other"));
    }
}

TEST_F(UnmuteTest, GivenIndexIsIgnoredWhenTheRoleFindsTheStream)
{
    open_other_stream("same-app-other-role",
                      {"PULSE_PROP_application.name=sonquell", "PULSE_PROP_media.role=another-role"});
    open_bridge_stream("bridge");
    uint32_t other = find_output(ps, "same-app-other-role").index;
    set_mute(other, true);
    set_mute(find_output(ps, "bridge").index, true);
    // The index names a sonquell stream with another role; because the role search already finds
    // the bridge stream, this index is never used.
    env.set("PULSE_SOURCE_OUTPUT_INDEX", std::to_string(other));

    EXPECT_EQ(run_unmute(), std::vector<std::string>{UNMUTED});
    EXPECT_FALSE(muted("bridge"));
    EXPECT_TRUE(muted("same-app-other-role"));
}

TEST_F(UnmuteTest, RoleAbsentOrEmptyGivesTheNote)
{
    open_bridge_stream("bridge");
    set_mute(find_output(ps, "bridge").index, true);
    // An empty role and an unset role must both end in the note without touching any stream.
    for (bool present : {true, false}) {
        SCOPED_TRACE(present ? "empty" : "unset");
        if (present)
            env.set("PULSE_PROP_media.role", "");
        else
            env.unset("PULSE_PROP_media.role");
        EXPECT_EQ(run_unmute(), std::vector<std::string>{NOTE});
        EXPECT_TRUE(muted("bridge"));
    }
}

// Only a device named "Monitor ..." is looked for; any other capture device
// gives no line and no change.
TEST_F(UnmuteTest, NonMonitorDeviceGivesNoLine)
{
    // g_captureDevice has not been opened yet in this test.
    EXPECT_TRUE(run_unmute().empty()) << "capture device not initialised";

    load_module({"module-null-source", "source_name=mic", "description=Microphone"});
    // The description contains "monitor" but does not start with "Monitor", so this device is
    // refused just like the microphone.
    load_module({"module-null-source", "source_name=tap", "description=studio_monitor_tap"});
    for (const char *device : {"Microphone", "studio_monitor_tap"}) {
        SCOPED_TRACE(device);
        // The device name doubles as the stream id.
        open_bridge_stream(device, device);
        set_mute(find_output(ps, device).index, true);
        EXPECT_TRUE(run_unmute().empty());
        EXPECT_TRUE(muted(device));
        // Closed so that the next row opens g_captureDevice afresh.
        ma_device_uninit(&g_captureDevice);
    }
}

TEST_F(UnmuteTest, NoServerGivesTheNote)
{
    open_bridge_stream("bridge");
    set_mute(find_output(ps, "bridge").index, true);
    std::string nowhere = make_temp_dir("nopulse");
    // A socket path inside an empty directory, so libpulse cannot connect to any server.
    env.set("PULSE_SERVER", "unix:" + nowhere + "/native");
    std::vector<std::string> got = run_unmute();
    // The index is looked up through ps directly, which ignores PULSE_SERVER; even a confirmed
    // index must not help without a connection.
    env.set("PULSE_SOURCE_OUTPUT_INDEX", std::to_string(find_output(ps, "bridge").index));
    std::vector<std::string> got_with_index = run_unmute();
    // Removed before the assertions, so a failure does not leave the directory behind.
    remove_tree(nowhere);
    EXPECT_EQ(got, std::vector<std::string>{NOTE});
    EXPECT_EQ(got_with_index, std::vector<std::string>{NOTE});
    EXPECT_TRUE(muted("bridge"));
}

// module-stream-restore remembers that a stream of this identity was muted
// and mutes it again when the bridge opens it next time: the un-mute must
// see that and clear it.
TEST(UnmuteRestore, StreamMutedAgainByTheServerIsUnmuted)
{
    pulse_server own;
    // A separate server of its own with module-stream-restore, which the shared server is not
    // started with.
    ASSERT_TRUE(pulse_start(&own, {"module-stream-restore"}));
    scoped_env env;
    env.apply(pulse_env(&own));
    for (const char *p : PROPS)
        env.unset(p);
    env.unset("PULSE_SOURCE_OUTPUT_INDEX");
    env.set("PULSE_PROP_test.stream", "bridge");
    // A context of its own, bound to this server through the environment applied above.
    bool opened = audio_context_open();
    stderr_capture cap;
    bool captured = opened && stderr_capture_begin(&cap);

    // muted_after starts true so that a step that never runs fails the final EXPECT_FALSE.
    bool first_open = false, reopened = false, muted_at_open = false, muted_after = true;
    std::string text;
    if (captured) {
        set_stream_properties();
        first_open = open_capture(&g_captureDevice, "Monitor of SystemOutput");
        if (first_open) {
            // Muted, then closed: module-stream-restore records the mute for this stream identity,
            // and the reopen below brings it back muted.
            pulse_pactl(&own, {"set-source-output-mute", std::to_string(find_output(&own, "bridge").index), "1"});
            ma_device_uninit(&g_captureDevice);
            reopened = open_capture(&g_captureDevice, "Monitor of SystemOutput");
        }
        if (reopened) {
            muted_at_open = find_output(&own, "bridge").mute;
            unmute_capture_stream();
            muted_after = find_output(&own, "bridge").mute;
            ma_device_uninit(&g_captureDevice);
        }
        text = stderr_capture_end(&cap);
    }
    // Cleanup happens before any assertion, because an ASSERT failure returns early and would
    // otherwise leave the server and environment in place.
    audio_context_close();
    env.restore();
    pulse_stop(&own);

    ASSERT_TRUE(opened);
    ASSERT_TRUE(first_open);
    ASSERT_TRUE(reopened);
    ASSERT_TRUE(muted_at_open) << "module-stream-restore did not mute the stream again";
    EXPECT_FALSE(muted_after);
    // The full UNMUTED line must appear, and ALREADY must not, which shows the un-mute read the
    // server's restored mute state.
    EXPECT_NE(text.find(std::string(UNMUTED) + "\n"), std::string::npos) << text;
    EXPECT_EQ(text.find(ALREADY), std::string::npos) << text;
}
