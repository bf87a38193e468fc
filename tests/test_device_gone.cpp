// A device that goes away under a running bridge, on a private PulseAudio
// made like a desktop: three outputs ("SystemOutput", "Speakers", "USB
// Headset"), idle outputs suspended after a second as module-suspend-on-idle
// does on a desktop, and a program playing loud noise. The headset is
// unplugged (its module unloaded) while audio runs: audio must stop by itself
// with one warning naming the device, as a stop request would stop it, and
// the next Start must work. Nothing else may stop it: not a minute of
// silence, not the whole machine frozen for a few seconds (as in a suspend),
// not a control request that comes at the same moment.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "support/bridge_process.h"
#include "support/child_process.h"
#include "support/net_client.h"
#include "support/proc_probe.h"
#include "support/pulse_server.h"
#include "support/pulse_streams.h"
#include "support/route_stub.h"
#include "support/test_env.h"
#include "support/ws_stream.h"

namespace {

const std::string k_helper = std::string(BRIDGE_SOURCE_DIR) + "/scripts/route_helper";
const char k_stopped[] = "[bridge] audio stopped; all audio changes reversed";
const char k_stall[] = "stopped moving sound (unplugged or removed, or the sound server went away); stopping audio";
const std::string k_start_ok = "{\"ok\":true,\"audio\":true}";
// The bridge's streams are 16 kHz mono; the programs' are 48 kHz stereo.
const char k_bridge_spec[] = "s16le 1ch 16000Hz";
// Louder than this on an output is the noise heard; silence is -200.
const double k_heard_db = -30;
// How long after the device went away the stop may take: the watch's 1.5 s,
// with room for a loaded machine.
const int k_stop_within_ms = 8000;

std::string headset_module_args()
{
    return "module-null-sink sink_name=headset rate=48000 sink_properties='device.description=\"USB Headset\"'";
}

std::string first_field(const std::string &line) { return line.substr(0, line.find('\t')); }

// The index of the module whose arguments contain text; "" when none.
std::string module_with(const pulse_server *ps, const std::string &text)
{
    std::string out;
    pulse_pactl(ps, {"list", "short", "modules"}, &out);
    size_t at = out.find(text);
    if (at == std::string::npos)
        return "";
    size_t start = out.rfind('\n', at);
    return first_field(out.substr(start == std::string::npos ? 0 : start + 1));
}

std::string default_sink(const pulse_server *ps)
{
    std::string out;
    if (pulse_pactl(ps, {"get-default-sink"}, &out) != 0)
        return "";
    return out.substr(0, out.find('\n'));
}

// The devices the bridge's own streams are on (its capture stream's source,
// its playback stream's sink).
std::vector<std::string> bridge_streams(const pulse_server *ps, const char *kind)
{
    std::vector<std::string> on;
    for (const stream_row &r : pulse_streams(ps, kind))
        if (r.spec == k_bridge_spec)
            on.push_back(r.device);
    return on;
}

std::vector<std::string> program_streams(const pulse_server *ps)
{
    std::vector<std::string> on;
    for (const stream_row &r : pulse_streams(ps, "sink-inputs"))
        if (r.spec != k_bridge_spec)
            on.push_back(r.device);
    return on;
}

// How a row runs the bridge, where the program plays, and what goes away.
struct gone_case {
    const char *name;
    std::vector<std::string> env;     // the bridge's device choice
    const char *program_on;           // where the program plays ("" = the default output)
    const char *warning;              // the device the warning names
    bool routed;
};

class DeviceGone : public ::testing::Test {
protected:
    pulse_server ps;
    bridge_process bridge;
    child_process program;
    std::string dir;

    void SetUp() override { dir = make_temp_dir("device_gone"); }
    void TearDown() override
    {
        bridge_process_stop(&bridge);
        child_stop(&program);
        pulse_stop(&ps);
        remove_tree(dir);
    }

    // A fresh desktop: the headset is the default output.
    void start_desktop()
    {
        child_stop(&program);
        pulse_stop(&ps);
        ASSERT_TRUE(pulse_start(&ps, {headset_module_args(), "module-suspend-on-idle timeout=1"}))
            << "could not start a private PulseAudio server";
        ASSERT_EQ(pulse_pactl(&ps, {"set-default-sink", "headset"}), 0);
    }

    void start_program(const std::string &sink)
    {
        ASSERT_TRUE(child_start(&program, pulse_noise_player(sink), pulse_env(&ps)));
        ASSERT_TRUE(wait_until([&] { return program_streams(&ps).size() == 1; }, 10000))
            << "the program never started playing";
    }

    void start_bridge(const std::vector<std::string> &env)
    {
        bridge_options o;
        o.pulse = &ps;
        o.env = env;
        ASSERT_TRUE(bridge_process_start(&bridge, o)) << bridge.failure;
    }

    std::string control(const std::string &what) { return bridge_control(&bridge, what); }

    void unplug_headset()
    {
        std::string module = module_with(&ps, "sink_name=headset");
        ASSERT_FALSE(module.empty());
        ASSERT_EQ(pulse_pactl(&ps, {"unload-module", module}), 0);
    }

    void plug_headset_in()
    {
        std::string out;
        ASSERT_EQ(pulse_pactl(&ps, {"load-module", "module-null-sink", "sink_name=headset", "rate=48000",
                                    "sink_properties='device.description=\"USB Headset\"'"}, &out), 0) << out;
    }

    // Waits for the stop that the watch makes, then checks it was one stop,
    // with one warning naming the device, and that nothing of the bridge's
    // is left open on the server.
    void expect_stopped_by_itself(size_t from, const std::string &warning)
    {
        bool stopped = child_wait_line(&bridge.child, k_stopped, k_stop_within_ms, from) >= 0;
        ASSERT_TRUE(stopped) << "audio still runs after the device went away\n"
                             << child_output(&bridge.child, from);
        std::string log = child_output(&bridge.child, from);
        EXPECT_EQ(count_of(log, k_stall), 1) << log;
        EXPECT_EQ(count_of(log, "[bridge] warning: " + warning + " " + k_stall), 1) << log;
        EXPECT_EQ(count_of(log, k_stopped), 1) << log;
        EXPECT_LT(log.find(k_stall), log.find(k_stopped)) << log;
        EXPECT_EQ(http_body(control("state")), "{\"audio\":false}");
        EXPECT_TRUE(bridge_streams(&ps, "sink-inputs").empty());
        EXPECT_TRUE(bridge_streams(&ps, "source-outputs").empty());
    }
};

}  // namespace

// The headset goes away: with the routing of run.sh (the real helper), with
// a chosen PLAYBACK_DEVICE, and as the captured output of a chosen
// CAPTURE_DEVICE.
TEST_F(DeviceGone, AnUnpluggedDeviceStopsAudioWithOneWarningAndTheNextStartWorks)
{
    const gone_case cases[] = {
        {"routed: the output the bridge plays to is unplugged",
         {"-CAPTURE_DEVICE", "BRIDGE_ROUTE_HELPER=" + k_helper, "BRIDGE_CHANNEL_MAP=" + std::string("MAP")}, "",
         "the playback device \"USB Headset\"", true},
        {"PLAYBACK_DEVICE: the chosen output is unplugged",
         {"CAPTURE_DEVICE=Monitor of SystemOutput", "PLAYBACK_DEVICE=USB Headset"}, "sysout",
         "the playback device \"USB Headset\"", false},
        {"CAPTURE_DEVICE: the output it captures is unplugged",
         {"CAPTURE_DEVICE=Monitor of USB Headset", "PLAYBACK_DEVICE=Speakers"}, "headset",
         "the capture device \"Monitor of USB Headset\"", false},
    };
    for (const gone_case &c : cases) {
        SCOPED_TRACE(c.name);
        start_desktop();
        ASSERT_FALSE(HasFatalFailure());
        std::vector<std::string> env = c.env;
        for (std::string &e : env)
            if (e == "BRIDGE_CHANNEL_MAP=MAP")
                e = "BRIDGE_CHANNEL_MAP=" + dir + "/channel.map";
        start_program(c.program_on);
        ASSERT_FALSE(HasFatalFailure());
        start_bridge(env);
        ASSERT_FALSE(HasFatalFailure());
        ws_stream client;
        ASSERT_TRUE(ws_stream_open(&client, bridge.port));
        std::string r = control("start");
        ASSERT_EQ(http_body(r), k_start_ok) << r << child_output(&bridge.child);
        if (c.routed) {
            ASSERT_EQ(default_sink(&ps), "bridge_sink");
        }
        ASSERT_TRUE(ws_stream_wait_frames(&client, 10, 10000)) << "no sound before the device went away";

        size_t from = child_lines(&bridge.child).size();
        unplug_headset();
        ASSERT_FALSE(HasFatalFailure());
        expect_stopped_by_itself(from, c.warning);
        // The client is still connected, the API still answers.
        EXPECT_FALSE(client.ended.load()) << client.end_reason;
        EXPECT_EQ(http_body(control("stop")), "{\"ok\":true,\"audio\":false,\"noop\":true}");

        std::string out = default_sink(&ps);
        if (c.routed) {
            // "down" ran: the sink is gone, a remaining output is the default
            // with the program's stream on it, and the program is heard there
            // at once.
            EXPECT_NE(child_output(&bridge.child, from).find("route_helper: removed bridge_sink"), std::string::npos)
                << child_output(&bridge.child, from);
            EXPECT_TRUE(out == "speakers" || out == "sysout") << out;
            EXPECT_EQ(program_streams(&ps), std::vector<std::string>{out});
            EXPECT_GT(pulse_sink_level_db(&ps, out), k_heard_db) << "the desktop is not heard on " << out;
        } else {
            // The chosen device is the one the bridge opens: plugged in again,
            // with the program playing there if it played on the headset.
            plug_headset_in();
            ASSERT_FALSE(HasFatalFailure());
            if (std::string(c.program_on) == "headset") {
                child_stop(&program);
                start_program("headset");
                ASSERT_FALSE(HasFatalFailure());
            }
            out = std::string(c.program_on) == "headset" ? "speakers" : "headset";
        }

        // The next Start plays the program again, on the output it should.
        from = child_lines(&bridge.child).size();
        r = control("start");
        ASSERT_EQ(http_body(r), k_start_ok) << r << child_output(&bridge.child, from);
        EXPECT_EQ(bridge_streams(&ps, "sink-inputs"), std::vector<std::string>{out});
        if (c.routed) {
            EXPECT_EQ(default_sink(&ps), "bridge_sink");
        }
        EXPECT_GT(pulse_sink_level_db(&ps, out), k_heard_db) << "nothing heard on " << out << " after the Start";
        EXPECT_EQ(http_body(control("stop")), "{\"ok\":true,\"audio\":false}");
        EXPECT_EQ(count_of(child_output(&bridge.child), k_stall), 1) << child_output(&bridge.child);

        ws_stream_close(&client);
        child_signal(&bridge.child, SIGINT);
        EXPECT_EQ(child_wait_exit(&bridge.child, 30000), 0) << child_output(&bridge.child);
    }
}

// A minute with nothing playing and no client, then the whole desktop frozen
// for three seconds (the bridge and the sound server stopped, as a suspend
// stops every process) and the sound server slower to come back than the
// bridge: audio runs on, and the program is heard through it.
TEST_F(DeviceGone, SilenceAndAFrozenMachineDoNotStopAudio)
{
    start_desktop();
    ASSERT_FALSE(HasFatalFailure());
    start_bridge({"-CAPTURE_DEVICE", "BRIDGE_ROUTE_HELPER=" + k_helper, "BRIDGE_CHANNEL_MAP=" + dir + "/channel.map"});
    ASSERT_FALSE(HasFatalFailure());
    std::string r = control("start");
    ASSERT_EQ(http_body(r), k_start_ok) << r << child_output(&bridge.child);

    sleep(60);
    EXPECT_EQ(http_body(control("state")), "{\"audio\":true}") << child_output(&bridge.child);
    EXPECT_EQ(child_count_lines(&bridge.child, k_stall), 0) << child_output(&bridge.child);

    start_program("");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_GT(pulse_sink_level_db(&ps, "headset"), k_heard_db);

    ASSERT_EQ(kill(bridge.child.pid, SIGSTOP), 0);
    ASSERT_EQ(kill(ps.pid, SIGSTOP), 0);
    sleep(3);
    // The bridge wakes first; the sound server, with its devices to open
    // again after a resume, a moment later.
    kill(bridge.child.pid, SIGCONT);
    usleep(700 * 1000);
    kill(ps.pid, SIGCONT);
    sleep(4);
    EXPECT_EQ(http_body(control("state")), "{\"audio\":true}") << child_output(&bridge.child);
    EXPECT_EQ(child_count_lines(&bridge.child, k_stall), 0) << child_output(&bridge.child);
    EXPECT_GT(pulse_sink_level_db(&ps, "headset"), k_heard_db);

    EXPECT_EQ(http_body(control("stop")), "{\"ok\":true,\"audio\":false}");
    child_signal(&bridge.child, SIGINT);
    EXPECT_EQ(child_wait_exit(&bridge.child, 30000), 0) << child_output(&bridge.child);
}

// A request that comes while the watch stops audio waits for that stop (the
// helper's "down" is held meanwhile) and is answered for the state it then
// finds: a Stop is a no-op, a Start starts audio again.
TEST_F(DeviceGone, ARequestThatWaitedBehindTheStopIsAnsweredForTheStateItFinds)
{
    struct race_case {
        const char *request;
        std::string reply;
        const char *state_after;
    };
    const race_case cases[] = {
        {"stop", "{\"ok\":true,\"audio\":false,\"noop\":true}", "{\"audio\":false}"},
        {"start", k_start_ok, "{\"audio\":true}"},
    };
    for (const race_case &c : cases) {
        SCOPED_TRACE(c.request);
        start_desktop();
        ASSERT_FALSE(HasFatalFailure());
        route_stub helper;
        ASSERT_TRUE(route_stub_init(&helper));
        route_stub_set(&helper, "map", "CAPTURE_DEVICE=Monitor of SystemOutput\nPLAYBACK_DEVICE=USB Headset\n");
        bridge_options o;
        o.pulse = &ps;
        o.route = &helper;
        ASSERT_TRUE(bridge_process_start(&bridge, o)) << bridge.failure;
        std::string r = control("start");
        ASSERT_EQ(http_body(r), k_start_ok) << r << child_output(&bridge.child);
        ASSERT_EQ(bridge_streams(&ps, "sink-inputs"), std::vector<std::string>{"headset"});

        uintptr_t lock = proc_symbol_address(bridge.child.pid, "g_controlLock");
        ASSERT_NE(lock, 0u) << "g_controlLock not found in the bridge's symbols";
        route_stub_set(&helper, "down.hold", "down.release");
        unplug_headset();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(pulse_pactl(&ps, {"set-default-sink", "speakers"}), 0);
        ASSERT_TRUE(wait_until([&] { return route_stub_calls(&helper).size() == 2; }, k_stop_within_ms))
            << "the watch never stopped audio\n" << child_output(&bridge.child);
        std::string reply;
        std::thread request([&] { reply = control(c.request); });
        bool queued = wait_until(
            [&] { return proc_futex_waiters(bridge.child.pid, lock, sizeof(pthread_mutex_t)) == 1; }, 10000);
        route_stub_set(&helper, "down.release", "");
        request.join();
        EXPECT_TRUE(queued) << "the request never waited for the stop";
        EXPECT_EQ(http_body(reply), c.reply) << reply << child_output(&bridge.child);
        EXPECT_EQ(http_body(control("state")), c.state_after);
        EXPECT_EQ(child_count_lines(&bridge.child, k_stall), 1) << child_output(&bridge.child);
        EXPECT_EQ(child_count_lines(&bridge.child, k_stopped), 1) << child_output(&bridge.child);
        if (std::string(c.request) == "start") {
            // The map still names the unplugged headset: the bridge plays to
            // the default output instead, and that run is not stopped.
            EXPECT_EQ(bridge_streams(&ps, "sink-inputs"), std::vector<std::string>{"speakers"});
            sleep(3);
            EXPECT_EQ(http_body(control("state")), "{\"audio\":true}") << child_output(&bridge.child);
        }
        child_signal(&bridge.child, SIGINT);
        EXPECT_EQ(child_wait_exit(&bridge.child, 30000), 0) << child_output(&bridge.child);
        bridge_process_stop(&bridge);
        route_stub_free(&helper);
    }
}
