// The control API over real loopback connections, with handle_connection
// running in this process: the Host and Origin matrix, the preflight, the
// disabled and waiting paths, methods and paths, and every JSON reply byte
// for byte. The audio state comes from a test function in g_controlAction;
// Start and Stop run the real bridge_activate / bridge_deactivate without an
// audio context (a Start then fails and rolls back).
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/activate.h"
#include "bridge/devices.h"
#include "bridge/service.h"
#include "net/xn.h"
#include "server/control.h"
#include "server/http.h"
#include "support/inproc_conn.h"
#include "support/net_client.h"
#include "support/stderr_capture.h"
#include "support/test_env.h"
#include "support/thread_probe.h"

namespace {

const sighandler_t g_sigpipe_ignored = xn_ignore_sigpipe();

const int kControlPort = 8765;
const int kWebPort = 8766;

const std::string kPreflight =
    "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Content-Type\r\nConnection: close\r\n\r\n";
const std::string k403 = json_reply("403 Forbidden", "{\"ok\":false,\"error\":\"untrusted origin\"}");
const std::string k503 =
    json_reply("503 Service Unavailable", "{\"ok\":false,\"error\":\"control disabled\"}");
const std::string k404 = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string k405 =
    "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// A request from the page: Host names the control port, Origin the page.
std::string request(const std::string &method, const std::string &path,
                    const std::string &extra = "Origin: http://127.0.0.1:8766\r\n")
{
    return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n" + extra + "\r\n";
}

// The audio state the API sees, and how often it asked.
std::atomic<int> g_fake_audio{0};
std::atomic<int> g_fake_calls{0};
int fake_action(void)
{
    g_fake_calls++;
    return g_fake_audio.load();
}

class ControlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_listenPort = kControlPort;
        g_webuiHttpPort.store(kWebPort);
        g_fake_audio.store(0);
        g_fake_calls.store(0);
        g_controlAction.store(fake_action);
        g_controlEnabled.store(1);
        ASSERT_TRUE(stderr_capture_begin(&log_));
    }
    void TearDown() override
    {
        stderr_capture_end(&log_);
        g_controlEnabled.store(0);
        g_controlAction.store(nullptr);
    }
    std::vector<std::string> log_lines() { return stderr_capture_lines(&log_); }
    std::string log_text() { return stderr_capture_text(&log_); }
    std::string send(const std::string &raw)
    {
        inproc_reply rep = inproc_exchange(handle_connection, raw);
        EXPECT_EQ(rep.result, -1);
        return rep.bytes;
    }

    stderr_capture log_;
};

// ---- Host and Origin ----------------------------------------------------

TEST(CheckHostOrigin, Matrix)
{
    g_listenPort = kControlPort;
    struct row {
        const char *headers;   // header lines after the request line
        int web_port;          // g_webuiHttpPort
        int trusted;
    } rows[] = {
        // Host alone (programs other than browsers send no Origin)
        {"Host: 127.0.0.1:8765\r\n", 8766, 1},
        {"Host: localhost:8765\r\n", 8766, 1},
        {"host: localhost:8765\r\n", 8766, 1},            // header name in any case
        {"Host: \t127.0.0.1:8765  \r\n", 8766, 1},        // blanks around the value
        {"", 8766, 0},                                    // no Host
        {"Host:\r\n", 8766, 0},                           // empty Host
        {"Host:   \r\n", 8766, 0},
        {"Host : 127.0.0.1:8765\r\n", 8766, 0},           // blank before colon: no Host
        {"Host: LOCALHOST:8765\r\n", 8766, 0},
        {"Host: localhost\r\n", 8766, 0},                 // port omitted
        {"Host: 127.0.0.1\r\n", 8766, 0},
        {"Host: localhost:8766\r\n", 8766, 0},            // the web-page port
        {"Host: 127.0.0.1:8766\r\n", 8766, 0},
        {"Host: evil.example:8765\r\n", 8766, 0},         // DNS rebinding
        {"Host: 127.0.0.2:8765\r\n", 8766, 0},
        {"Host: [::1]:8765\r\n", 8766, 0},
        {"Host: 127.0.0.1:08765\r\n", 8766, 0},
        // What a compare by prefix, by suffix or blind to case would let in
        {"Host: 127.0.0.1:87650\r\n", 8766, 0},
        {"Host: localhost:8765.evil.example\r\n", 8766, 0},
        {"Host: localhost:8765 evil\r\n", 8766, 0},
        {"Host: 127.0.0.1:876\r\n", 8766, 0},
        {"Host: localhost:\r\n", 8766, 0},
        {"Host: evil.localhost:8765\r\n", 8766, 0},
        {"Host: 1127.0.0.1:8765\r\n", 8766, 0},
        {"Host: Localhost:8765\r\n", 8766, 0},
        {"Host: 127.0.0.1:8765\r\nHost: evil\r\n", 8766, 1},   // first of two
        {"Host: evil\r\nHost: 127.0.0.1:8765\r\n", 8766, 0},
        // Origin on the allow-list: both schemes, both hosts, both ports
        {"Host: 127.0.0.1:8765\r\nOrigin: http://127.0.0.1:8766\r\n", 8766, 1},
        {"Host: 127.0.0.1:8765\r\nOrigin: http://localhost:8766\r\n", 8766, 1},
        {"Host: 127.0.0.1:8765\r\nOrigin: https://127.0.0.1:8766\r\n", 8766, 1},
        {"Host: 127.0.0.1:8765\r\nOrigin: https://localhost:8766\r\n", 8766, 1},
        {"Host: 127.0.0.1:8765\r\nOrigin: http://127.0.0.1:8765\r\n", 8766, 1},
        {"Host: localhost:8765\r\nOrigin: https://localhost:8765\r\n", 8766, 1},
        {"Host: 127.0.0.1:8765\r\norigin: http://127.0.0.1:8766 \r\n", 8766, 1},
        // Origin refused
        {"Host: 127.0.0.1:8765\r\nOrigin: http://127.0.0.1:8766/\r\n", 8766, 0},
        {"Host: 127.0.0.1:8765\r\nOrigin: null\r\n", 8766, 0},
        {"Host: 127.0.0.1:8765\r\nOrigin:\r\n", 8766, 0},
        {"Host: 127.0.0.1:8765\r\nOrigin:  \t\r\n", 8766, 0},
        {"Host: 127.0.0.1:8765\r\nOrigin: http://127.0.0.1\r\n", 8766, 0},
        {"Host: 127.0.0.1:8765\r\nOrigin: HTTP://127.0.0.1:8766\r\n", 8766, 0},
        {"Host: 127.0.0.1:8765\r\nOrigin: http://LOCALHOST:8766\r\n", 8766, 0},
        {"Host: 127.0.0.1:8765\r\nOrigin: ws://127.0.0.1:8765\r\n", 8766, 0},
        {"Host: 127.0.0.1:8765\r\nOrigin: http://evil.example\r\n", 8766, 0},
        {"Host: 127.0.0.1:8765\r\nOrigin: http://127.0.0.1:9999\r\n", 8766, 0},
        {"Host: 127.0.0.1:8765\r\nOrigin: http://127.0.0.1:8766.evil.example\r\n", 8766, 0},
        // What a compare by prefix, by suffix or blind to case would let in
        {"Host: 127.0.0.1:8765\r\nOrigin: http://127.0.0.1:87660\r\n", 8766, 0},
        {"Host: 127.0.0.1:8765\r\nOrigin: http://localhost:8765.evil.example\r\n", 8766, 0},
        {"Host: 127.0.0.1:8765\r\nOrigin: https://localhost:8766@evil.example\r\n", 8766, 0},
        {"Host: 127.0.0.1:8765\r\nOrigin: http://127.0.0.1:876\r\n", 8766, 0},
        {"Host: 127.0.0.1:8765\r\nOrigin: http://\r\n", 8766, 0},
        {"Host: 127.0.0.1:8765\r\nOrigin: http://evil.localhost:8766\r\n", 8766, 0},
        {"Host: 127.0.0.1:8765\r\nOrigin: xhttp://127.0.0.1:8765\r\n", 8766, 0},
        {"Host: 127.0.0.1:8765\r\nOrigin: Https://Localhost:8765\r\n", 8766, 0},
        {"Host: 127.0.0.1:8765\r\nOrigin: http://127.0.0.1:8766\r\nOrigin: null\r\n", 8766, 1},
        {"Host: 127.0.0.1:8765\r\nOrigin: null\r\nOrigin: http://127.0.0.1:8766\r\n", 8766, 0},
        // Web-page listener never started: its port is not admitted
        {"Host: 127.0.0.1:8765\r\nOrigin: http://127.0.0.1:8766\r\n", 0, 0},
        {"Host: 127.0.0.1:8765\r\nOrigin: http://127.0.0.1:8765\r\n", 0, 1},
        {"Host: 127.0.0.1:8765\r\n", 0, 1},
        // A web-page port elsewhere is the one admitted
        {"Host: 127.0.0.1:8765\r\nOrigin: http://127.0.0.1:9000\r\n", 9000, 1},
        {"Host: 127.0.0.1:8765\r\nOrigin: http://127.0.0.1:8766\r\n", 9000, 0},
    };
    for (const auto &r : rows) {
        g_webuiHttpPort.store(r.web_port);
        http_request req;
        snprintf(req.text, sizeof req.text, "GET /control/state HTTP/1.1\r\n%s\r\n", r.headers);
        ASSERT_EQ(parse_request_line(&req), 0);
        EXPECT_EQ(check_host_origin(&req), r.trusted) << r.headers << "web port " << r.web_port;
    }
    g_webuiHttpPort.store(0);
}

TEST(CheckHostOrigin, FollowsTheConfiguredControlPort)
{
    g_listenPort = 40000;
    g_webuiHttpPort.store(40001);
    http_request req;
    snprintf(req.text, sizeof req.text,
             "GET /audio HTTP/1.1\r\nHost: localhost:40000\r\nOrigin: https://localhost:40001\r\n\r\n");
    ASSERT_EQ(parse_request_line(&req), 0);
    EXPECT_EQ(check_host_origin(&req), 1);
    snprintf(req.text, sizeof req.text, "GET /audio HTTP/1.1\r\nHost: localhost:8765\r\n\r\n");
    EXPECT_EQ(check_host_origin(&req), 0);
    g_listenPort = kControlPort;
    g_webuiHttpPort.store(0);
}

TEST_F(ControlTest, RefusedRequestsGetThe403BodyBeforeAnythingElse)
{
    for (const char *raw :
         {"GET /control/state HTTP/1.1\r\n\r\n",
          "OPTIONS /control/start HTTP/1.1\r\nHost: 127.0.0.1:8765\r\nOrigin: http://evil.example\r\n\r\n",
          "POST /control/start HTTP/1.1\r\nHost: 127.0.0.1:8765\r\nOrigin: null\r\n\r\n",
          "GET /control/nothing HTTP/1.1\r\nHost: 127.0.0.1:8766\r\n\r\n"}) {
        EXPECT_EQ(send(raw), k403) << raw;
    }
    g_controlEnabled.store(0);
    EXPECT_EQ(send("GET /control/state HTTP/1.1\r\nHost: evil\r\n\r\n"), k403);
    EXPECT_EQ(g_fake_calls.load(), 0);
    EXPECT_EQ(log_text(), "");
}

// ---- preflight ----------------------------------------------------------

TEST_F(ControlTest, PreflightIsTheFixed204ForAnyControlPathEvenWhenDisabled)
{
    ASSERT_EQ(kPreflight.size(), 172u);
    const char *paths[] = {"/control/start", "/control/stop", "/control/state", "/control/",
                           "/control/unknown?x=1"};
    for (int enabled : {1, 0}) {
        g_controlEnabled.store(enabled);
        for (const char *p : paths) {
            std::string extra = "Origin: http://127.0.0.1:8766\r\n"
                                "Access-Control-Request-Method: POST\r\n"
                                "Access-Control-Request-Headers: content-type\r\n";
            EXPECT_EQ(send(request("OPTIONS", p, extra)), kPreflight) << p << " enabled " << enabled;
        }
    }
    g_controlAction.store(nullptr);
    EXPECT_EQ(send(request("OPTIONS", "/control/start")), kPreflight);
    EXPECT_EQ(g_fake_calls.load(), 0);
    EXPECT_EQ(log_text(), "");
}

// ---- disabled -----------------------------------------------------------

TEST_F(ControlTest, DisabledOrWithoutHookAnswers503)
{
    g_controlEnabled.store(0);
    EXPECT_EQ(send(request("GET", "/control/state")), k503);
    EXPECT_EQ(send(request("POST", "/control/start")), k503);
    EXPECT_EQ(send(request("GET", "/control/nothing")), k503);
    g_controlEnabled.store(1);
    g_controlAction.store(nullptr);
    EXPECT_EQ(send(request("POST", "/control/stop")), k503);
    EXPECT_EQ(g_fake_calls.load(), 0);
    EXPECT_EQ(log_text(), "");
}

// The thread serving the connection, noted by handle_noting_thread, so that
// a test can see where it waits.
std::atomic<pid_t> g_handlerTid{0};

int handle_noting_thread(int fd)
{
    g_handlerTid.store(thread_id());
    return handle_connection(fd);
}

// True once the serving thread sleeps in the kernel waiting for m: a futex
// wait whose address lies inside m (a mutex that is taken waits on a word of
// its own), whatever the C library or a sanitizer's wrapper does before.
bool wait_for_lock_waiter(pthread_mutex_t *m, int timeout_ms)
{
    unsigned long lo = (unsigned long)m, hi = lo + sizeof *m - 1;
    return wait_until(
        [&] {
            pid_t tid = g_handlerTid.load();
            return tid != 0 && thread_blocked_in(tid, SYS_futex, lo, hi);
        },
        timeout_ms);
}

TEST_F(ControlTest, RequestThatWaitedWhileShutdownDisabledControlGets503AndStartsNothing)
{
    pthread_mutex_lock(&g_controlLock);   // the shutdown holds the lock...
    g_handlerTid.store(0);
    inproc_conn c;
    ASSERT_TRUE(inproc_open(&c, handle_noting_thread));
    ASSERT_TRUE(tcp_send(c.client_fd, request("POST", "/control/start")));
    bool queued = wait_for_lock_waiter(&g_controlLock, 3000);
    g_controlEnabled.store(0);              // ...clears the flag...
    pthread_mutex_unlock(&g_controlLock);   // ...and releases it.
    ASSERT_TRUE(queued) << "the request never waited for g_controlLock";
    std::string reply = tcp_read_all(c.client_fd, 5000);
    EXPECT_EQ(inproc_finish(&c), -1);
    inproc_close(&c);
    EXPECT_EQ(reply, k503);
    EXPECT_EQ(g_fake_calls.load(), 0);
    EXPECT_EQ(log_text(), "");
}

TEST_F(ControlTest, StateQueryWaitsForARunningSequenceAndReportsWhatItLeft)
{
    pthread_mutex_lock(&g_controlLock);   // a Start in progress
    g_handlerTid.store(0);
    inproc_conn c;
    ASSERT_TRUE(inproc_open(&c, handle_noting_thread));
    ASSERT_TRUE(tcp_send(c.client_fd, request("GET", "/control/state")));
    ASSERT_TRUE(wait_for_lock_waiter(&g_controlLock, 3000));
    std::string early = tcp_read_all(c.client_fd, 200);
    g_fake_audio.store(1);                // the Start succeeded
    pthread_mutex_unlock(&g_controlLock);
    std::string reply = tcp_read_all(c.client_fd, 5000);
    EXPECT_EQ(inproc_finish(&c), -1);
    inproc_close(&c);
    EXPECT_EQ(early, "");
    EXPECT_EQ(reply, json_reply("200 OK", "{\"audio\":true}"));
}

// What the shutdown waits for: a request queued for the lock is still under
// way, and the wait ends only once its reply has been written whole.
TEST_F(ControlTest, WaitForRepliesLastsUntilAQueuedRequestHasWrittenItsReply)
{
    EXPECT_EQ(control_wait_replies(0), 0) << "nothing under way yet";
    pthread_mutex_lock(&g_controlLock);
    g_handlerTid.store(0);
    inproc_conn c;
    ASSERT_TRUE(inproc_open(&c, handle_noting_thread));
    ASSERT_TRUE(tcp_send(c.client_fd, request("GET", "/control/state")));
    bool queued = wait_for_lock_waiter(&g_controlLock, 3000);
    long long t0 = now_ms();
    int held = control_wait_replies(300);
    long long waited = now_ms() - t0;
    pthread_mutex_unlock(&g_controlLock);
    ASSERT_TRUE(queued) << "the request never waited for g_controlLock";
    EXPECT_EQ(held, -1) << "returned while a request waited for the lock";
    EXPECT_GE(waited, 300);

    EXPECT_EQ(control_wait_replies(5000), 0);
    EXPECT_EQ(tcp_read_all(c.client_fd, 5000), json_reply("200 OK", "{\"audio\":false}"));
    EXPECT_EQ(inproc_finish(&c), -1);
    inproc_close(&c);
}

// ---- methods, paths and replies -----------------------------------------

TEST_F(ControlTest, WrongMethodIs405AndUnknownPathIs404)
{
    struct row {
        const char *method, *path;
        const std::string *reply;
    } rows[] = {
        {"GET", "/control/start", &k405},   {"GET", "/control/stop", &k405},
        {"POST", "/control/state", &k405},  {"get", "/control/state", &k405},
        {"post", "/control/start", &k405},  {"post", "/control/stop", &k405},
        {"PUT", "/control/start", &k405},   {"HEAD", "/control/state", &k405},
        {"Options", "/control/stop", &k405},
        {"GET", "/control/", &k404},        {"POST", "/control/", &k404},
        {"GET", "/control/State", &k404},   {"POST", "/control/START", &k404},
        {"GET", "/control/state/", &k404},  {"POST", "/control/start/x", &k404},
    };
    for (int audio : {0, 1}) {
        g_fake_audio.store(audio);
        for (const auto &r : rows)
            EXPECT_EQ(send(request(r.method, r.path)), *r.reply) << r.method << " " << r.path;
    }
    EXPECT_EQ(log_text(), "");
}

TEST_F(ControlTest, StateAndNoOpsAreExactRepliesWithoutLogLines)
{
    g_fake_audio.store(0);
    EXPECT_EQ(send(request("GET", "/control/state")), json_reply("200 OK", "{\"audio\":false}"));
    EXPECT_EQ(send(request("GET", "/control/state?cache=1", "")),
              json_reply("200 OK", "{\"audio\":false}"));
    EXPECT_EQ(send(request("POST", "/control/stop")),
              json_reply("200 OK", "{\"ok\":true,\"audio\":false,\"noop\":true}"));

    g_fake_audio.store(1);
    EXPECT_EQ(send(request("GET", "/control/state")), json_reply("200 OK", "{\"audio\":true}"));
    EXPECT_EQ(send(request("POST", "/control/start", "Content-Type: application/json\r\n"
                                                     "Content-Length: 2\r\n\r\n{}")),
              json_reply("200 OK", "{\"ok\":true,\"audio\":true,\"noop\":true}"));
    EXPECT_EQ(log_text(), "");
    EXPECT_EQ(g_fake_calls.load(), 5);
}

TEST_F(ControlTest, FailedStartAnswers500AndLogsTheRollback)
{
    // No audio context: the real Start cannot open anything and undoes itself.
    g_lifecycle.context_ready = 0;
    g_fake_audio.store(0);
    EXPECT_EQ(send(request("POST", "/control/start")),
              json_reply("500 Internal Server Error",
                         "{\"ok\":false,\"audio\":false,\"error\":\"audio start failed\"}"));
    std::vector<std::string> lines = log_lines();
    ASSERT_GE(lines.size(), 2u) << log_text();
    EXPECT_EQ(lines.front(), "[bridge] control: start requested (audio currently stopped)");
    EXPECT_EQ(lines.back(), "[bridge] control: start FAILED (rolled back); audio remains stopped");
    EXPECT_NE(log_text().find("[bridge] error: audio context is unavailable; cannot start audio"),
              std::string::npos)
        << log_text();
    EXPECT_EQ(bridge_is_active(), 0);
    // The state afterwards: stopped.
    EXPECT_EQ(send(request("GET", "/control/state")), json_reply("200 OK", "{\"audio\":false}"));
}

TEST_F(ControlTest, StopRunsTheSequenceAndAnswersStopped)
{
    g_fake_audio.store(1);
    EXPECT_EQ(send(request("POST", "/control/stop")),
              json_reply("200 OK", "{\"ok\":true,\"audio\":false}"));
    std::vector<std::string> lines = log_lines();
    ASSERT_GE(lines.size(), 2u) << log_text();
    EXPECT_EQ(lines.front(), "[bridge] control: stop requested (audio currently running)");
    EXPECT_EQ(lines.back(), "[bridge] control: stop complete; audio is now stopped");
}

TEST_F(ControlTest, HostNamingTheControlPortIsAnsweredOnEitherPort)
{
    // A non-browser client on the web-page port that names the control
    // port in Host is answered as on the control port.
    EXPECT_EQ(send("GET /control/state HTTP/1.1\r\nHost: localhost:8765\r\n\r\n"),
              json_reply("200 OK", "{\"audio\":false}"));
}

TEST_F(ControlTest, ReplyToAPeerThatLeftIsDroppedQuietly)
{
    inproc_conn c;
    ASSERT_TRUE(inproc_open(&c, handle_connection));
    ASSERT_TRUE(tcp_send(c.client_fd, request("GET", "/control/state")));
    inproc_close(&c);
    EXPECT_EQ(inproc_finish(&c), -1);
    // The lock was released: the next request is served at once.
    EXPECT_EQ(send(request("GET", "/control/state")), json_reply("200 OK", "{\"audio\":false}"));
}

}  // namespace
