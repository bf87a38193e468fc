// The routing helper run for real: helper scripts and a recording stand-in
// written into a temporary directory, forked and reaped by route_invoke,
// route_reap and route_wait, with the log read back from standard error.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/route.h"
#include "support/exec_recorder.h"
#include "support/proc_probe.h"
#include "support/scoped_env.h"
#include "support/stderr_capture.h"
#include "support/test_env.h"

static bool wait_for_state(pid_t pid, char state, int timeout_ms)
{
    long long end = now_ms() + timeout_ms;
    while (now_ms() < end) {
        if (proc_state(pid) == state)
            return true;
        usleep(10000);
    }
    return false;
}

class RouteTest : public ::testing::Test {
protected:
    std::string dir;
    stderr_capture cap;
    scoped_env env;

    void SetUp() override
    {
        ASSERT_EQ(g_routePid, 0) << "a helper was left pending by an earlier test";
        dir = make_temp_dir("route");
        ASSERT_FALSE(dir.empty());
        env.set("PATH", dir + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"));
        env.set("BRIDGE_TEST_RECORD", dir + "/record");
        ASSERT_TRUE(stderr_capture_begin(&cap));
    }

    void TearDown() override
    {
        // Never leave a helper behind for the next test.
        if (g_routePid != 0) {
            kill(g_routePid, SIGKILL);
            int st;
            waitpid(g_routePid, &st, 0);
            g_routePid = 0;
            g_routePending = 0;
        }
        stderr_capture_end(&cap);
        env.restore();
        remove_tree(dir);
    }

    std::string script(const std::string &name, const std::string &body, int mode = 0755)
    {
        std::string path = dir + "/" + name;
        write_file(path, "#!/bin/sh\n" + body + "\n", mode);
        return path;
    }

    std::vector<std::string> log_lines() { return stderr_capture_lines(&cap); }

    bool logged(const std::string &text)
    {
        for (const auto &l : log_lines())
            if (l == "[bridge] " + text)
                return true;
        return false;
    }

    int count_logged(const std::string &text)
    {
        int n = 0;
        for (const auto &l : log_lines())
            n += l == "[bridge] " + text;
        return n;
    }
};

TEST_F(RouteTest, HelperAndSinkNameComeFromTheEnvironmentAtEachUse)
{
    env.unset("BRIDGE_ROUTE_HELPER");
    EXPECT_EQ(route_helper(), nullptr);
    env.set("BRIDGE_ROUTE_HELPER", "");
    EXPECT_EQ(route_helper(), nullptr) << "an empty helper means no helper";
    env.set("BRIDGE_ROUTE_HELPER", "my-helper");
    ASSERT_NE(route_helper(), nullptr);
    EXPECT_STREQ(route_helper(), "my-helper");

    env.unset("BRIDGE_SINK_NAME");
    EXPECT_STREQ(route_sink_name(), "bridge_sink");
    env.set("BRIDGE_SINK_NAME", "");
    EXPECT_STREQ(route_sink_name(), "") << "present but empty is used as it is";
    env.set("BRIDGE_SINK_NAME", "desk_sink");
    EXPECT_STREQ(route_sink_name(), "desk_sink");
}

// The helper's command line and label for each sink-name setting, checked
// from the helper's own argv (argument 0 included) by the recording stand-in.
TEST_F(RouteTest, CommandLineAndLabelFollowTheSinkName)
{
    ASSERT_FALSE(exec_recorder_link(dir, "route-recorder").empty());
    struct row {
        const char *sink_env;   // null = unset
        const char *helper;     // as configured: a PATH name or a path
        const char *verb;
        const char *want_arg2;
        const char *want_label;
    };
    std::string full = dir + "/route-recorder";
    const row rows[] = {
        {nullptr, "route-recorder", "up", "bridge_sink", "up bridge_sink"},
        {"", "route-recorder", "up", "", "up"},
        {"desk_sink", "route-recorder", "down", "desk_sink", "down desk_sink"},
        {"with space", full.c_str(), "up", "with space", "up with space"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string("sink=") + (r.sink_env ? r.sink_env : "(unset)") + " helper=" + r.helper);
        unlink((dir + "/record").c_str());
        if (r.sink_env)
            env.set("BRIDGE_SINK_NAME", r.sink_env);
        else
            env.unset("BRIDGE_SINK_NAME");
        env.set("BRIDGE_ROUTE_HELPER", r.helper);

        ASSERT_EQ(route_invoke(route_helper(), r.verb, route_sink_name()), 0);
        long pid = g_routePid;
        ASSERT_GT(pid, 0);
        EXPECT_EQ(g_routePending, 1);
        EXPECT_TRUE(logged(std::string("routing helper ") + r.want_label + " started (pid " +
                           std::to_string(pid) + ")"));
        ASSERT_EQ(route_wait(), 1);
        EXPECT_TRUE(logged("routing helper " + std::to_string(pid) + " finished"));
        EXPECT_EQ(g_routePid, 0);
        EXPECT_EQ(g_routePending, 0);

        std::vector<exec_record> recs = exec_recorder_read(dir + "/record");
        ASSERT_EQ(recs.size(), 1u);
        std::vector<std::string> want = {r.helper, r.verb, r.want_arg2};
        EXPECT_EQ(recs[0].argv, want);
    }
}

TEST_F(RouteTest, AbsentArgumentIsPassedAsAnEmptyOne)
{
    std::string helper = exec_recorder_link(dir, "route-recorder");
    ASSERT_EQ(route_invoke(helper.c_str(), "down", nullptr), 0);
    EXPECT_TRUE(logged("routing helper down started (pid " + std::to_string(g_routePid) + ")"));
    ASSERT_EQ(route_wait(), 1);
    std::vector<exec_record> recs = exec_recorder_read(dir + "/record");
    ASSERT_EQ(recs.size(), 1u);
    std::vector<std::string> want = {helper, "down", ""};
    EXPECT_EQ(recs[0].argv, want);
}

// stdin comes from /dev/null, stdout and stderr are the service's own, and
// no other descriptor of the service reaches the helper.
TEST_F(RouteTest, HelperGetsDevNullStdinAndNoOtherDescriptors)
{
    std::string helper = exec_recorder_link(dir, "route-recorder");

    // Our stdin: a pipe full of text the helper must not see.
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    ASSERT_EQ(write(p[1], "not for the helper\n", 19), 19);
    close(p[1]);
    int saved_stdin = dup(0);
    ASSERT_EQ(dup2(p[0], 0), 0);
    close(p[0]);
    // A descriptor without close-on-exec, as a library might leave one.
    int probe = open("/dev/zero", O_RDONLY);
    ASSERT_GE(probe, 0);
    ASSERT_EQ(dup2(probe, EXEC_RECORDER_PROBE_FD), EXEC_RECORDER_PROBE_FD);
    close(probe);

    int started = route_invoke(helper.c_str(), "up", "s");
    int waited = started == 0 ? route_wait() : 0;
    dup2(saved_stdin, 0);
    close(saved_stdin);
    close(EXEC_RECORDER_PROBE_FD);
    ASSERT_EQ(started, 0);
    ASSERT_EQ(waited, 1);

    std::vector<exec_record> recs = exec_recorder_read(dir + "/record");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].fd[0], "/dev/null");
    EXPECT_EQ(recs[0].stdin_text, "");
    EXPECT_EQ(recs[0].fd[2], cap.path) << "the helper's stderr is the service's";
    EXPECT_FALSE(recs[0].probe_open) << "a service descriptor leaked into the helper";
}

TEST_F(RouteTest, HelperOutputGoesToTheServiceLog)
{
    std::string helper = script("talk", "echo 'helper says hi' >&2; exit 0");
    ASSERT_EQ(route_invoke(helper.c_str(), "up", "s"), 0);
    ASSERT_EQ(route_wait(), 1);
    EXPECT_NE(stderr_capture_text(&cap).find("helper says hi\n"), std::string::npos);
}

// Every way a helper can end, with route_reap's result and its one line
// (PID stands for the helper's process id; the status is the raw one).
TEST_F(RouteTest, EndingsGiveTheirResultAndLine)
{
    struct row {
        const char *name;
        const char *body;   // null = no such program
        int mode;
        int want;
        const char *want_line;
    };
    const row rows[] = {
        {"ok", "exit 0", 0755, 1, "routing helper PID finished"},
        {"exit1", "exit 1", 0755, -1, "warning: routing helper PID failed (status 256)"},
        {"exit3", "exit 3", 0755, -1, "warning: routing helper PID failed (status 768)"},
        {"killed", "kill -9 $$; sleep 5", 0755, -1, "warning: routing helper PID failed (status 9)"},
        {"termed", "kill -TERM $$; sleep 5", 0755, -1, "warning: routing helper PID failed (status 15)"},
        {"own127", "exit 127", 0755, -1, "warning: routing helper not found"},
        {"notexec", "exit 0", 0644, -1, "warning: routing helper not found"},
        {"no-such-helper-on-path", nullptr, 0, -1, "warning: routing helper not found"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::string helper = r.body ? script(r.name, r.body, r.mode) : std::string(r.name);
        size_t before = log_lines().size();
        ASSERT_EQ(route_invoke(helper.c_str(), "up", "s"), 0);
        std::string pid = std::to_string(g_routePid);
        EXPECT_EQ(route_wait(), r.want);
        EXPECT_EQ(g_routePid, 0);
        EXPECT_EQ(g_routePending, 0);
        std::string want = r.want_line;
        size_t at = want.find("PID");
        if (at != std::string::npos)
            want.replace(at, 3, pid);
        std::vector<std::string> lines = log_lines();
        ASSERT_EQ(lines.size(), before + 2) << "one start line and one ending line";
        EXPECT_EQ(lines.back(), "[bridge] " + want);
    }
}

TEST_F(RouteTest, ReapWithNothingPendingTouchesNoChild)
{
    // Another child of the process that has ended: route_reap must not take
    // its status (it belongs to whoever started it).
    pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0)
        _exit(7);
    ASSERT_TRUE(wait_for_state(other, 'Z', 5000));
    EXPECT_EQ(route_reap(), 0);
    int st = 0;
    ASSERT_EQ(waitpid(other, &st, 0), other);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 7);
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(RouteTest, ReapCollectsOnlyTheHelper)
{
    pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0)
        _exit(5);
    std::string helper = script("slow", "sleep 0.3; exit 0");
    ASSERT_EQ(route_invoke(helper.c_str(), "up", "s"), 0);
    ASSERT_EQ(route_wait(), 1);
    int st = 0;
    ASSERT_EQ(waitpid(other, &st, 0), other) << "route_reap collected a child not its own";
    EXPECT_EQ(WEXITSTATUS(st), 5);
}

// One helper at a time: a second invocation while the first runs is refused
// and runs nothing; once the first is reaped, the next one starts.
TEST_F(RouteTest, OneHelperAtATime)
{
    std::string helper = script("once", "echo \"$1\" >> \"$(dirname \"$0\")/runs\"; sleep 1; exit 0");
    ASSERT_EQ(route_invoke(helper.c_str(), "up", "s"), 0);
    int first = g_routePid;
    EXPECT_EQ(route_invoke(helper.c_str(), "down", "s"), -1);
    EXPECT_TRUE(logged("warning: a previous routing helper is still running; ignoring this one"));
    EXPECT_EQ(g_routePid, first) << "the first helper stays recorded";
    EXPECT_EQ(g_routePending, 1);

    long long t0 = now_ms();
    EXPECT_EQ(route_wait(), 1);
    long long waited = now_ms() - t0;
    EXPECT_GE(waited, 700) << "route_wait returned before the helper could have ended";
    EXPECT_EQ(read_file(dir + "/runs"), "up\n") << "the refused helper must not have run";

    ASSERT_EQ(route_invoke(helper.c_str(), "down", "s"), 0);
    EXPECT_NE(g_routePid, first);
    EXPECT_EQ(route_wait(), 1);
    EXPECT_EQ(read_file(dir + "/runs"), "up\ndown\n");
}

// A helper that outlives route_wait stays pending; the next invocation
// collects it once it has ended instead of being refused for ever.
TEST_F(RouteTest, HelperThatOutlivesTheWaitIsReapedByTheNextInvocation)
{
    std::string hang = script("hang", "exec sleep 60");
    std::string ok = script("ok", "exit 0");
    ASSERT_EQ(route_invoke(hang.c_str(), "up", "s"), 0);
    pid_t pid = g_routePid;

    long long t0 = now_ms();
    EXPECT_EQ(route_wait(), 0);
    long long waited = now_ms() - t0;
    EXPECT_GE(waited, 14000) << "300 polls of 50 ms";
    EXPECT_LT(waited, 60000);
    EXPECT_EQ(g_routePid, pid) << "a timed-out helper stays pending";
    EXPECT_EQ(g_routePending, 1);

    // Still running: refused, nothing new started, the old one kept.
    EXPECT_EQ(route_invoke(ok.c_str(), "down", "s"), -1);
    EXPECT_TRUE(logged("warning: a previous routing helper is still running; ignoring this one"));
    EXPECT_EQ(g_routePid, pid);

    // Ended (but not yet collected): the next invocation reaps it, logs its
    // ending, and starts.
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    ASSERT_TRUE(wait_for_state(pid, 'Z', 5000));
    ASSERT_EQ(route_invoke(ok.c_str(), "down", "s"), 0);
    EXPECT_NE(g_routePid, pid);
    EXPECT_EQ(proc_state(pid), 0) << "the old helper was left a zombie";
    std::vector<std::string> lines = log_lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2],
              "[bridge] warning: routing helper " + std::to_string(pid) + " failed (status 15)");
    EXPECT_EQ(lines.back(), "[bridge] routing helper down s started (pid " + std::to_string(g_routePid) + ")");
    EXPECT_EQ(route_wait(), 1);
}

TEST_F(RouteTest, NoHelperProgramIsRefused)
{
    EXPECT_EQ(route_invoke(nullptr, "up", "s"), -1);
    EXPECT_EQ(route_invoke("", "up", ""), -1);
    EXPECT_EQ(g_routePid, 0);
    EXPECT_TRUE(logged("warning: could not run routing helper up s"));
    EXPECT_TRUE(logged("warning: could not run routing helper up"));
}
