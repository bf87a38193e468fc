// Faults against the real process: signals while a Start or a shutdown is
// held up by the routing helper, the sound server dying under running audio
// and coming back, and more connections at once than there are client slots.
#include <gtest/gtest.h>

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "support/bridge_process.h"
#include "support/net_client.h"
#include "support/proc_probe.h"
#include "support/pulse_server.h"
#include "support/pulse_streams.h"
#include "support/route_stub.h"
#include "support/test_env.h"
#include "support/ws_stream.h"

static const char *kStartDone = "[bridge] control: start complete; audio is now running";
static const char *kStopped = "[bridge] audio stopped; all audio changes reversed";
static const std::string kStartOk = "{\"ok\":true,\"audio\":true}";
static const std::string kStopOk = "{\"ok\":true,\"audio\":false}";

class Faults : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(route_stub_init(&helper));
        route_stub_set(&helper, "map", "CAPTURE_DEVICE=Monitor of SystemOutput\n");
    }
    void TearDown() override
    {
        // A held run keeps the bridge's output open, and with it the stop's
        // wait for the end of that output, until it is let go.
        release("up.release");
        release("down.release");
        bridge_process_stop(&bridge);
        // Also ends a helper run the bridge could no longer wait for.
        route_stub_free(&helper);
        if (own_server.pid > 0 || !own_server.dir.empty())
            pulse_stop(&own_server);
    }
    // Starts the bridge with the routing helper and waits for its ready line.
    void start_routed()
    {
        bridge_options o;
        o.route = &helper;
        ASSERT_TRUE(bridge_process_start(&bridge, o)) << bridge.failure;
    }
    std::string control(const std::string &what, int timeout_ms = 30000)
    {
        return bridge_control(&bridge, what, timeout_ms);
    }
    // The helper's runs so far, one "<verb> <sink>" per run.
    std::vector<std::string> helper_runs() { return route_stub_calls(&helper); }
    bool wait_helper_runs(size_t n, int timeout_ms)
    {
        return wait_until([&] { return helper_runs().size() >= n; }, timeout_ms);
    }
    // Starts the bridge and its audio, then SIGINT with the helper's "down"
    // held: the shutdown's Stop waits for that run, whose pid is *down_pid.
    void shut_down_held_at_down(long *down_pid)
    {
        start_routed();
        ASSERT_FALSE(HasFatalFailure());
        std::string reply = control("start");
        ASSERT_EQ(http_body(reply), kStartOk) << reply << child_output(&bridge.child);
        route_stub_set(&helper, "down.hold", "down.release");
        child_signal(&bridge.child, SIGINT);
        ASSERT_TRUE(wait_helper_runs(2, 10000)) << child_output(&bridge.child);
        *down_pid = route_stub_runs(&helper).back().pid;
    }
    // Lets a run held by "<verb>.hold" = release go.
    void release(const char *file) { route_stub_set(&helper, file, ""); }
    bool bridge_running() { return proc_state(bridge.child.pid) != 0 && proc_state(bridge.child.pid) != 'Z'; }

    route_stub helper;
    bridge_process bridge;
    pulse_server own_server;
};

// ---- signals ----------------------------------------------------------------

// A Start holds the control lock while the helper's "up" is held. The
// SIGTERM's shutdown queues for that lock, and a second Start queues behind
// the shutdown: the first Start finishes and is answered, the shutdown then
// reverses it, and the second finds control disabled and starts nothing.
TEST_F(Faults, SigtermWhileStartWaitsForTheHelperLetsTheStartFinishThenReversesIt)
{
    start_routed();
    ASSERT_FALSE(HasFatalFailure());
    pid_t pid = bridge.child.pid;
    // Who waits for the lock is read from the kernel: the threads asleep on
    // the mutex's memory.
    uintptr_t lock = proc_symbol_address(pid, "g_controlLock");
    ASSERT_NE(lock, 0u) << "g_controlLock not found in the bridge's symbols";
    auto lock_waiters = [&] { return proc_futex_waiters(pid, lock, sizeof(pthread_mutex_t)); };
    // The second Start's connection is taken now: once the signal has come,
    // the listener accepts nothing more. Its request goes out later.
    int second = tcp_connect(bridge.port);
    ASSERT_GE(second, 0);
    ASSERT_TRUE(wait_until([&] { return proc_tcp_accepted(second); }, 10000));

    // "up" runs until both waiters are seen, however long that takes.
    route_stub_set(&helper, "up.hold", "up.release");
    std::string reply;
    std::thread request([&] { reply = control("start"); });
    bool up_running = wait_helper_runs(1, 10000);
    child_signal(&bridge.child, SIGTERM);
    bool shutdown_queued = wait_until([&] { return lock_waiters() == 1; }, 10000);
    bool sent = tcp_send(second, "POST /control/start HTTP/1.1\r\nHost: 127.0.0.1:" +
                                     std::to_string(bridge.port) + "\r\n\r\n");
    bool second_queued = wait_until([&] { return lock_waiters() == 2; }, 10000);
    bool running_at_release = bridge_running();
    release("up.release");
    std::string second_reply = tcp_read_all(second, 40000);
    close(second);
    bool ended = proc_wait_ended(pid, 40000);
    int status = child_wait_exit(&bridge.child, 40000);
    request.join();
    ASSERT_TRUE(ended);
    ASSERT_TRUE(up_running) << child_output(&bridge.child);
    ASSERT_TRUE(shutdown_queued) << "the shutdown never waited for the control lock";
    ASSERT_TRUE(sent);
    ASSERT_TRUE(second_queued) << "the second Start never waited for the control lock";

    EXPECT_EQ(status, 0) << child_output(&bridge.child);
    // The shutdown waited for the held "up".
    EXPECT_TRUE(running_at_release) << child_output(&bridge.child);
    // The Start finished and was answered as a success...
    EXPECT_EQ(http_status(reply), 200) << reply;
    EXPECT_EQ(http_body(reply), kStartOk);
    int done = child_line_of(&bridge.child, kStartDone), stopped = child_line_of(&bridge.child, kStopped);
    EXPECT_GE(done, 0) << child_output(&bridge.child);
    // ...and was then undone: devices closed, "down" run.
    EXPECT_GT(stopped, done) << child_output(&bridge.child);
    EXPECT_EQ(helper_runs(), (std::vector<std::string>{"up bridge_sink", "down bridge_sink"}));
    for (const route_run &run : route_stub_runs(&helper))
        EXPECT_FALSE(route_stub_alive(run.pid)) << "helper " << run.pid << " still runs";
    // The Start queued behind the shutdown started nothing: one Start ran.
    EXPECT_EQ(child_count_lines(&bridge.child, "[bridge] control: start requested"), 1)
        << child_output(&bridge.child);
    // It is refused as disabled, and the whole refusal reaches the client:
    // the shutdown lets it out before it shuts the client sockets down.
    EXPECT_EQ(second_reply,
              json_reply("503 Service Unavailable", "{\"ok\":false,\"error\":\"control disabled\"}"));
}

// The shutdown is held up by a "down" that is held. A second SIGINT ends the
// process at once by the default action; a SIGTERM after the SIGINT only
// asks for the shutdown again, which then completes once "down" is let go.
TEST_F(Faults, SecondSignalDuringAHeldUpShutdown)
{
    struct row {
        int second;
        int status;          // expected exit status
        bool completes;      // the shutdown runs to its end
    };
    const row rows[] = {{SIGINT, 128 + SIGINT, false}, {SIGTERM, 0, true}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.second == SIGINT ? "second signal SIGINT" : "second signal SIGTERM");
        unlink((helper.dir + "/runs").c_str());
        route_stub_set(&helper, "down.hold", nullptr);
        route_stub_set(&helper, "down.release", nullptr);
        long down_pid = 0;
        shut_down_held_at_down(&down_pid);
        ASSERT_FALSE(HasFatalFailure());
        pid_t pid = bridge.child.pid;
        long long signalled = now_ms();
        child_signal(&bridge.child, r.second);
        bool ended_while_held = false;
        if (r.completes) {
            // A process that the SIGTERM ended would be gone in
            // milliseconds; the shutdown instead waits for "down".
            ended_while_held = proc_wait_ended(pid, 2000);
            release("down.release");
        }
        // The helper holds the process's standard error open, so the end is
        // timed from /proc rather than from the collected output's end.
        bool ended = proc_wait_ended(pid, 60000);
        long long took = now_ms() - signalled;
        bool down_alive = route_stub_alive(down_pid);
        // The output ends only once the helper has.
        route_stub_kill(down_pid);
        int status = child_wait_exit(&bridge.child, 40000);
        ASSERT_TRUE(ended);

        EXPECT_EQ(status, r.status) << child_output(&bridge.child);
        EXPECT_EQ(helper_runs(), (std::vector<std::string>{"up bridge_sink", "down bridge_sink"}));
        if (r.completes) {
            EXPECT_FALSE(ended_while_held) << child_output(&bridge.child);
            EXPECT_GE(child_line_of(&bridge.child, kStopped), 0) << child_output(&bridge.child);
            EXPECT_FALSE(down_alive);
        } else {
            // At once, "down" still held: a process that went on with its
            // shutdown would have waited for "down" the 15 s that a Stop
            // gives it, and logged the rest of the shutdown.
            EXPECT_LT(took, 10000);
            EXPECT_TRUE(down_alive);
            EXPECT_EQ(child_line_of(&bridge.child, kStopped), -1) << child_output(&bridge.child);
        }
        child_stop(&bridge.child);
    }
}

// A "down" that outlasts the 15 s the Stop waits for it: the shutdown goes on
// waiting for it, reaps it and only then ends; no helper is left behind.
TEST_F(Faults, ShutdownWaitsForAndReapsADownThatOutlastsTheStop)
{
    long down_pid = 0;
    shut_down_held_at_down(&down_pid);
    ASSERT_FALSE(HasFatalFailure());
    pid_t pid = bridge.child.pid;
    // The Stop gives up on "down" with this warning; the helper still runs.
    int gave_up = child_wait_line(&bridge.child, "[bridge] warning: audio routing could not be fully restored", 60000);
    bool running_at_release = bridge_running();
    release("down.release");
    bool ended = proc_wait_ended(pid, 60000);
    bool down_alive = route_stub_alive(down_pid);
    route_stub_kill(down_pid);
    int status = child_wait_exit(&bridge.child, 40000);
    ASSERT_GE(gave_up, 0) << child_output(&bridge.child);
    ASSERT_TRUE(ended);

    EXPECT_EQ(status, 0) << child_output(&bridge.child);
    EXPECT_TRUE(running_at_release) << "the process ended with its helper still running\n"
                                    << child_output(&bridge.child);
    EXPECT_GT(child_line_of(&bridge.child, "[bridge] routing helper " + std::to_string(down_pid) + " finished"),
              gave_up)
        << child_output(&bridge.child);
    EXPECT_FALSE(down_alive) << "helper " << down_pid << " outlived the process";
    EXPECT_EQ(helper_runs(), (std::vector<std::string>{"up bridge_sink", "down bridge_sink"}));
}

// An "up" that outlasts the 15 s the Start waits for it fails that Start,
// whose own "down" is refused while "up" still runs, and then succeeds: the
// desktop is routed with audio stopped. The shutdown still runs "down" and
// waits for it, so nothing stays routed after the process.
TEST_F(Faults, ShutdownUndoesAnUpThatFinishedAfterItsStartGaveUp)
{
    start_routed();
    ASSERT_FALSE(HasFatalFailure());
    pid_t pid = bridge.child.pid;
    route_stub_set(&helper, "up.hold", "up.release");
    std::string reply = control("start", 40000);
    ASSERT_EQ(http_status(reply), 500) << reply << child_output(&bridge.child);
    // The line comes before the reply, but reaches us through a pipe.
    ASSERT_GE(child_wait_line(&bridge.child, "[bridge] error: audio routing setup failed; not starting audio", 5000), 0)
        << child_output(&bridge.child);
    ASSERT_EQ(helper_runs(), std::vector<std::string>{"up bridge_sink"}) << "the refused \"down\" ran";
    long up_pid = route_stub_runs(&helper).back().pid;
    // "up" succeeds now; the bridge has not collected it yet.
    release("up.release");
    ASSERT_TRUE(wait_until([&] { return proc_state((pid_t)up_pid) == 'Z'; }, 10000));
    ASSERT_TRUE(file_exists(route_stub_map_path(&helper))) << "\"up\" did not route";

    child_signal(&bridge.child, SIGINT);
    bool ended = proc_wait_ended(pid, 60000);
    int status = child_wait_exit(&bridge.child, 40000);
    ASSERT_TRUE(ended);

    EXPECT_EQ(status, 0) << child_output(&bridge.child);
    EXPECT_EQ(helper_runs(), (std::vector<std::string>{"up bridge_sink", "down bridge_sink"}))
        << child_output(&bridge.child);
    long down_pid = route_stub_runs(&helper).back().pid;
    EXPECT_GE(child_line_of(&bridge.child, "[bridge] routing helper " + std::to_string(down_pid) + " finished"), 0)
        << child_output(&bridge.child);
    EXPECT_GE(child_line_of(&bridge.child, kStopped), 0) << child_output(&bridge.child);
    EXPECT_FALSE(file_exists(route_stub_map_path(&helper))) << "the routing was left in place";
    for (const route_run &run : route_stub_runs(&helper))
        EXPECT_FALSE(route_stub_alive(run.pid)) << "helper " << run.pid << " still runs";
}

// ---- the sound server dies --------------------------------------------------

static bool wait_pid_gone(int pid, int timeout_ms)
{
    int st;
    return wait_until([&] { return waitpid(pid, &st, WNOHANG) == pid; }, timeout_ms);
}

// The sound server dies under running audio (killed, as a crash ends it)
// and comes back later on the same socket, as the login session brings it
// back. Audio stops by itself with one warning naming both devices; while
// no server answers, a Start fails with its one error line; once it is
// back, a Start works without a restart of the bridge, and the program
// playing is heard through it again.
TEST_F(Faults, SoundServerKilledWhileAudioRunsStopsAudioAndAStartAfterItsReturnWorks)
{
    const char *kStall = "stopped moving sound (unplugged or removed, or the sound server went away); stopping audio";
    ASSERT_TRUE(pulse_start(&own_server)) << "could not start a private PulseAudio server";
    std::string socket_path = own_server.socket;
    bridge_options o;
    o.pulse = &own_server;
    o.web = true;
    ASSERT_TRUE(bridge_process_start(&bridge, o)) << bridge.failure;
    int port = bridge.port, web_port = bridge.web_port;
    ws_stream client;
    ASSERT_TRUE(ws_stream_open(&client, port));
    std::string r = control("start");
    ASSERT_EQ(http_body(r), kStartOk) << r << child_output(&bridge.child);
    ASSERT_TRUE(ws_stream_wait_frames(&client, 0, 10000)) << "no audio before the fault";

    // The sound server dies without a word to its clients.
    size_t from = child_lines(&bridge.child).size();
    ASSERT_EQ(kill(own_server.pid, SIGKILL), 0);
    ASSERT_TRUE(wait_pid_gone(own_server.pid, 5000));
    own_server.pid = -1;
    ASSERT_GE(child_wait_line(&bridge.child, kStopped, 8000, from), 0)
        << "audio did not stop when the server died\n" << child_output(&bridge.child, from);
    std::string log = child_output(&bridge.child, from);
    // Both devices fall silent with the server; the line names both, unless
    // one of them still moved sound for a while after the other (a loaded
    // machine), when it names the one that fell silent first.
    const std::string capture = "the capture device \"Monitor of SystemOutput\"";
    const std::string playback = "the playback device \"Speakers\"";
    int named = 0;
    for (const std::string &which : {capture + " and " + playback, capture, playback})
        named += count_of(log, "[bridge] warning: " + which + " " + kStall);
    EXPECT_EQ(named, 1) << log;
    EXPECT_EQ(count_of(log, kStall), 1) << log;
    EXPECT_EQ(http_body(control("state")), "{\"audio\":false}");

    // The service still serves the page and the API, and the client stays.
    std::string page = http_simple(web_port, "GET", "/");
    EXPECT_EQ(http_status(page), 200) << page.substr(0, 200);
    EXPECT_NE(page.find("<html"), std::string::npos);
    EXPECT_FALSE(client.ended.load()) << client.end_reason;
    EXPECT_EQ(http_body(control("stop")), "{\"ok\":true,\"audio\":false,\"noop\":true}");

    // While no server answers, each Start fails with its line, and nothing
    // is left half open.
    for (int attempt = 1; attempt <= 2; attempt++) {
        SCOPED_TRACE("Start #" + std::to_string(attempt) + " while the server is away");
        size_t at = child_lines(&bridge.child).size();
        r = control("start");
        // The line comes before the reply, but reaches us through a pipe.
        child_wait_line(&bridge.child, "[bridge] control: start FAILED", 5000, at);
        log = child_output(&bridge.child, at);
        EXPECT_EQ(http_status(r), 500) << r << log;
        EXPECT_EQ(http_body(r), "{\"ok\":false,\"audio\":false,\"error\":\"audio start failed\"}");
        EXPECT_EQ(count_of(log, "[bridge] error: audio context is unavailable; cannot start audio"), 1) << log;
        EXPECT_EQ(count_of(log, "[bridge] error: "), 1) << log;
        EXPECT_EQ(http_body(control("state")), "{\"audio\":false}");
    }

    // The server comes back on the same socket, a program plays into the
    // captured output, and a Start plays it on the speakers.
    ASSERT_TRUE(pulse_restart(&own_server)) << "could not restart the PulseAudio server";
    ASSERT_EQ(own_server.socket, socket_path);
    child_process program;
    ASSERT_TRUE(child_start(&program, pulse_noise_player("sysout"), pulse_env(&own_server)));
    ASSERT_TRUE(wait_until([&] { return pulse_streams_on(&own_server, "sink-inputs", "sysout") == 1; }, 10000));
    size_t at = child_lines(&bridge.child).size();
    r = control("start");
    EXPECT_EQ(http_body(r), kStartOk) << r << child_output(&bridge.child, at);
    EXPECT_EQ(pulse_streams_on(&own_server, "source-outputs", "sysout.monitor"), 1);
    EXPECT_EQ(pulse_streams_on(&own_server, "sink-inputs", "speakers"), 1);
    EXPECT_GT(pulse_sink_level_db(&own_server, "speakers"), -30) << "nothing heard after the Start";
    r = control("stop");
    EXPECT_EQ(http_body(r), kStopOk);
    child_stop(&program);

    EXPECT_FALSE(client.ended.load()) << client.end_reason;
    ws_stream_close(&client);
    child_signal(&bridge.child, SIGINT);
    EXPECT_EQ(child_wait_exit(&bridge.child, 30000), 0) << child_output(&bridge.child);
}

// ---- more connections than slots -------------------------------------------

TEST_F(Faults, HundredSilentConnectionsHoldThirtyTwoSlotsAndTheRestAreRefused)
{
    ASSERT_TRUE(bridge_process_start(&bridge)) << bridge.failure;
    int port = bridge.port;
    ASSERT_EQ(http_body(control("state")), "{\"audio\":false}");
    proc_usage before = proc_settled_usage(bridge.child.pid);
    const char *kRefused = "[bridge] too many clients, rejecting connection";

    // One after another with 2 ms between them: a faster burst only
    // overflows the listen backlog of 16, and the kernel then drops SYNs and
    // the clients send them again a second later, which tests the kernel and
    // eats into the 10 s that a held connection may wait for its request.
    std::vector<int> fds;
    for (int i = 0; i < 100; i++) {
        int fd = tcp_connect(port, 5000);
        ASSERT_GE(fd, 0) << "connection " << i;
        fds.push_back(fd);
        usleep(2000);
    }
    // The listener takes connections in the order they came: the first 32
    // hold the slots, each of the other 68 is closed without a reply.
    wait_until([&] { return child_count_lines(&bridge.child, kRefused) >= 68; }, 10000);
    EXPECT_EQ(child_count_lines(&bridge.child, kRefused), 68);
    // A refused socket has been closed: its read ends at once. A held one
    // has nothing to read until its request time-out. The listener closes
    // each refused one just after its log line.
    auto is_open = [](int fd) {
        char c;
        ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    };
    auto closed_count = [&] {
        int n = 0;
        for (int fd : fds)
            n += !is_open(fd);
        return n;
    };
    wait_until([&] { return closed_count() >= 68; }, 5000);
    std::vector<int> refused, held;
    for (size_t i = 0; i < fds.size(); i++) {
        char c;
        ssize_t n = recv(fds[i], &c, 1, MSG_DONTWAIT);
        bool open = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        EXPECT_LE(n, 0) << "connection " << i << " was sent something";
        (open ? held : refused).push_back((int)i);
    }
    ASSERT_EQ(held.size(), 32u);
    EXPECT_EQ(held.front(), 0);
    EXPECT_EQ(held.back(), 31);
    EXPECT_EQ(refused.size(), 68u);
    // While every slot is held, the API is refused the same way.
    EXPECT_EQ(control("state", 2000), "");
    wait_until([&] { return child_count_lines(&bridge.child, kRefused) >= 69; }, 2000);
    EXPECT_EQ(child_count_lines(&bridge.child, kRefused), 69);

    // The held connections are served: each one's request is answered.
    std::string ask = "GET /control/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    for (int i : held) {
        ASSERT_TRUE(tcp_send(fds[i], ask));
        EXPECT_EQ(http_body(tcp_read_all(fds[i], 5000)), "{\"audio\":false}") << "connection " << i;
    }
    for (int fd : fds)
        close(fd);

    // Once they are gone the service answers again, and holds no more than
    // before.
    std::string r;
    wait_until([&] { return !(r = control("state", 2000)).empty(); }, 5000);
    EXPECT_EQ(http_status(r), 200) << r;
    EXPECT_EQ(http_body(r), "{\"audio\":false}");
    proc_usage after = proc_settled_usage(bridge.child.pid);
    EXPECT_EQ(after.fds, before.fds);
    EXPECT_EQ(after.threads, before.threads);
    child_signal(&bridge.child, SIGINT);
    EXPECT_EQ(child_wait_exit(&bridge.child, 30000), 0) << child_output(&bridge.child);
}
