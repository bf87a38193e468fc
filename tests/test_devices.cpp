// Device listing and selection: find_device and is_system_output_name as
// pure functions, then list_devices and select_devices in-process against a
// private PulseAudio server with two null sinks ("SystemOutput", "Speakers"),
// a null source standing for a microphone ("Desk Microphone") and a null
// source whose name says loopback in capitals ("LOOPBACK_Capture").
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "bridge/devices.h"
#include "support/audio_context.h"
#include "support/pulse_server.h"
#include "support/stderr_capture.h"
#include "support/test_env.h"

// ---------------------------------------------------------------- pure parts

static ma_device_info info_named(const char *name, int tag)
{
    ma_device_info d;
    // The whole record is zeroed first, so the id bytes beyond custom.i and the name bytes after
    // the copied text are all zero. Copying at most sizeof name - 1 bytes keeps the last byte
    // zero, so the name stays terminated even when the text is too long.
    memset(&d, 0, sizeof d);
    // The tag 100 + position shows which record's identifier find_device copied out. For example,
    // the second record carries 101.
    d.id.custom.i = tag;
    strncpy(d.name, name, sizeof d.name - 1);
    return d;
}

// Each row builds a list, runs find_device, and checks both the returned position and the
// identifier left in out. The rows expect the first record, in list order, whose name contains the
// needle ignoring letter case, or -1 on a miss. For example, {"HDMI", "Monitor of A", "Monitor of
// B"} with "monitor" gives 1 and tag 101, even though record 2 also matches.
TEST(FindDevice, Table)
{
    struct row {
        std::vector<const char *> names;
        const char *needle;
        int index;   // expected result; the id must be that record's (tag 100 + index)
    };
    // The first two rows pass an empty vector with count 0. An empty needle picks record 0 even
    // when that name is empty, while an empty name never matches a non-empty needle.
    const row rows[] = {
        {{}, "", -1},                                            // count 0, empty needle
        {{}, "Speakers", -1},                                    // count 0
        {{"SystemOutput", "Speakers"}, "", 0},                   // empty needle: first record
        {{"", "Speakers"}, "", 0},                               // ... even with an empty name
        {{"SystemOutput", "Speakers"}, "speakers", 1},           // case ignored
        {{"SystemOutput", "Speakers"}, "SPEAKERS", 1},
        {{"Monitor of SystemOutput"}, "mOnItOr Of", 0},          // any position, any case
        {{"Monitor of SystemOutput"}, "output", 0},              // at the very end
        {{"Speakers 2", "Speakers"}, "Speakers", 0},             // first in order beats exact
        {{"HDMI", "Monitor of A", "Monitor of B"}, "monitor", 1},
        {{"", "", "Mic"}, "m", 2},                               // empty names never match
        {{"Speakers"}, "Speakers 2", -1},                        // needle longer than the tail
        {{"Speakers"}, "Speakerz", -1},
        {{"a-b"}, "A-B", 0},                                     // non-letters compare exactly
        {{"a_b"}, "A-B", -1},
    };
    // Each row gets a fresh list and a fresh out, so a row cannot inherit an identifier from the
    // row before it.
    for (const auto &r : rows) {
        std::vector<ma_device_info> list;
        for (size_t i = 0; i < r.names.size(); i++)
            list.push_back(info_named(r.names[i], 100 + (int)i));
        ma_device_id out;
        memset(&out, 0, sizeof out);
        // If find_device writes out on a miss, -7 is lost and the check below fails.
        out.custom.i = -7;   // sentinel: must survive a miss
        SCOPED_TRACE(std::string("needle \"") + r.needle + "\", " + std::to_string(list.size()) + " records");
        int got = find_device(list.data(), (ma_uint32)list.size(), r.needle, &out);
        EXPECT_EQ(got, r.index);
        // On a hit the identifier must be that record's own. For example, index 1 expects tag 101,
        // and a miss expects the sentinel untouched.
        EXPECT_EQ(out.custom.i, r.index < 0 ? -7 : 100 + r.index);
    }
}

// The string part of the identifier is filled to its last byte with non-zero bytes ending in 'y'.
// A copy that stopped at a terminator, or short of the full ma_device_id, leaves zeros in out and
// fails the memcmp.
TEST(FindDevice, CopiesTheWholeIdentifier)
{
    ma_device_info d = info_named("Monitor of SystemOutput", 0);
    memset(d.id.custom.s, 'x', sizeof d.id.custom.s);
    d.id.custom.s[sizeof d.id.custom.s - 1] = 'y';
    ma_device_id out;
    memset(&out, 0, sizeof out);
    ASSERT_EQ(find_device(&d, 1, "monitor", &out), 0);
    EXPECT_EQ(memcmp(&out, &d.id, sizeof out), 0);
}

// Names count as system output when they contain "monitor" or "loopback" in any case and at any
// position. Near misses such as "Monito", "loop back" and "monitr loopbak" count as no, and so
// does the empty name.
TEST(SystemOutputName, Table)
{
    struct row {
        const char *name;
        int yes;
    };
    const row rows[] = {
        {"Monitor of SystemOutput", 1}, {"MONITOR", 1}, {"monitor", 1}, {"alsa_output.monitor", 1},
        {"LOOPBACK_Capture", 1},        {"Loopback", 1}, {"my loopBack cable", 1},
        {"Desk Microphone", 0},         {"", 0},          {"Monito", 0}, {"loop back", 0},
        {"Speakers", 0},                {"monitr loopbak", 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // Only truth is compared, so any non-zero return is accepted as yes.
        EXPECT_EQ(is_system_output_name(r.name) != 0, r.yes != 0);
    }
}

// ----------------------------------------------------- against a real server

static const char *const k_variables[] = {"PLAYBACK_DEVICE", "CAPTURE_DEVICE", "LOOPBACK_DEVICE",
                                          "CAPTURE_LOOPBACK", "BRIDGE_ROUTE_HELPER"};

// These modules are loaded into the private server when the suite opens. Next to the two null
// sinks and their monitors, they give four capture devices: two monitors, a microphone-like
// source, and a source whose name carries the loopback word.
static const std::vector<std::string> k_extra_modules = {
    "module-null-source source_name=deskmic description=\"Desk Microphone\"",
    "module-null-source source_name=loopcap description=LOOPBACK_Capture",
};


// Name of the record of list whose identifier is id, or "" when none.
static std::string name_of_id(const ma_device_info *list, ma_uint32 count, const ma_device_id *id)
{
    // Returns the name of the first record with an equal identifier. The "" result for no match is
    // what the table's checks compare against.
    for (ma_uint32 i = 0; i < count; i++)
        if (ma_device_id_equal(&list[i].id, id))
            return list[i].name;
    return "";
}

// One server and one audio context serve every test in the suite. Each test starts with nothing
// chosen and ends with all five variables unset, so environment values cannot leak from one test
// into the next.
class DeviceSelection : public ::testing::Test {
protected:
    static audio_suite s_suite;

    static void SetUpTestSuite() { audio_suite_open(&s_suite, k_extra_modules); }
    static void TearDownTestSuite() { audio_suite_close(&s_suite); }

    void SetUp() override
    {
        // Without a server every test here is meaningless, so each one stops at once with this
        // message.
        ASSERT_TRUE(s_suite.ok) << "could not start the private PulseAudio server or open an audio context on it";
        clear_choice();
    }
    void TearDown() override
    {
        for (const char *v : k_variables)
            unsetenv(v);
    }

    // The start-up state select_devices runs in: nothing chosen.
    static void clear_choice()
    {
        // These flags are zeroed before each run, so a flag still set by an earlier row cannot
        // pass for this row's choice. A flag the run does not set stays 0, which is what a "" name
        // in the table expects.
        g_lifecycle.playback_selected = 0;
        g_lifecycle.capture_selected = 0;
        g_lifecycle.loopback_selected = 0;
        g_lifecycle.capture_loopback = 0;
    }

    // Sets exactly the given "K=V" device variables and runs select_devices.
    static int run_select(const std::vector<std::string> &env, std::vector<std::string> *lines)
    {
        // The environment is process-wide, so all five variables are cleared first and
        // select_devices sees only this row's.
        for (const char *v : k_variables)
            unsetenv(v);
        for (const auto &kv : env) {
            // Each entry is split at its first '='. "CAPTURE_DEVICE=" therefore sets an empty
            // value rather than leaving the variable unset, which is the case the table's "counts
            // as unset" rows check.
            size_t eq = kv.find('=');
            setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
        }
        clear_choice();
        stderr_capture cap;
        // -100 is neither 0 nor -1, so a failed capture shows as a result mismatch instead of
        // passing silently.
        if (!stderr_capture_begin(&cap))
            return -100;
        int rc = select_devices();
        *lines = stderr_capture_own_lines(&cap);
        stderr_capture_end(&cap);
        return rc;
    }

    // Captures what list_devices writes, so the listing can be compared line for line.
    static std::vector<std::string> list_lines()
    {
        stderr_capture cap;
        if (!stderr_capture_begin(&cap))
            return {};
        list_devices();
        std::vector<std::string> lines = stderr_capture_own_lines(&cap);
        stderr_capture_end(&cap);
        return lines;
    }
};

// Definition of the static suite shared by the fixture's tests.
audio_suite DeviceSelection::s_suite;

static const std::string B = "[bridge] ";
// The listing always ends with this line, even when both lists are empty.
static const std::string k_list_tail = B + "PLAYBACK_DEVICE matches the playback list; LOOPBACK_DEVICE too";

static std::string capture_heading(unsigned n)
{
    return B + "capture devices (" + std::to_string(n) + "):  <-- CAPTURE_DEVICE matches these";
}

// The listing shows playback then capture, each row carrying its index, with '*' before the
// server's default. The capture list holds four entries, in the order the server enumerates them.
TEST_F(DeviceSelection, ListShowsEveryDeviceWithTheDefaultMark)
{
    // As on a desktop: the default source is the microphone.
    ASSERT_EQ(pulse_pactl(s_suite.ps, {"set-default-sink", "speakers"}), 0);
    ASSERT_EQ(pulse_pactl(s_suite.ps, {"set-default-source", "deskmic"}), 0);
    // Positions 1–2 are the playback rows and 5–6 are capture rows [1] and [2]. The second half of
    // the test rewrites exactly those positions.
    std::vector<std::string> expected = {
        B + "playback devices (2):",
        B + "  [0] SystemOutput",
        B + "  [1] * Speakers",
        capture_heading(4),
        B + "  [0] Monitor of SystemOutput",
        B + "  [1] Monitor of Speakers",
        B + "  [2] * Desk Microphone",
        B + "  [3] LOOPBACK_Capture",
        k_list_tail,
    };
    EXPECT_EQ(joined(list_lines()), joined(expected));

    // The mark follows the server's default, not a position in the list.
    ASSERT_EQ(pulse_pactl(s_suite.ps, {"set-default-sink", "sysout"}), 0);
    ASSERT_EQ(pulse_pactl(s_suite.ps, {"set-default-source", "speakers.monitor"}), 0);
    expected[1] = B + "  [0] * SystemOutput";
    expected[2] = B + "  [1] Speakers";
    expected[5] = B + "  [1] * Monitor of Speakers";
    expected[6] = B + "  [2] Desk Microphone";
    EXPECT_EQ(joined(list_lines()), joined(expected));
    // Puts the default sink back to the one this test set at its start.
    pulse_pactl(s_suite.ps, {"set-default-sink", "speakers"});
}

// Each row: the device variables, the result, the exact log lines, and the
// names that the chosen identifiers must belong to ("" = flag stays 0).
struct select_case {
    // Fields as the comment above describes them: rc is the expected return of select_devices, and
    // lines are the exact stderr lines, in order.
    const char *title;
    std::vector<std::string> env;
    int rc;
    std::vector<std::string> lines;
    int capture_loopback;
    const char *playback;
    const char *capture;
    const char *loopback;
};

// Exact texts of the messages; the table compares whole lines, so a changed word fails every row
// that uses it.
static const std::string E_NO_MODE =
    B + "error: no system-audio capture mode selected; refusing to fall back to the default microphone";
static const std::string H_NO_MODE =
    B + "hint: set CAPTURE_LOOPBACK=1 (optionally LOOPBACK_DEVICE=\"<substring>\") or "
        "CAPTURE_DEVICE=\"<substring>\" such as \"Monitor of\"; run with LIST_DEVICES=1 to see device names";
static const std::string E_BOTH =
    B + "error: CAPTURE_LOOPBACK and CAPTURE_DEVICE are both set; select exactly one system-audio capture mode";
static const std::string L_HELPER =
    B + "audio capture source will be chosen by the routing helper on Start (BRIDGE_ROUTE_HELPER set)";
static const std::string H_NOT_FOUND = B + "hint: run with LIST_DEVICES=1 to see the real device names";
static const std::string H_NOT_MONITOR =
    B + "hint: point CAPTURE_DEVICE at a monitor/loopback source, e.g. CAPTURE_DEVICE=\"Monitor of\" "
        "(PulseAudio/PipeWire), or use CAPTURE_LOOPBACK=1; run with LIST_DEVICES=1 to see the real names";
static const std::string N_NOT_MONITOR =
    B + "note: this check follows the device-name convention and is not a hardware-level guarantee";

static std::string e_not_found(const std::string &v)
{
    return B + "error: CAPTURE_DEVICE \"" + v +
           "\" matches no capture device; refusing to fall back to the default microphone";
}
static std::string e_not_monitor(const std::string &v, const std::string &name)
{
    return B + "error: CAPTURE_DEVICE \"" + v + "\" matched \"" + name +
           "\", which is not an identifiable system-output monitor/loopback source; refusing to capture a "
           "microphone";
}

// The table shows several rules. A capture name is found by substring, and must then name a
// monitor or loopback source. For example, "speakers" finds "Monitor of Speakers" and passes,
// while "Desk" finds "Desk Microphone" and is refused with -1. Of the CAPTURE_LOOPBACK values
// tested, only "0" and the empty string leave loopback off; "00", "no" and "false" turn it on.
// When both modes are set, the capture check runs first and its refusal wins.
TEST_F(DeviceSelection, SelectTable)
{
    const select_case rows[] = {
        {"nothing set", {}, -1, {E_NO_MODE, H_NO_MODE}, 0, "", "", ""},
        {"monitor by part of its name, any case",
         {"CAPTURE_DEVICE=monitor of SYSTEMoutput"}, 0,
         {B + "capture device: Monitor of SystemOutput"}, 0, "", "Monitor of SystemOutput", ""},
        {"first monitor in enumeration order", {"CAPTURE_DEVICE=Monitor"}, 0,
         {B + "capture device: Monitor of SystemOutput"}, 0, "", "Monitor of SystemOutput", ""},
        {"text found in a monitor's name without the word", {"CAPTURE_DEVICE=speakers"}, 0,
         {B + "capture device: Monitor of Speakers"}, 0, "", "Monitor of Speakers", ""},
        {"loopback in capitals passes", {"CAPTURE_DEVICE=_capture"}, 0,
         {B + "capture device: LOOPBACK_Capture"}, 0, "", "LOOPBACK_Capture", ""},
        {"a microphone is refused although the text was found", {"CAPTURE_DEVICE=Desk"}, -1,
         {e_not_monitor("Desk", "Desk Microphone"), H_NOT_MONITOR, N_NOT_MONITOR}, 0, "", "", ""},
        {"capture name matching nothing", {"CAPTURE_DEVICE=USB Headset"}, -1,
         {e_not_found("USB Headset"), H_NOT_FOUND}, 0, "", "", ""},
        {"empty CAPTURE_DEVICE counts as unset", {"CAPTURE_DEVICE="}, -1, {E_NO_MODE, H_NO_MODE}, 0, "", "", ""},
        {"CAPTURE_LOOPBACK=0 is monitor capture", {"CAPTURE_LOOPBACK=0"}, -1, {E_NO_MODE, H_NO_MODE}, 0, "", "",
         ""},
        {"CAPTURE_LOOPBACK empty is monitor capture", {"CAPTURE_LOOPBACK="}, -1, {E_NO_MODE, H_NO_MODE}, 0, "",
         "", ""},
        {"CAPTURE_LOOPBACK=0 with a monitor", {"CAPTURE_LOOPBACK=0", "CAPTURE_DEVICE=Monitor of Speakers"}, 0,
         {B + "capture device: Monitor of Speakers"}, 0, "", "Monitor of Speakers", ""},
        {"CAPTURE_LOOPBACK=00", {"CAPTURE_LOOPBACK=00"}, 0, {}, 1, "", "", ""},
        {"CAPTURE_LOOPBACK=no", {"CAPTURE_LOOPBACK=no"}, 0, {}, 1, "", "", ""},
        {"CAPTURE_LOOPBACK=false", {"CAPTURE_LOOPBACK=false"}, 0, {}, 1, "", "", ""},
        {"CAPTURE_LOOPBACK=1", {"CAPTURE_LOOPBACK=1"}, 0, {}, 1, "", "", ""},
        {"both modes, capture name found: its line, then the refusal",
         {"CAPTURE_LOOPBACK=1", "CAPTURE_DEVICE=Monitor of SystemOutput"}, -1,
         {B + "capture device: Monitor of SystemOutput", E_BOTH}, 1, "", "Monitor of SystemOutput", ""},
        {"both modes, capture name a microphone: the capture refusal wins",
         {"CAPTURE_LOOPBACK=1", "CAPTURE_DEVICE=microphone"}, -1,
         {e_not_monitor("microphone", "Desk Microphone"), H_NOT_MONITOR, N_NOT_MONITOR}, 1, "", "", ""},
        {"both modes, capture name not found: the capture refusal wins",
         {"CAPTURE_LOOPBACK=yes", "CAPTURE_DEVICE=nothing"}, -1, {e_not_found("nothing"), H_NOT_FOUND}, 1, "",
         "", ""},
        {"empty CAPTURE_DEVICE with loopback is not both", {"CAPTURE_LOOPBACK=1", "CAPTURE_DEVICE="}, 0, {}, 1,
         "", "", ""},
        {"loopback source chosen", {"CAPTURE_LOOPBACK=1", "LOOPBACK_DEVICE=systemout"}, 0,
         {B + "loopback source: SystemOutput"}, 1, "", "", "SystemOutput"},
        {"loopback source not found: warning, default", {"CAPTURE_LOOPBACK=1", "LOOPBACK_DEVICE=HDMI"}, 0,
         {B + "warning: no playback device matches LOOPBACK_DEVICE \"HDMI\""}, 1, "", "", ""},
        {"LOOPBACK_DEVICE alone is no capture mode", {"LOOPBACK_DEVICE=speakers"}, -1,
         {B + "loopback source: Speakers", E_NO_MODE, H_NO_MODE}, 0, "", "", "Speakers"},
        {"only the routing helper", {"BRIDGE_ROUTE_HELPER=/usr/local/bin/route-helper"}, 0, {L_HELPER}, 0, "",
         "", ""},
        {"empty routing helper counts as unset", {"BRIDGE_ROUTE_HELPER="}, -1, {E_NO_MODE, H_NO_MODE}, 0, "",
         "", ""},
        {"playback device chosen", {"PLAYBACK_DEVICE=SPEAKERS", "CAPTURE_DEVICE=Monitor of SystemOutput"}, 0,
         {B + "playback device: Speakers", B + "capture device: Monitor of SystemOutput"}, 0, "Speakers",
         "Monitor of SystemOutput", ""},
        {"playback device not found: warning, default",
         {"PLAYBACK_DEVICE=HDMI", "CAPTURE_DEVICE=Monitor of SystemOutput"}, 0,
         {B + "warning: no playback device matches \"HDMI\"", B + "capture device: Monitor of SystemOutput"}, 0,
         "", "Monitor of SystemOutput", ""},
        {"empty PLAYBACK_DEVICE counts as unset", {"PLAYBACK_DEVICE=", "CAPTURE_DEVICE=Monitor of Speakers"}, 0,
         {B + "capture device: Monitor of Speakers"}, 0, "", "Monitor of Speakers", ""},
        {"playback, capture and loopback lines in that order",
         {"LOOPBACK_DEVICE=Output", "CAPTURE_DEVICE=of Speakers", "PLAYBACK_DEVICE=system"}, 0,
         {B + "playback device: SystemOutput", B + "capture device: Monitor of Speakers",
          B + "loopback source: SystemOutput"},
         0, "SystemOutput", "Monitor of Speakers", "SystemOutput"},
        {"a refused capture ends before the loopback lookup",
         {"PLAYBACK_DEVICE=Speakers", "CAPTURE_DEVICE=Desk", "LOOPBACK_DEVICE=Speakers"}, -1,
         {B + "playback device: Speakers", e_not_monitor("Desk", "Desk Microphone"), H_NOT_MONITOR,
          N_NOT_MONITOR},
         0, "Speakers", "", ""},
    };

    // Lists are enumerated again for each row, so ids are checked against the server's current
    // records.
    ma_device_info *playback = NULL, *capture = NULL;
    ma_uint32 np = 0, nc = 0;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.title);
        std::vector<std::string> lines;
        EXPECT_EQ(run_select(r.env, &lines), r.rc);
        EXPECT_EQ(joined(lines), joined(r.lines));
        EXPECT_EQ(g_lifecycle.capture_loopback, r.capture_loopback);
        // A "" name in the row means the flag must stay 0; any other name means it must be 1.
        EXPECT_EQ(g_lifecycle.playback_selected, *r.playback ? 1 : 0);
        EXPECT_EQ(g_lifecycle.capture_selected, *r.capture ? 1 : 0);
        EXPECT_EQ(g_lifecycle.loopback_selected, *r.loopback ? 1 : 0);
        ASSERT_EQ(ma_context_get_devices(&g_lifecycle.context, &playback, &np, &capture, &nc), MA_SUCCESS);
        if (*r.playback) {
            EXPECT_EQ(name_of_id(playback, np, &g_lifecycle.playback_id), r.playback);
        }
        if (*r.capture) {
            EXPECT_EQ(name_of_id(capture, nc, &g_lifecycle.capture_id), r.capture);
        }
        // The loopback source is looked up in the playback list, because LOOPBACK_DEVICE names a
        // playback device, as its warning text says.
        if (*r.loopback) {
            EXPECT_EQ(name_of_id(playback, np, &g_lifecycle.loopback_id), r.loopback);
        }
    }
}

// With the sound server gone, enumeration fails for real. A capture device
// name cannot be verified then, so it is refused; the modes that name no
// checked device go on with the default devices.
TEST_F(DeviceSelection, EnumerationFailureNeverOpensAnUnverifiedCaptureDevice)
{
    // With the server killed, enumeration on the open context fails.
    audio_suite_kill_server(&s_suite);
    const std::string W_ENUM_PREFIX = B + "warning: cannot enumerate audio devices (";
    const std::string E_ENUM =
        B + "error: cannot enumerate audio devices to check the capture source; refusing to start";
    struct row {
        const char *title;
        std::vector<std::string> env;
        int rc;
        // The warning's text after "(" carries the failure reason, which varies, so "W" checks
        // only its prefix and "H" checks only that a hint line comes there.
        std::vector<std::string> lines;   // "W" = the enumeration warning, "H" = any hint line
    };
    const row rows[] = {
        {"capture device named", {"CAPTURE_DEVICE=Monitor of SystemOutput"}, -1, {E_ENUM, "H"}},
        {"capture device and loopback", {"CAPTURE_DEVICE=Monitor", "CAPTURE_LOOPBACK=1"}, -1, {E_ENUM, "H"}},
        {"loopback capture", {"CAPTURE_LOOPBACK=1", "LOOPBACK_DEVICE=SystemOutput"}, 0, {"W"}},
        {"routing helper", {"BRIDGE_ROUTE_HELPER=/usr/local/bin/route-helper", "PLAYBACK_DEVICE=Speakers"}, 0,
         {"W", L_HELPER}},
        {"no mode", {}, -1, {"W", E_NO_MODE, H_NO_MODE}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.title);
        std::vector<std::string> lines;
        EXPECT_EQ(run_select(r.env, &lines), r.rc);
        ASSERT_EQ(lines.size(), r.lines.size()) << joined(lines);
        for (size_t i = 0; i < lines.size(); i++) {
            if (r.lines[i] == "W")
                EXPECT_EQ(lines[i].compare(0, W_ENUM_PREFIX.size(), W_ENUM_PREFIX), 0) << lines[i];
            else if (r.lines[i] == "H")
                EXPECT_EQ(lines[i].compare(0, 15, B + "hint: "), 0) << lines[i];
            else
                EXPECT_EQ(lines[i], r.lines[i]);
        }
        // No row chooses any device, even those that return 0. Loopback and the routing helper go
        // on with the default devices.
        EXPECT_EQ(g_lifecycle.playback_selected + g_lifecycle.capture_selected + g_lifecycle.loopback_selected,
                  0);
    }
    // Without a server, the listing is this single line and carries no headings.
    EXPECT_EQ(joined(list_lines()), joined({B + "ma_context_get_devices() failed"}));

    // Later tests in the suite expect the server and its modules back.
    ASSERT_TRUE(audio_suite_restart(&s_suite));
}

// A server without sinks or sources: both headings with 0 and no rows.
TEST_F(DeviceSelection, EmptyListsGiveTheirHeadings)
{
    // In the short module listing, each line starts with the module's index followed by a tab.
    std::string modules;
    ASSERT_EQ(pulse_pactl(s_suite.ps, {"list", "short", "modules"}, &modules), 0);
    // The context is closed while the modules go, and opened again afterwards, so the listing
    // below enumerates the emptied server.
    audio_context_close();
    // Every null sink and source goes; the server is restarted at the end.
    size_t pos = 0;
    while (pos < modules.size()) {
        size_t end = modules.find('\n', pos);
        // The last line may lack a '\n'. In that case it runs to the end, and pos jumps to the end
        // so the loop stops.
        std::string line = modules.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? modules.size() : end + 1;
        if (line.find("module-null-") != std::string::npos) {
            // The text before the first tab is the module index that unload-module takes.
            ASSERT_EQ(pulse_pactl(s_suite.ps, {"unload-module", line.substr(0, line.find('\t'))}), 0) << line;
        }
    }
    ASSERT_TRUE(audio_context_open());
    // Both headings still appear, with their count of 0, followed by the usual tail line.
    EXPECT_EQ(joined(list_lines()), joined({B + "playback devices (0):", capture_heading(0), k_list_tail}));

    std::vector<std::string> lines;
    // With no capture devices, any capture name is reported as matching nothing.
    EXPECT_EQ(run_select({"CAPTURE_DEVICE=Monitor"}, &lines), -1);
    EXPECT_EQ(joined(lines), joined({e_not_found("Monitor"), H_NOT_FOUND}));

    ASSERT_TRUE(audio_suite_restart(&s_suite));
}
