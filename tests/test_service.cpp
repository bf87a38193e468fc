// Start-up configuration, signals, exit status and shutdown of the real
// process, against a private PulseAudio server.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bridge/service.h"
#include "support/bridge_process.h"
#include "support/net_client.h"
#include "support/port_owner.h"
#include "support/stderr_capture.h"
#include "support/test_env.h"

// ---- settings, in-process ---------------------------------------------------

TEST(Settings, PortValues)
{
    struct row {
        const char *text;
        int expected;   // -1: refused
    };
    const row rows[] = {
        {"65535", 65535}, {" 8080", 8080}, {"+8080", 8080}, {"1", 1},       {"0", -1},
        {"65536", -1},    {"-1", -1},      {"8080 ", -1},   {"0x1f90", -1}, {"", -1},
        {"abc", -1},      {"80a", -1},     {"99999999999999999999", -1},
    };
    for (const row &r : rows) {
        int port = 12345;
        int rc = parse_port_value(r.text, &port);
        if (r.expected < 0) {
            EXPECT_EQ(rc, -1) << "'" << r.text << "'";
            EXPECT_EQ(port, 12345) << "'" << r.text << "'";
        } else {
            EXPECT_EQ(rc, 0) << "'" << r.text << "'";
            EXPECT_EQ(port, r.expected) << "'" << r.text << "'";
        }
    }
}

struct settings_case {
    const char *port;          // nullptr: unset
    const char *webui_dir;
    const char *webui_port;
    int listen_port;
    int http_port;
    std::string dir;
    std::vector<std::string> warnings;
};

static void apply(const char *name, const char *value)
{
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

TEST(Settings, NetworkSettingsAndTheirWarnings)
{
    std::string dir4094(4094, 'd'), dir4095(4095, 'd');
    dir4094[0] = '/';
    dir4095[0] = '/';
    const std::vector<settings_case> rows = {
        {nullptr, nullptr, nullptr, 8765, 8766, "", {}},
        {"", "", "", 8765, 8766, "", {}},
        {"9000", "/srv/page", "9001", 9000, 9001, "/srv/page/", {}},
        {"9000", "/srv/page/", nullptr, 9000, 8766, "/srv/page/", {}},
        {"rel/dir", "webui", nullptr, 8765, 8766, "webui/",
         {"[bridge] warning: invalid PORT=\"rel/dir\"; using 8765"}},
        {"0x1f90", nullptr, "8765", 8765, 8766, "",
         {"[bridge] warning: invalid PORT=\"0x1f90\"; using 8765",
          "[bridge] warning: invalid WEBUI_PORT=\"8765\"; using 8766"}},
        {"9100", nullptr, "9100", 9100, 8766, "", {"[bridge] warning: invalid WEBUI_PORT=\"9100\"; using 8766"}},
        {nullptr, nullptr, "70000", 8765, 8766, "", {"[bridge] warning: invalid WEBUI_PORT=\"70000\"; using 8766"}},
        {nullptr, dir4094.c_str(), nullptr, 8765, 8766, dir4094 + "/", {}},
        {nullptr, dir4095.c_str(), nullptr, 8765, 8766, "",
         {"[bridge] warning: WEBUI_DIR is too long; not serving the web page"}},
    };
    for (const auto &r : rows) {
        g_listenPort = 8765;
        g_httpPort = 8766;
        g_webuiDir[0] = '\0';
        apply("PORT", r.port);
        apply("WEBUI_DIR", r.webui_dir);
        apply("WEBUI_PORT", r.webui_port);
        stderr_capture c;
        ASSERT_TRUE(stderr_capture_begin(&c));
        read_network_settings();
        std::vector<std::string> lines = stderr_capture_lines(&c);
        stderr_capture_end(&c);
        std::string label = std::string("PORT=") + (r.port ? r.port : "(unset)");
        EXPECT_EQ(g_listenPort, r.listen_port) << label;
        EXPECT_EQ(g_httpPort, r.http_port) << label;
        EXPECT_EQ(std::string(g_webuiDir), r.dir) << label;
        EXPECT_EQ(lines, r.warnings) << label;
        EXPECT_EQ(g_webuiHttpPort.load(), 0);
    }
    unsetenv("PORT");
    unsetenv("WEBUI_DIR");
    unsetenv("WEBUI_PORT");
}

// ---- the real process --------------------------------------------------------

// A TCP socket bound to 127.0.0.1:port as the bridge binds (SO_REUSEADDR, so
// that connections of earlier tests still in TIME_WAIT on the port do not
// count as holding it), or -1.
static int bound_socket(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, (sockaddr *)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

class Service : public ::testing::Test {
protected:
    void SetUp() override
    {
        opt.wait_ready = false;
        opt.port = free_port();
        port = opt.port;
    }
    void TearDown() override
    {
        bridge_process_stop(&bridge);
        if (ports_lock >= 0)
            close(ports_lock);
    }
    void start(const std::vector<std::string> &extra = {})
    {
        opt.env = extra;
        ASSERT_TRUE(bridge_process_start(&bridge, opt)) << bridge.failure;
    }
    bridge_options opt;
    int port = 0;
    bridge_process bridge;
    int ports_lock = -1;   // default_ports_lock, while held
};

TEST_F(Service, SigintAfterReadyShutsDownWithStatusZero)
{
    opt.web = true;
    start();
    int web_port = bridge.web_port;
    ASSERT_GE(child_wait_line(&bridge.child, k_ready_line, 15000), 0) << child_output(&bridge.child);
    // The listener threads log on their own; the ready line does not wait for
    // the WebSocket listener's.
    EXPECT_GE(child_wait_line(&bridge.child, "[bridge] listening on ws://127.0.0.1:" + std::to_string(port) +
                                           "/audio (loopback only, 16000 Hz, mono, s16)", 5000), 0);
    EXPECT_GE(child_wait_line(&bridge.child, "[bridge] serving webui at http://127.0.0.1:" + std::to_string(web_port) + "/",
                              5000), 0);
    // Another PORT than 8765: the address tells the page where the bridge is.
    std::string url = "http://127.0.0.1:" + std::to_string(web_port) + "/monideck.html?port=" + std::to_string(port);
    EXPECT_GE(child_line_of(&bridge.child, "[bridge] opened the web page in the default browser: " + url), 0);
    EXPECT_LT(child_line_of(&bridge.child, "opened the web page"), child_line_of(&bridge.child, "ready: press Start"));
    EXPECT_EQ(bridge_browser_opened(&bridge), url + "\n");

    child_signal(&bridge.child, SIGINT);
    EXPECT_EQ(child_wait_exit(&bridge.child, 15000), 0) << child_output(&bridge.child);
    // Nothing listens any more.
    EXPECT_EQ(tcp_connect(port, 100), -1);
}

TEST_F(Service, SigtermEndsLikeSigint)
{
    start();
    ASSERT_GE(child_wait_line(&bridge.child, k_ready_line, 15000), 0) << child_output(&bridge.child);
    child_signal(&bridge.child, SIGTERM);
    EXPECT_EQ(child_wait_exit(&bridge.child, 15000), 0) << child_output(&bridge.child);
}

TEST_F(Service, WithoutWebDirectoryTheWaitLastsTwoSecondsAndNoBrowserStarts)
{
    start();
    int warn = child_wait_line(&bridge.child, "[bridge] warning: WEBUI_DIR is not set; not serving the web page", 15000);
    ASSERT_GE(warn, 0) << child_output(&bridge.child);
    long long t0 = now_ms();
    int late = child_wait_line(&bridge.child, "[bridge] warning: webui HTTP server did not come up; not opening the browser", 15000);
    long long waited = now_ms() - t0;
    ASSERT_GT(late, warn);
    EXPECT_GE(waited, 1500);
    ASSERT_GE(child_wait_line(&bridge.child, k_ready_line, 5000), late);
    EXPECT_EQ(bridge_browser_opened(&bridge), "");
    child_signal(&bridge.child, SIGINT);
    EXPECT_EQ(child_wait_exit(&bridge.child, 15000), 0);
}

TEST_F(Service, SigintDuringTheStartUpWaitStillLogsReady)
{
    start();
    ASSERT_GE(child_wait_line(&bridge.child, "WEBUI_DIR is not set", 15000), 0) << child_output(&bridge.child);
    child_signal(&bridge.child, SIGINT);
    EXPECT_GE(child_wait_line(&bridge.child, k_ready_line, 5000), 0) << child_output(&bridge.child);
    EXPECT_EQ(child_wait_exit(&bridge.child, 15000), 0) << child_output(&bridge.child);
}

TEST_F(Service, PortTakenByAnotherProcessGivesStatusOneAfterTheReadyLine)
{
    int blocker = -1;
    {
        // Another program listening on the port.
        blocker = bound_socket(port);
        ASSERT_GE(blocker, 0);
        ASSERT_EQ(listen(blocker, 4), 0);
    }
    start();
    EXPECT_GE(child_wait_line(&bridge.child, "[bridge] bind/listen on port " + std::to_string(port) + " failed: ", 15000), 0)
        << child_output(&bridge.child);
    EXPECT_GE(child_wait_line(&bridge.child, k_ready_line, 15000), 0) << child_output(&bridge.child);
    EXPECT_EQ(child_wait_exit(&bridge.child, 15000), 1) << child_output(&bridge.child);
    close(blocker);
}

// Another program listening on 127.0.0.1:port until it is killed, or until
// this test program ends (a failed assertion skips the kill): a child
// process of its own, so the port is held by a process that is not the
// bridge's. Its pid, or -1.
static pid_t listen_in_another_process(int port)
{
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(ready[0]);
        int fd = bound_socket(port);
        char ok = fd >= 0 && listen(fd, 4) == 0 ? 'y' : 'n';
        (void)!write(ready[1], &ok, 1);
        for (;;)
            pause();
    }
    close(ready[1]);
    char ok = 'n';
    if (pid > 0 && (read(ready[0], &ok, 1) != 1 || ok != 'y')) {
        kill(pid, SIGKILL);
        waitpid(pid, NULL, 0);
        pid = -1;
    }
    close(ready[0]);
    return pid;
}

// Pages of the web-page port pass the Origin check of the control API and of
// the stream's upgrade only while the bridge's own listener holds that port:
// not when no listener was started, and not when another program holds it.
// The control port's own pages pass in every case, and the bridge runs on.
TEST_F(Service, WebPagePortPassesTheOriginCheckOnlyWhileOurListenerHoldsIt)
{
    struct row {
        const char *label;
        bool web_dir;          // WEBUI_DIR set: the listener is started
        bool held_by_other;    // another program listens on WEBUI_PORT first
        bool admitted;
        const char *line;      // start-up line that tells the case apart
    };
    const row rows[] = {
        {"our listener holds the port", true, false, true, "[bridge] serving webui at http://127.0.0.1:%d/"},
        {"no web directory", false, false, false, "[bridge] warning: WEBUI_DIR is not set; not serving the web page"},
        {"another program holds the port", true, true, false, "[bridge] webui HTTP bind/listen on port %d failed: "},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        int web_port = free_port();
        while (web_port == port)
            web_port = free_port();
        pid_t holder = -1;
        if (r.held_by_other) {
            holder = listen_in_another_process(web_port);
            ASSERT_GT(holder, 0) << "could not hold port " << web_port;
        }
        opt.web = r.web_dir;
        opt.web_port = web_port;
        start(r.web_dir ? std::vector<std::string>{} : std::vector<std::string>{"WEBUI_PORT=" + std::to_string(web_port)});
        ASSERT_GE(child_wait_line(&bridge.child, k_ready_line, 15000), 0) << child_output(&bridge.child);
        char line[160];
        snprintf(line, sizeof line, r.line, web_port);
        // The web-page listener logs from its own thread: its line may come
        // after the ready line.
        EXPECT_GE(child_wait_line(&bridge.child, line, 5000), 0) << child_output(&bridge.child);

        const std::string page = "http://127.0.0.1:" + std::to_string(web_port);
        for (const std::string &origin : {page, "http://localhost:" + std::to_string(web_port)}) {
            std::string reply = http_simple(port, "GET", "/control/state", "Origin: " + origin + "\r\n");
            if (r.admitted)
                EXPECT_EQ(reply, json_reply("200 OK", "{\"audio\":false}")) << origin;
            else
                EXPECT_EQ(reply, json_reply("403 Forbidden", "{\"ok\":false,\"error\":\"untrusted origin\"}")) << origin;
        }
        int ws = ws_connect(port, 5000, "Origin: " + page + "\r\n");
        EXPECT_EQ(ws >= 0, r.admitted) << "upgrade with Origin " << page;
        if (ws >= 0)
            close(ws);

        // The control port's own pages, and the bridge itself, are unaffected.
        const std::string own = "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n";
        EXPECT_EQ(http_simple(port, "GET", "/control/state", own), json_reply("200 OK", "{\"audio\":false}"));
        ws = ws_connect(port, 5000, own);
        EXPECT_GE(ws, 0) << "upgrade with the control port's Origin";
        if (ws >= 0)
            close(ws);
        child_signal(&bridge.child, SIGINT);
        EXPECT_EQ(child_wait_exit(&bridge.child, 15000), 0) << child_output(&bridge.child);
        if (holder > 0) {
            kill(holder, SIGKILL);
            waitpid(holder, NULL, 0);
        }
    }
}

TEST_F(Service, NoCaptureModeEndsWithStatusOne)
{
    start({"-CAPTURE_DEVICE"});
    EXPECT_EQ(child_wait_exit(&bridge.child, 15000), 1);
    EXPECT_GE(child_line_of(&bridge.child, "[bridge] error: no system-audio capture mode selected; refusing to fall back to the default microphone"), 0)
        << child_output(&bridge.child);
    EXPECT_EQ(child_line_of(&bridge.child, "ready:"), -1);
}

TEST_F(Service, ListDevicesEndsWithStatusZeroWhateverTheOtherVariables)
{
    start({"LIST_DEVICES=", "CAPTURE_DEVICE=no such device", "CAPTURE_LOOPBACK=1"});
    EXPECT_EQ(child_wait_exit(&bridge.child, 15000), 0) << child_output(&bridge.child);
    EXPECT_GE(child_line_of(&bridge.child, "[bridge] playback devices ("), 0) << child_output(&bridge.child);
    EXPECT_GE(child_line_of(&bridge.child, "Monitor of SystemOutput"), 0) << child_output(&bridge.child);
    EXPECT_EQ(child_line_of(&bridge.child, "error:"), -1) << child_output(&bridge.child);
}

static bool port_is_free(int p)
{
    int fd = bound_socket(p);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

// A bridge, a test program or a JavaScript test of this project (of this
// checkout or another). A socket whose process cannot be seen counts as ours
// unless another user owns it: only a program known to be foreign excuses a
// skip.
static bool held_by_this_project(const port_owner &o)
{
    if (o.pid < 0)
        return o.uid == getuid();
    std::string exe_name = o.exe.substr(o.exe.rfind('/') + 1);
    return exe_name == "bridge" || exe_name.rfind("test_", 0) == 0 ||
           o.exe.rfind(BRIDGE_SOURCE_DIR "/", 0) == 0 ||
           o.command.find(BRIDGE_SOURCE_DIR "/") != std::string::npos ||
           o.command.find("/tests/js/test_") != std::string::npos;
}

TEST_F(Service, PortsThatClashStartOneListenerAndStillServeThePage)
{
    // PORT 8766 with WEBUI_PORT unset gives both listeners the web-page
    // port's default; only the control listener is started, and it serves
    // the page too.
    // Every test of the project that takes a default port holds the
    // machine's lock on them while it runs, so once we hold it, one of the
    // project's programs on 8766 is a leftover or a missing lock: a failure,
    // not a skip. Connections of an earlier test may hold the port for a
    // moment while they close.
    ports_lock = default_ports_lock(300000);
    ASSERT_GE(ports_lock, 0) << "the lock on the default ports (" DEFAULT_PORTS_LOCK ") was not had in 5 minutes";
    if (!wait_until([] { return port_is_free(8766); }, 5000)) {
        port_owner o = port_find_owner(8766);
        if (!held_by_this_project(o))
            GTEST_SKIP() << "port 8766 is held by a program outside this project: " << port_owner_text(o);
        FAIL() << "port 8766 is held by " << port_owner_text(o)
               << ", a program of this project: left running by an earlier test, or run beside this one "
                  "without the lock " DEFAULT_PORTS_LOCK;
    }
    // WEBUI_PORT unset.
    opt.port = 8766;
    opt.web = true;
    start({"-WEBUI_PORT"});
    ASSERT_GE(child_wait_line(&bridge.child, k_ready_line, 15000), 0) << child_output(&bridge.child);
    EXPECT_GE(child_line_of(&bridge.child, "[bridge] warning: WEBUI_PORT and PORT are both 8766; not starting a second listener on it "
                      "(the page is still served at http://127.0.0.1:8766/monideck.html?port=8766)"), 0)
        << child_output(&bridge.child);
    EXPECT_EQ(child_line_of(&bridge.child, "serving webui at"), -1);
    EXPECT_EQ(child_line_of(&bridge.child, "bind/listen on port"), -1);
    EXPECT_GE(child_line_of(&bridge.child, "[bridge] warning: webui HTTP server did not come up; not opening the browser"), 0);
    std::string reply = http_simple(8766, "GET", "/monideck.html");
    EXPECT_EQ(http_status(reply), 200) << reply.substr(0, 200);
    // The page comes from the control port, whose Origin passes; the web-page
    // port's default, where nothing of ours listens, does not.
    for (int origin_port : {8766, 8765}) {
        reply = http_simple(8766, "GET", "/control/state", "Origin: http://127.0.0.1:" + std::to_string(origin_port) + "\r\n");
        EXPECT_EQ(http_status(reply), origin_port == 8766 ? 200 : 403) << origin_port;
    }
    child_signal(&bridge.child, SIGINT);
    EXPECT_EQ(child_wait_exit(&bridge.child, 15000), 0);
}
