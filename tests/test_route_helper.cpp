// The project's routing helper, scripts/route_helper, run as the bridge runs
// it ("up SINK" / "down SINK") against a private PulseAudio server standing
// for a desktop: one output, "Built-in Audio", the default, with a stream
// already playing on it. "up" must put SINK between the programs and that
// output and write a channel map that the bridge's own resolution turns into
// SINK's monitor and Built-in Audio (or the output the user named in
// PLAYBACK_DEVICE); "down" must put everything back. A failed "up" must say
// why in one line and leave the server as it found it.
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bridge/channel_map.h"
#include "bridge/devices.h"
#include "support/audio_context.h"
#include "support/child_process.h"
#include "support/net_client.h"
#include "support/pulse_server.h"
#include "support/pulse_streams.h"
#include "support/scoped_env.h"
#include "support/test_env.h"

static const std::string k_helper = std::string(BRIDGE_SOURCE_DIR) + "/scripts/route_helper";
static const char SINK[] = "bridge_sink";
static const char BUILTIN[] = "builtin";
static const char BUILTIN_DESC[] = "Built-in Audio";

// What a run of the helper leaves on the server, for comparing before and
// after: the default output, every sink and the sink of every stream.
struct server_state {
    std::string default_sink;
    std::vector<std::string> sinks;
    std::vector<std::string> streams;
    bool operator==(const server_state &o) const
    {
        return default_sink == o.default_sink && sinks == o.sinks && streams == o.streams;
    }
};

static std::ostream &operator<<(std::ostream &os, const server_state &s)
{
    os << "default " << s.default_sink << ", sinks";
    for (const auto &n : s.sinks)
        os << " " << n;
    os << ", streams on";
    for (const auto &n : s.streams)
        os << " " << (n.empty() ? "?" : n);
    return os;
}

static std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos)
            nl = text.size();
        lines.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return lines;
}

static server_state state_of(const pulse_server *ps)
{
    server_state s;
    std::string out;
    if (pulse_pactl(ps, {"get-default-sink"}, &out) == 0 && !out.empty())
        s.default_sink = split_lines(out)[0];
    // A row of the short listing is "index, name, driver, ...".
    if (pulse_pactl(ps, {"list", "short", "sinks"}, &out) == 0)
        for (const auto &line : split_lines(out)) {
            size_t tab = line.find('\t');
            s.sinks.push_back(line.substr(tab + 1, line.find('\t', tab + 1) - tab - 1));
        }
    pulse_stream_devices(ps, "sink-inputs", &s.streams);
    std::sort(s.sinks.begin(), s.sinks.end());
    std::sort(s.streams.begin(), s.streams.end());
    return s;
}

struct helper_run {
    int status = -1;
    std::vector<std::string> lines;   // everything it printed (it prints on standard error only)
};

// The real pactl, for the stand-in to forward to.
static std::string real_pactl()
{
    std::string out;
    run_command({"sh", "-c", "command -v pactl"}, &out);
    return out.empty() ? "" : split_lines(out)[0];
}

class RouteHelper : public ::testing::Test {
protected:
    pulse_server ps;
    child_process held, follower;   // the programs playing
    child_process more[3];          // more of them, for the tests that need many
    std::string dir;   // the test's own files: the channel map, stand-ins
    std::string map;

    void SetUp() override { start_desktop(); }
    void TearDown() override { stop_desktop(); }

    // A fresh server with two programs playing on the default output: one
    // whose stream follows the default, and one that the user moved there by
    // hand while another output was the default (pactl move-sink-input), so
    // that the server keeps it there whatever the default.
    void start_desktop()
    {
        ASSERT_TRUE(pulse_start(&ps, {std::string("module-null-sink sink_name=") + BUILTIN +
                                      " rate=48000 sink_properties='device.description=\"" + BUILTIN_DESC + "\"'"}))
            << "could not start a private PulseAudio server";
        dir = make_temp_dir("route_helper");
        map = dir + "/channel.map";
        ASSERT_TRUE(child_start(&held, {"pacat", "/dev/zero"}, pulse_env(&ps)));
        ASSERT_TRUE(wait_until([&] { return pulse_streams_on(&ps, "sink-inputs", "speakers") == 1; }, 10000))
            << "the stream that stands for a program playing never started";
        std::string inputs;
        ASSERT_EQ(pulse_pactl(&ps, {"list", "short", "sink-inputs"}, &inputs), 0);
        ASSERT_EQ(pulse_pactl(&ps, {"move-sink-input", inputs.substr(0, inputs.find('\t')), BUILTIN}), 0);
        ASSERT_EQ(pulse_pactl(&ps, {"set-default-sink", BUILTIN}), 0);
        ASSERT_TRUE(child_start(&follower, {"pacat", "/dev/zero"}, pulse_env(&ps)));
        ASSERT_TRUE(wait_until([&] { return pulse_streams_on(&ps, "sink-inputs", BUILTIN) == 2; }, 10000));
    }

    // For each row of a table but the first, a desktop as it was.
    void fresh_desktop_after(bool *first)
    {
        if (!*first) {
            stop_desktop();
            start_desktop();
        }
        *first = false;
    }

    void stop_desktop()
    {
        for (child_process &c : more)
            child_stop(&c);
        child_stop(&follower);
        child_stop(&held);
        pulse_stop(&ps);
        remove_tree(dir);
    }

    // Runs the helper as the bridge does, with the server's environment,
    // BRIDGE_CHANNEL_MAP and extra ("K=V"); PLAYBACK_DEVICE only from extra.
    helper_run run(const std::string &verb, const std::string &sink, const std::vector<std::string> &extra = {})
    {
        std::vector<std::string> env = pulse_env(&ps);
        env.push_back("BRIDGE_CHANNEL_MAP=" + map);
        env.push_back("PLAYBACK_DEVICE=");
        env.insert(env.end(), extra.begin(), extra.end());
        helper_run r;
        std::string out;
        r.status = run_command({k_helper, verb, sink}, &out, env);
        r.lines = split_lines(out);
        return r;
    }

    // A pactl earlier on PATH that does what fault says to the calls whose
    // arguments begin with <call> (several: <call>|<call>...; "*" stands for
    // any text): "fail:<call>" fails them, "hang:<call>" never answers,
    // "slow:<call>" answers after 2 s, "flip:<call>" answers the first one
    // truly and every later one with "speakers" (the user's choice of
    // default output, made meanwhile). Every other call goes to the real
    // pactl.
    std::string pactl_stand_in_path(const std::string &fault)
    {
        std::string bin = dir + "/stand-in", pattern;
        mkdir(bin.c_str(), 0755);
        for (size_t at = 5; at <= fault.size(); at++) {
            char c = at < fault.size() ? fault[at] : '|';
            if (c == '|')
                pattern += "*";
            pattern += c == ' ' ? "\\ " : std::string(1, c);
        }
        pattern.pop_back();
        write_file(bin + "/pactl",
                   "#!/bin/sh\n"
                   "case \"$*\" in\n" +
                   pattern + ")\n"
                   "    case " + fault.substr(0, 4) + " in\n"
                   "    hang) exec sleep 60 ;;\n"
                   "    slow) sleep 2 ;;\n"
                   "    flip) [ ! -e \"$0.seen\" ] || { echo speakers; exit 0; }; : >\"$0.seen\" ;;\n"
                   "    *) echo 'Failure: refused by the test' >&2; exit 1 ;;\n"
                   "    esac ;;\n"
                   "esac\n"
                   "exec '" + real_pactl() + "' \"$@\"\n",
                   0755);
        return "PATH=" + bin + ":" + getenv("PATH");
    }

    // PATH with every program of the current one but pactl.
    std::string path_without_pactl()
    {
        std::string bin = dir + "/no-pactl";
        mkdir(bin.c_str(), 0755);
        std::string path = getenv("PATH");
        size_t at = 0;
        while (at <= path.size()) {
            size_t colon = path.find(':', at);
            if (colon == std::string::npos)
                colon = path.size();
            std::string d = path.substr(at, colon - at);
            at = colon + 1;
            DIR *dp = d.empty() ? nullptr : opendir(d.c_str());
            if (dp == nullptr)
                continue;
            while (dirent *e = readdir(dp))
                if (strcmp(e->d_name, "pactl") != 0 && e->d_name[0] != '.')
                    symlink((d + "/" + e->d_name).c_str(), (bin + "/" + e->d_name).c_str());
            closedir(dp);
        }
        return "PATH=" + bin;
    }

    // The bridge's own reading of the map, on a fresh enumeration of the
    // server's devices, must open the source capture and the sink playback.
    void expect_bridge_opens(const std::string &capture, const std::string &playback)
    {
        scoped_env env;
        env.set("BRIDGE_ROUTE_HELPER", k_helper);
        env.set("BRIDGE_CHANNEL_MAP", map);
        // Undone with the rest: a server started later must not inherit this
        // one's runtime directory.
        env.apply(pulse_env(&ps));
        ASSERT_TRUE(audio_context_open());
        int rc = read_channel_map();
        EXPECT_EQ(rc, 0) << read_file(map);
        EXPECT_TRUE(g_lifecycle.capture_selected);
        EXPECT_STREQ(g_lifecycle.capture_id.pulse, capture.c_str()) << read_file(map);
        EXPECT_TRUE(g_lifecycle.playback_selected);
        EXPECT_STREQ(g_lifecycle.playback_id.pulse, playback.c_str()) << read_file(map);
        audio_context_close();
    }

    bool sink_is(const char *name)
    {
        std::vector<std::string> sinks = state_of(&ps).sinks;
        return std::find(sinks.begin(), sinks.end(), name) != sinks.end();
    }
};

// The whole round trip, and what the bridge makes of the map it writes.
TEST_F(RouteHelper, UpRoutesTheDesktopThroughTheSinkAndDownPutsItBack)
{
    server_state before = state_of(&ps);

    helper_run up = run("up", SINK);
    ASSERT_EQ(up.status, 0) << joined(up.lines);
    server_state routed = state_of(&ps);
    EXPECT_EQ(routed.default_sink, SINK);
    EXPECT_TRUE(sink_is(SINK));
    EXPECT_EQ(routed.streams, (std::vector<std::string>{SINK, SINK})) << "the streams already playing were not moved";

    // A program that starts now plays on the default output: SINK.
    child_process late;
    ASSERT_TRUE(child_start(&late, {"pacat", "/dev/zero"}, pulse_env(&ps)));
    EXPECT_TRUE(wait_until([&] { return pulse_streams_on(&ps, "sink-inputs", SINK) == 3; }, 10000))
        << state_of(&ps);

    // The bridge captures SINK's monitor and plays on the real output.
    ASSERT_NO_FATAL_FAILURE(expect_bridge_opens(std::string(SINK) + ".monitor", BUILTIN));
    EXPECT_NE(read_file(map).find(std::string("PLAYBACK_DEVICE=") + BUILTIN_DESC + "\n"), std::string::npos);

    helper_run down = run("down", SINK);
    EXPECT_EQ(down.status, 0) << joined(down.lines);
    server_state after = state_of(&ps);
    EXPECT_EQ(after.default_sink, before.default_sink);
    EXPECT_EQ(after.sinks, before.sinks);
    EXPECT_EQ(after.streams, (std::vector<std::string>{BUILTIN, BUILTIN, BUILTIN}))
        << "the streams on " << SINK << " did not go back to the real output";
    child_stop(&late);

    // Nothing left to undo: quiet success, nothing touched.
    after = state_of(&ps);
    helper_run again = run("down", SINK);
    EXPECT_EQ(again.status, 0) << joined(again.lines);
    EXPECT_TRUE(again.lines.empty()) << joined(again.lines);
    EXPECT_EQ(state_of(&ps), after);
}

// A bridge killed while routed never ran "down": the next "up" must not take
// its own sink for the output to remember, and the next "down" must still
// restore the real output.
TEST_F(RouteHelper, UpOverALeftoverSinkKeepsTheRealOutput)
{
    server_state before = state_of(&ps);
    ASSERT_EQ(run("up", SINK).status, 0);
    helper_run second = run("up", SINK);
    ASSERT_EQ(second.status, 0) << joined(second.lines);
    EXPECT_EQ(state_of(&ps).default_sink, SINK);
    EXPECT_NE(read_file(map).find(std::string("PLAYBACK_DEVICE=") + BUILTIN_DESC + "\n"), std::string::npos)
        << read_file(map);
    ASSERT_EQ(run("down", SINK).status, 0);
    EXPECT_EQ(state_of(&ps), before);
}

// The output the bridge plays to: the one the user named in PLAYBACK_DEVICE
// (the helper runs with the bridge's environment), written into the map as
// given, else the old default. Only the default output and its streams move.
TEST_F(RouteHelper, TheBridgePlaysToTheUsersPlaybackDeviceElseTheOldDefault)
{
    // Quotes, blanks, $ and a backslash that awk -v or a shell would read as
    // an escape: the description's own text, written verbatim.
    const std::string odd_desc = "Desk \"A\" $HOME \\t it's";
    std::string odd_arg;
    for (char c : odd_desc)
        odd_arg += std::string(strchr("\"'\\", c) != nullptr ? "\\" : "") + c;
    struct row {
        const char *name;
        const char *playback;    // PLAYBACK_DEVICE, nullptr for unset
        const char *plays_on;    // the sink the bridge opens
        std::string written;     // the PLAYBACK_DEVICE line's value
        bool ambiguous_default;  // the default output cannot be told apart by its description
    };
    const row rows[] = {
        {"unset", nullptr, BUILTIN, BUILTIN_DESC, false},
        {"empty", "", BUILTIN, BUILTIN_DESC, false},
        {"another output, in other letter case", "usb HEADSET", "headset", "usb HEADSET", false},
        {"quotes, blanks, $ and backslashes", "\"A\" $HOME \\t it's", "odd", "\"A\" $HOME \\t it's", false},
        {"another output, the default not nameable", "USB Headset", "headset", "USB Headset", true},
    };
    bool first = true;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_NO_FATAL_FAILURE(fresh_desktop_after(&first));
        ASSERT_EQ(pulse_pactl(&ps, {"load-module", "module-null-sink", "sink_name=headset",
                                    "sink_properties='device.description=\"USB Headset\"'"}),
                  0);
        ASSERT_EQ(pulse_pactl(&ps, {"load-module", "module-null-sink", "sink_name=odd",
                                    "sink_properties='device.description=\"" + odd_arg + "\"'"}),
                  0);
        std::string default_sink = BUILTIN;
        if (r.ambiguous_default) {
            // "Output" is in "SystemOutput", which the bridge lists first.
            ASSERT_EQ(pulse_pactl(&ps, {"load-module", "module-null-sink", "sink_name=out",
                                        "sink_properties=device.description=Output"}),
                      0);
            ASSERT_EQ(pulse_pactl(&ps, {"set-default-sink", "out"}), 0);
            default_sink = "out";
        }
        server_state before = state_of(&ps);
        std::vector<std::string> env;
        if (r.playback != nullptr)
            env.push_back(std::string("PLAYBACK_DEVICE=") + r.playback);

        helper_run up = run("up", SINK, env);
        ASSERT_EQ(up.status, 0) << joined(up.lines);
        EXPECT_EQ(up.lines, std::vector<std::string>{"route_helper: programs now play into \"Denoising bridge input (" +
                                                     std::string(SINK) + ")\"; the bridge plays to \"" + r.written +
                                                     "\""});
        EXPECT_EQ(read_file(map), "CAPTURE_DEVICE=Monitor of Denoising bridge input (" + std::string(SINK) +
                                      ")\nPLAYBACK_DEVICE=" + r.written + "\n");
        ASSERT_NO_FATAL_FAILURE(expect_bridge_opens(std::string(SINK) + ".monitor", r.plays_on));
        EXPECT_EQ(state_of(&ps).default_sink, SINK);

        helper_run down = run("down", SINK);
        EXPECT_EQ(down.status, 0) << joined(down.lines);
        EXPECT_EQ(state_of(&ps), before);
        EXPECT_EQ(before.default_sink, default_sink);
    }
}

// The default output changed while routed. "down" sends the streams on SINK
// to the remembered output, else to the default by then; a default the user
// chose meanwhile stays the default, with the streams that follow it. (Both
// streams follow the default while routed: the server counts a stream moved
// onto the default output as following it.)
TEST_F(RouteHelper, DownKeepsADefaultChosenMeanwhileAndCopesWithTheRememberedOutputGone)
{
    struct row {
        const char *name;
        bool user_picks_speakers;   // else the default is still SINK at "down"
        bool builtin_gone;          // the remembered output goes away while routed
    };
    const row rows[] = {
        {"another default chosen meanwhile", true, false},
        {"the remembered output gone, another default chosen", true, true},
        {"the remembered output gone, the default still the sink", false, true},
    };
    bool first = true;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_NO_FATAL_FAILURE(fresh_desktop_after(&first));
        ASSERT_EQ(run("up", SINK).status, 0);
        if (r.builtin_gone) {
            std::string modules;
            ASSERT_EQ(pulse_pactl(&ps, {"list", "short", "modules"}, &modules), 0);
            for (const auto &line : split_lines(modules)) {
                if (line.find(std::string("sink_name=") + BUILTIN + " ") != std::string::npos) {
                    ASSERT_EQ(pulse_pactl(&ps, {"unload-module", line.substr(0, line.find('\t'))}), 0);
                }
            }
            ASSERT_FALSE(sink_is(BUILTIN));
        }
        if (r.user_picks_speakers) {
            ASSERT_EQ(pulse_pactl(&ps, {"set-default-sink", "speakers"}), 0);
            ASSERT_TRUE(wait_until([&] { return pulse_streams_on(&ps, "sink-inputs", "speakers") == 2; }, 10000))
                << "the streams did not follow the default: " << state_of(&ps);
        }

        helper_run down = run("down", SINK);
        EXPECT_EQ(down.status, 0) << joined(down.lines);
        server_state after = state_of(&ps);
        EXPECT_FALSE(sink_is(SINK));
        EXPECT_NE(after.default_sink, SINK);
        if (r.user_picks_speakers) {
            EXPECT_EQ(after.default_sink, "speakers");
        }
        EXPECT_EQ(after.streams, (std::vector<std::string>{after.default_sink, after.default_sink})) << after;
    }
}

// Every refusal and every failing step: exit non-zero, one line that says
// why, and the server as the helper found it. The bridge then runs "down",
// which must find nothing to undo.
TEST_F(RouteHelper, FailedUpSaysWhyInOneLineAndLeavesTheServerAsItWas)
{
    struct row {
        const char *name;
        const char *sink;
        // A stand-in pactl ("fail:", "hang:" or "flip:" and the call),
        // "playback:<PLAYBACK_DEVICE>", or one of the cases below.
        const char *fault;
        const char *says;    // a part of the error line
    };
    const row rows[] = {
        {"pactl missing", SINK, "no-pactl", "pactl not found"},
        {"listing the sinks fails", SINK, "fail:list sinks", "refused by the test"},
        {"reading the default fails", SINK, "fail:get-default-sink", "refused by the test"},
        {"creating the sink fails", SINK, "fail:load-module", "cannot create the sink"},
        {"listing the sources fails", SINK, "fail:list sources", "refused by the test"},
        {"setting the default fails", SINK, "fail:set-default-sink", "cannot make bridge_sink the default"},
        {"moving a stream fails", SINK, "fail:move-sink-input", "cannot move a stream"},
        {"moving a stream hangs", SINK, "hang:move-sink-input", "did not answer"},
        {"the map cannot be written", SINK, "map-unwritable", "cannot write the channel map"},
        // After the map is written: it must go too.
        {"the default changes while routing", SINK, "flip:get-default-sink", "changed to speakers while routing"},
        {"a line break in PLAYBACK_DEVICE", SINK, "playback:Speakers\nCAPTURE_DEVICE=Monitor of Speakers",
         "PLAYBACK_DEVICE has a line break"},
        {"PLAYBACK_DEVICE matches no output", SINK, "playback:USB Headset", "holds PLAYBACK_DEVICE \"USB Headset\""},
        {"PLAYBACK_DEVICE names the bridge's own sink", SINK, "playback:denoising BRIDGE",
         "whose monitor the bridge captures"},
        {"no map named", SINK, "map-unset", "BRIDGE_CHANNEL_MAP is not set"},
        {"the sink name taken", SINK, "taken", "is taken"},
        {"the default output named only by an earlier one's name", SINK, "ambiguous", "cannot be told apart from sysout"},
        {"empty sink name", "", "", "sink name is empty"},
        {"blank in the sink name", "a b", "", "may hold only"},
        {"module argument in the sink name", "x sink_properties=y", "", "may hold only"},
        {"quote in the sink name", "x'y", "", "may hold only"},
    };
    bool first = true;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_NO_FATAL_FAILURE(fresh_desktop_after(&first));
        std::vector<std::string> env;
        std::string fault = r.fault;
        if (fault == "no-pactl") {
            env.push_back(path_without_pactl());
        } else if (fault.rfind("fail:", 0) == 0 || fault.rfind("hang:", 0) == 0 || fault.rfind("flip:", 0) == 0) {
            env.push_back(pactl_stand_in_path(fault));
        } else if (fault.rfind("playback:", 0) == 0) {
            env.push_back("PLAYBACK_DEVICE=" + fault.substr(9));
        } else if (fault == "map-unwritable") {
            env.push_back("BRIDGE_CHANNEL_MAP=" + dir + "/missing-dir/channel.map");
        } else if (fault == "map-unset") {
            env.push_back("BRIDGE_CHANNEL_MAP=");
        } else if (fault == "taken") {
            ASSERT_EQ(pulse_pactl(&ps, {"load-module", "module-null-sink", std::string("sink_name=") + SINK}), 0);
        } else if (fault == "ambiguous") {
            // "Output" is in "SystemOutput", which the bridge lists first.
            ASSERT_EQ(pulse_pactl(&ps, {"load-module", "module-null-sink", "sink_name=out",
                                        "sink_properties=device.description=Output"}),
                      0);
            ASSERT_EQ(pulse_pactl(&ps, {"set-default-sink", "out"}), 0);
        }
        server_state before = state_of(&ps);

        long long t0 = now_ms();
        helper_run up = run("up", r.sink, env);
        EXPECT_LT(now_ms() - t0, 10000) << "the helper must end well within the bridge's 15 s wait";
        EXPECT_NE(up.status, 0);
        ASSERT_EQ(up.lines.size(), 1u) << joined(up.lines);
        EXPECT_EQ(up.lines[0].rfind("route_helper: error: ", 0), 0u) << up.lines[0];
        EXPECT_NE(up.lines[0].find(r.says), std::string::npos) << up.lines[0];
        EXPECT_EQ(state_of(&ps), before);
        EXPECT_FALSE(file_exists(map)) << read_file(map);

        if (*r.fault != '\0') {
            helper_run down = run("down", r.sink);
            EXPECT_EQ(down.status, 0) << joined(down.lines);
            EXPECT_EQ(state_of(&ps), before) << "\"down\" touched what \"up\" refused";
        }
    }
}

// A signal to the helper (a Ctrl-C in the terminal of a bridge started by
// hand, a kill): an "up" interrupted half-way undoes what it did, although
// the step under way succeeds; the map too, once written.
TEST_F(RouteHelper, InterruptedUpUndoesWhatItDid)
{
    struct row {
        const char *name;
        const char *slow;   // the pactl call under way when the signal comes (stand-in)
        bool map_written;   // else the sink has become the default
    };
    const row rows[] = {
        {"moving a stream", "slow:move-sink-input", false},
        {"checking the default at the end", "slow:get-default-sink", true},
    };
    bool first = true;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_NO_FATAL_FAILURE(fresh_desktop_after(&first));
        server_state before = state_of(&ps);
        std::vector<std::string> env = pulse_env(&ps);
        env.insert(env.end(), {"BRIDGE_CHANNEL_MAP=" + map, "-PLAYBACK_DEVICE", pactl_stand_in_path(r.slow)});
        child_process helper;
        ASSERT_TRUE(child_start(&helper, {k_helper, "up", SINK}, env));
        if (r.map_written)
            ASSERT_TRUE(wait_until([&] { return file_exists(map); }, 10000)) << child_output(&helper);
        else
            ASSERT_TRUE(wait_until([&] { return state_of(&ps).default_sink == SINK; }, 10000)) << child_output(&helper);
        child_signal(&helper, SIGINT);
        int status = child_wait_exit(&helper, 10000);
        EXPECT_NE(status, 0);
        EXPECT_NE(status, -1) << "the helper did not end";
        std::vector<std::string> lines = child_lines(&helper);
        EXPECT_EQ(lines, std::vector<std::string>{"route_helper: error: interrupted"});
        EXPECT_EQ(state_of(&ps), before);
        EXPECT_FALSE(file_exists(map));
        child_stop(&helper);
    }
}

// A run must end within the bridge's 15 s wait whatever the server does,
// also when each of the many changes it makes or undoes hangs: here four
// streams held on the output by hand, to be moved one by one.
TEST_F(RouteHelper, RunsEndWithinTheBridgesWaitWhenTheServerHangs)
{
    struct row {
        const char *name;
        const char *verb;
        const char *hang;      // the pactl calls that hang (stand-in)
        bool map_unwritable;   // the "up" fails at its end and undoes all
    };
    const row rows[] = {
        {"down", "down", "hang:set-default-sink|move-sink-input|unload-module", false},
        {"the undo of a failed up", "up", "hang:move-sink-input * builtin|set-default-sink builtin|unload-module",
         true},
    };
    bool first = true;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_NO_FATAL_FAILURE(fresh_desktop_after(&first));
        // The follower goes along to speakers and is held on builtin too.
        ASSERT_EQ(pulse_pactl(&ps, {"set-default-sink", "speakers"}), 0);
        for (child_process &c : more)
            ASSERT_TRUE(child_start(&c, {"pacat", "/dev/zero"}, pulse_env(&ps)));
        ASSERT_TRUE(wait_until([&] { return pulse_streams_on(&ps, "sink-inputs", "speakers") == 4; }, 10000));
        std::string inputs;
        ASSERT_EQ(pulse_pactl(&ps, {"list", "short", "sink-inputs"}, &inputs), 0);
        for (const auto &line : split_lines(inputs))
            ASSERT_EQ(pulse_pactl(&ps, {"move-sink-input", line.substr(0, line.find('\t')), BUILTIN}), 0);
        ASSERT_EQ(pulse_pactl(&ps, {"set-default-sink", BUILTIN}), 0);
        ASSERT_EQ(pulse_streams_on(&ps, "sink-inputs", BUILTIN), 5);

        std::vector<std::string> env = {pactl_stand_in_path(r.hang)};
        if (r.map_unwritable)
            env.push_back("BRIDGE_CHANNEL_MAP=" + dir + "/missing-dir/channel.map");
        else
            ASSERT_EQ(run("up", SINK).status, 0);
        long long t0 = now_ms();
        helper_run run_ = run(r.verb, SINK, env);
        EXPECT_LT(now_ms() - t0, 14000) << "the bridge stops waiting after 15 s";
        EXPECT_NE(run_.status, 0);
        EXPECT_EQ(run_.lines.size(), 1u) << joined(run_.lines);
    }
}

// The real bridge with the helper: a Start routes the desktop through the
// sink, captures its monitor and plays on the real output; a Stop puts the
// desktop back as it was.
TEST_F(RouteHelper, TheBridgeRoutesAtStartAndRestoresAtStop)
{
    server_state before = state_of(&ps);
    write_file(dir + "/xdg-open", "#!/bin/sh\nexit 0\n", 0755);
    int port = free_port();
    std::vector<std::string> env = pulse_env(&ps);
    env.insert(env.end(), {"PATH=" + dir + ":" + getenv("PATH"), "PORT=" + std::to_string(port),
                           "WEBUI_PORT=" + std::to_string(free_port()), "BRIDGE_ROUTE_HELPER=" + k_helper,
                           "BRIDGE_CHANNEL_MAP=" + map});
    child_process bridge;
    ASSERT_TRUE(bridge_start(&bridge, env));
    ASSERT_GE(child_wait_line(&bridge, k_ready_line, 30000), 0) << child_output(&bridge);

    std::string reply = http_simple(port, "POST", "/control/start", "", 30000);
    ASSERT_EQ(http_body(reply), "{\"ok\":true,\"audio\":true}") << child_output(&bridge);
    server_state routed = state_of(&ps);
    EXPECT_EQ(routed.default_sink, SINK);
    // The two programs on the sink, the bridge's own output on the real one.
    EXPECT_EQ(routed.streams, (std::vector<std::string>{SINK, SINK, BUILTIN})) << routed;
    std::vector<std::string> captures;
    pulse_stream_devices(&ps, "source-outputs", &captures);
    EXPECT_EQ(captures, std::vector<std::string>{std::string(SINK) + ".monitor"});

    reply = http_simple(port, "POST", "/control/stop", "", 30000);
    EXPECT_EQ(http_body(reply), "{\"ok\":true,\"audio\":false}") << child_output(&bridge);
    EXPECT_EQ(state_of(&ps), before) << child_output(&bridge);
    child_stop(&bridge);
}
