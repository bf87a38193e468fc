// Thread creations that fail: the client thread of an accepted connection and
// the thread of a web-page connection (in-process, behind the real
// listeners) and each service thread of the real
// process (a bridge built with the same failing pthread_create). This
// program is linked with -Wl,--wrap=pthread_create (support/thread_fault.h).
#include <poll.h>
#include <stdio.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/service.h"
#include "net/xn.h"
#include "server/http.h"
#include "server/session.h"
#include "server/slots.h"
#include "support/bridge_process.h"
#include "support/listener_fixture.h"
#include "support/net_client.h"
#include "support/proc_probe.h"
#include "support/test_env.h"
#include "support/thread_fault.h"

namespace {

// True when the peer closed fd (end of stream) within ms, with nothing sent.
bool sees_end_of_stream(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1)
        return false;
    char c;
    return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

// Refuses the next thread with this entry, connects to port, and expects the
// connection closed unanswered with that one creation refused.
void expect_refused_and_closed(thread_entry entry, int port)
{
    int refused_before = thread_fault_refused();
    thread_fault_arm(entry);
    int fd = tcp_connect(port);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(sees_end_of_stream(fd, 5000)) << "the connection was not closed";
    close(fd);
    EXPECT_EQ(thread_fault_refused(), refused_before + 1);
}

class RefusedClientThread : public ListenerTest {};

}  // namespace

// The listener allocates the slot, cannot start its thread and tears the slot
// down itself: the connection is closed unanswered, the slot is free again
// (its thread was never created, so there is nothing to join at reuse), and
// the next connection gets the same slot and is served.
TEST_F(RefusedClientThread, SlotIsFreedSocketClosedAndTheNextConnectionServed)
{
    start_listener();
    expect_refused_and_closed(client_thread, port_);
    EXPECT_TRUE(wait_until([&] { return log_count("[bridge] failed to create client thread") == 1; }));
    ASSERT_TRUE(wait_until([] { return read_slot(0).in_use == 0; }));
    slot_view v = read_slot(0);
    EXPECT_EQ(v.fd, -1);
    EXPECT_EQ(v.streaming, 0);
    EXPECT_EQ(v.generation, 1u);
    EXPECT_EQ(v.thread_started, 0);

    int next = ws_connect(port_);
    ASSERT_GE(next, 0) << "the listener no longer serves";
    EXPECT_TRUE(wait_until([] { return read_slot(0).streaming == 1; }));
    EXPECT_EQ(read_slot(0).generation, 2u);
    EXPECT_TRUE(wait_until([] { return read_slot(0).thread_started == 1; }));
    EXPECT_EQ(count_in_use(), 1);
    EXPECT_EQ(log_count("[bridge] failed to create client thread"), 1);
    close(next);
}

// The web-page listener accepts the connection, cannot start its thread and
// closes it unanswered, holding nothing for it; the next connection is served.
TEST(RefusedWebPageThread, ConnectionIsClosedNothingHeldAndTheNextServed)
{
    xn_ignore_sigpipe();
    snprintf(g_webuiDir, sizeof g_webuiDir, "%s", BRIDGE_SOURCE_DIR "/webui/");
    g_httpPort = free_port();
    g_running = 1;
    pthread_t listener;
    ASSERT_EQ(pthread_create(&listener, NULL, http_server_thread, NULL), 0);
    ASSERT_TRUE(wait_until([] { return g_httpServerUp.load() == 1; }));
    int fds_before = proc_read_usage(getpid()).fds;
    expect_refused_and_closed(http_conn_thread, g_httpPort);
    // The listener's end of it is closed too.
    EXPECT_TRUE(wait_until([&] { return proc_read_usage(getpid()).fds == fds_before; }))
        << proc_read_usage(getpid()).fds << " descriptors, " << fds_before << " before";

    std::string page = http_simple(g_httpPort, "GET", "/");
    EXPECT_EQ(http_status(page), 200) << page.substr(0, 200);

    g_running = 0;
    pthread_join(listener, NULL);
    xn_close(g_httpListenFd.exchange(-1));
    g_httpServerUp = 0;
    g_webuiDir[0] = '\0';
    g_running = 1;
}

namespace {

struct service_case {
    const char *refuse;             // BRIDGE_REFUSE_THREAD
    const char *line;               // what the bridge logs
    bool goes_on;                   // start-up reaches the ready line
};

// Nothing the bridge started is left once its main has returned: every
// thread ended, the model check's child process reaped, every socket closed.
const char *const kNothingLeft = "thread_fault: refused 1, threads running 0, children 0, sockets 0";

}  // namespace

TEST(RefusedServiceThread, EndsWithItsLineAndItsStatusAndLeavesNothing)
{
    ASSERT_TRUE(file_exists(test_model_path())) << test_model_path();
    const service_case cases[] = {
        {"broadcast", "[bridge] failed to start broadcast thread", false},
        {"watch", "[bridge] failed to start device watch thread", false},
        {"server", "[bridge] failed to start server thread", false},
        {"webui", "[bridge] warning: failed to start the webui HTTP server; the page will not be served", true},
    };
    for (const service_case &c : cases) {
        SCOPED_TRACE(c.refuse);
        bridge_options o;
        o.web = true;
        // The model check runs in a child process forked at start-up; the
        // shutdown must not leave it behind.
        o.model = true;
        o.env = {std::string("BRIDGE_REFUSE_THREAD=") + c.refuse};
        o.binary = BRIDGE_THREAD_FAULT_BINARY;
        o.wait_ready = false;
        bridge_process bridge;
        ASSERT_TRUE(bridge_process_start(&bridge, o)) << bridge.failure;
        EXPECT_GE(child_wait_line(&bridge.child, c.line, 15000), 0) << child_output(&bridge.child);
        if (c.goes_on) {
            ASSERT_GE(child_wait_line(&bridge.child, k_ready_line, 15000), 0) << child_output(&bridge.child);
            EXPECT_GE(child_count_lines(&bridge.child, "warning: webui HTTP server did not come up"), 1);
            EXPECT_EQ(http_status(bridge_control(&bridge, "state")), 200);
            child_signal(&bridge.child, SIGINT);
            EXPECT_EQ(child_wait_exit(&bridge.child, 15000), 0) << child_output(&bridge.child);
        } else {
            EXPECT_EQ(child_wait_exit(&bridge.child, 15000), 1) << child_output(&bridge.child);
            EXPECT_EQ(child_count_lines(&bridge.child, "ready:"), 0);
        }
        EXPECT_EQ(child_count_lines(&bridge.child, kNothingLeft), 1) << child_output(&bridge.child);
        bridge_process_stop(&bridge);
    }
}
