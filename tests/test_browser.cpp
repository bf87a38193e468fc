// The browser launch run for real: launcher stand-ins placed on PATH (and
// nothing else: PATH is only the test's directory), forked by open_browser.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/browser.h"
#include "bridge/route.h"
#include "support/exec_recorder.h"
#include "support/proc_probe.h"
#include "support/scoped_env.h"
#include "support/stderr_capture.h"
#include "support/test_env.h"

static const char URL[] = "http://127.0.0.1:8766/monideck.html";

class BrowserTest : public ::testing::Test {
protected:
    std::string dir;
    stderr_capture cap;
    scoped_env env;

    void SetUp() override
    {
        dir = make_temp_dir("browser");
        ASSERT_FALSE(dir.empty());
        // Only our stand-ins can be found, whatever the machine has installed.
        env.set("PATH", dir);
        env.set("BRIDGE_TEST_RECORD", dir + "/record");
        ASSERT_TRUE(stderr_capture_begin(&cap));
    }

    void TearDown() override
    {
        stderr_capture_end(&cap);
        env.restore();
        remove_tree(dir);
    }

    // A launcher script that appends its name to "ran", then runs body.
    void launcher(const std::string &name, const std::string &body)
    {
        write_file(dir + "/" + name,
                   "#!/bin/sh\necho " + name + " >> " + dir + "/ran\n" + body + "\n", 0755);
    }

    std::vector<std::string> log_lines() { return stderr_capture_lines(&cap); }
};

// Which launchers run, in which order, and the one line that follows.
TEST_F(BrowserTest, LaunchersAreTriedInOrderUntilOneIsNotMissing)
{
    struct row {
        const char *what;
        std::vector<std::pair<std::string, std::string>> launchers;   // name, body
        const char *want_ran;
        bool want_opened;
    };
    const row rows[] = {
        {"none installed", {}, "", false},
        {"xdg-open succeeds", {{"xdg-open", "exit 0"}, {"sensible-browser", "exit 0"}, {"x-www-browser", "exit 0"}},
         "xdg-open\n", true},
        {"xdg-open fails with its own status",
         {{"xdg-open", "exit 4"}, {"sensible-browser", "exit 0"}}, "xdg-open\n", true},
        {"xdg-open killed by a signal", {{"xdg-open", "kill -9 $$"}, {"sensible-browser", "exit 0"}},
         "xdg-open\n", true},
        {"only the last one", {{"x-www-browser", "exit 0"}}, "x-www-browser\n", true},
        {"status 127 counts as missing",
         {{"xdg-open", "exit 127"}, {"sensible-browser", "exit 127"}, {"x-www-browser", "exit 127"}},
         "xdg-open\nsensible-browser\nx-www-browser\n", false},
        {"127 then a working one", {{"xdg-open", "exit 127"}, {"sensible-browser", "exit 0"}, {"x-www-browser", "exit 0"}},
         "xdg-open\nsensible-browser\n", true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // PATH is only dir here, so no "rm": clear the directory by hand.
        for (const char *name : {"xdg-open", "sensible-browser", "x-www-browser", "ran"})
            unlink((dir + "/" + name).c_str());
        for (const auto &l : r.launchers)
            launcher(l.first, l.second);
        size_t before = log_lines().size();

        open_browser(URL);

        EXPECT_EQ(read_file(dir + "/ran"), r.want_ran);
        std::vector<std::string> lines = log_lines();
        ASSERT_EQ(lines.size(), before + 1) << "exactly one line per launch";
        if (r.want_opened)
            EXPECT_EQ(lines.back(), std::string("[bridge] opened the web page in the default browser: ") + URL);
        else
            EXPECT_EQ(lines.back(), std::string("[bridge] warning: could not open the web page in the "
                                                "default browser; open ") + URL + " manually");
    }
}

// The launcher's command line and descriptors, seen from inside it.
TEST_F(BrowserTest, LauncherGetsTheAddressAndDevNullAndNoOtherDescriptors)
{
    ASSERT_FALSE(exec_recorder_link(dir, "sensible-browser").empty());
    launcher("xdg-open", "exit 127");
    int probe = open("/dev/zero", O_RDONLY);
    ASSERT_GE(probe, 0);
    ASSERT_EQ(dup2(probe, EXEC_RECORDER_PROBE_FD), EXEC_RECORDER_PROBE_FD);
    close(probe);

    open_browser(URL);
    close(EXEC_RECORDER_PROBE_FD);

    std::vector<exec_record> recs = exec_recorder_read(dir + "/record");
    ASSERT_EQ(recs.size(), 1u);
    std::vector<std::string> want = {"sensible-browser", URL};
    EXPECT_EQ(recs[0].argv, want);
    for (int fd = 0; fd < 3; fd++)
        EXPECT_EQ(recs[0].fd[fd], "/dev/null") << "descriptor " << fd;
    EXPECT_FALSE(recs[0].probe_open) << "a service descriptor leaked into the launcher";
    EXPECT_EQ(log_lines().back(), std::string("[bridge] opened the web page in the default browser: ") + URL);
}

// A launcher still running after ~400 ms counts as opened, is not waited for
// by open_browser, and is collected once it ends (no zombie is left), while a
// pending routing helper's status stays for route_reap to collect.
TEST_F(BrowserTest, LingeringLauncherIsReapedWithoutTakingTheHelpersStatus)
{
    launcher("xdg-open", "echo $$ > " + dir + "/pid; exec /bin/sleep 2");
    write_file(dir + "/helper", "#!/bin/sh\nexec /bin/sleep 2.5\n", 0755);
    // The helper is found by path; PATH holds only the launchers.
    ASSERT_EQ(route_invoke((dir + "/helper").c_str(), "up", "s"), 0);

    long long t0 = now_ms();
    open_browser(URL);
    long long took = now_ms() - t0;
    EXPECT_LT(took, 1500) << "open_browser waited for the lingering launcher";
    EXPECT_EQ(log_lines().back(), std::string("[bridge] opened the web page in the default browser: ") + URL);
    EXPECT_EQ(read_file(dir + "/ran"), "xdg-open\n");

    pid_t pid = atoi(read_file(dir + "/pid").c_str());
    ASSERT_GT(pid, 0);
    EXPECT_NE(proc_state(pid), 0) << "the launcher should still be running";
    // Ends after ~2 s; then it must disappear, not stay a zombie.
    long long end = now_ms() + 8000;
    while (proc_state(pid) != 0 && now_ms() < end)
        usleep(10000);
    EXPECT_EQ(proc_state(pid), 0) << "the launcher that ended was left a zombie";

    EXPECT_EQ(route_wait(), 1) << "the helper's status was taken by someone else";
}

// The address the service opens: the plain one at the default control port,
// whichever port serves the page; the control port in "?port=" otherwise,
// also when the control port serves the page itself.
TEST(PageAddress, NamesTheControlPortOnlyWhenItIsNotTheDefault)
{
    struct row {
        int page_port, control_port;
        const char *want;
    };
    const row rows[] = {
        {8766, 8765, "http://127.0.0.1:8766/monideck.html"},
        {9001, 8765, "http://127.0.0.1:9001/monideck.html"},
        {8766, 9000, "http://127.0.0.1:8766/monideck.html?port=9000"},
        {9001, 9000, "http://127.0.0.1:9001/monideck.html?port=9000"},
        {8766, 8766, "http://127.0.0.1:8766/monideck.html?port=8766"},
        {65535, 65534, "http://127.0.0.1:65535/monideck.html?port=65534"},
    };
    for (const row &r : rows) {
        char url[128];
        memset(url, 'x', sizeof url);
        page_address(url, sizeof url, r.page_port, r.control_port);
        EXPECT_STREQ(url, r.want) << r.page_port << " " << r.control_port;
    }
}
