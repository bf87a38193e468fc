// The running bridge as curl sees it: the page on both ports, the CORS
// preflight, state/start/stop with the page's Origin, and the refusals a
// foreign page gets. Real process, real PulseAudio (private null sinks), real
// HTTP client.
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/bridge_process.h"
#include "support/net_client.h"
#include "support/test_env.h"

namespace {

class CurlBridge : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string out;
        if (run_command({"curl", "--version"}, &out) != 0)
            FAIL() << "curl is missing: apt-get install curl (scripts/setup.sh lists it)";
        bridge_options o;
        o.web = true;
        ASSERT_TRUE(bridge_process_start(&bridge, o)) << bridge.failure;
        port = bridge.port;
        web_port = bridge.web_port;
        // The listener sets its flag, which the ready line waits for, a
        // moment before it writes its own line.
        ASSERT_GE(child_wait_line(&bridge.child, "[bridge] serving webui at http://127.0.0.1:" +
                                                     std::to_string(web_port) + "/ (loopback only)",
                                  20000),
                  0)
            << child_output(&bridge.child);
        page = read_file(BRIDGE_SOURCE_DIR "/webui/monideck.html");
        ASSERT_FALSE(page.empty());
    }
    void TearDown() override
    {
        if (bridge.child.pid > 0) {
            child_signal(&bridge.child, SIGINT);
            EXPECT_EQ(child_wait_exit(&bridge.child, 20000), 0) << child_output(&bridge.child);
        }
        bridge_process_stop(&bridge);
    }

    // curl -i: status line, headers and body exactly as received.
    std::string curl(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {"curl", "-s", "-i", "--max-time", "30"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out;
        int rc = run_command(argv, &out);
        EXPECT_EQ(rc, 0) << "curl failed: " << out;
        return out;
    }
    std::string url(int p, const std::string &path)
    {
        return "http://127.0.0.1:" + std::to_string(p) + path;
    }
    std::string page_origin() { return "Origin: http://127.0.0.1:" + std::to_string(web_port); }
    // A POST as the page makes it: from its origin, JSON content type.
    std::string post(const std::string &path, const std::string &origin)
    {
        return curl({"-X", "POST", "-H", origin, "-H", "Content-Type: application/json", "-d", "{}",
                     url(port, path)});
    }

    int port = 0, web_port = 0;
    bridge_process bridge;
    std::string page;
};

TEST_F(CurlBridge, PageOnBothPortsPreflightStartStopAndForeignOrigins)
{
    std::string page_reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                             std::to_string(page.size()) +
                             "\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n" + page;
    EXPECT_EQ(curl({url(web_port, "/")}), page_reply);
    EXPECT_EQ(curl({url(web_port, "/monideck.html?port=" + std::to_string(port))}), page_reply);
    EXPECT_EQ(curl({url(port, "/index.html")}), page_reply);
    // The server logs the line after its last send, so the client may have
    // the whole reply a moment before the line is written.
    std::string served = "[bridge] served /monideck.html (" + std::to_string(page.size()) + " bytes)";
    wait_until([&] { return child_count_lines(&bridge.child, served) >= 3; });
    EXPECT_EQ(child_count_lines(&bridge.child, served), 3);
    // A supplied asset that is not there.
    EXPECT_EQ(curl({url(web_port, "/dpdfnet2.onnx")}),
              "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");

    // The browser's preflight for the page's POST.
    std::string preflight = curl({"-X", "OPTIONS", "-H", page_origin(), "-H",
                                  "Access-Control-Request-Method: POST", "-H",
                                  "Access-Control-Request-Headers: content-type",
                                  url(port, "/control/start")});
    EXPECT_EQ(preflight,
              "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: *\r\n"
              "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
              "Access-Control-Allow-Headers: Content-Type\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(preflight.size(), 172u);

    EXPECT_EQ(curl({"-H", page_origin(), url(port, "/control/state")}),
              json_reply("200 OK", "{\"audio\":false}"));

    EXPECT_EQ(post("/control/start", page_origin()),
              json_reply("200 OK", "{\"ok\":true,\"audio\":true}"))
        << child_output(&bridge.child);
    EXPECT_GE(child_wait_line(&bridge.child, "[bridge] control: start complete; audio is now running", 5000),
              0);
    EXPECT_EQ(curl({"-H", page_origin(), url(port, "/control/state")}),
              json_reply("200 OK", "{\"audio\":true}"));

    // The stream the page's meter reads: 20 ms binary frames of 640 bytes.
    int ws = ws_connect(port);
    ASSERT_GE(ws, 0);
    unsigned char frame[644];
    ASSERT_TRUE(tcp_read_exact(ws, frame, sizeof frame, 5000));
    EXPECT_EQ(frame[0], 0x82);
    EXPECT_EQ(frame[1], 0x7E);
    EXPECT_EQ(frame[2], 0x02);
    EXPECT_EQ(frame[3], 0x80);
    close(ws);

    EXPECT_EQ(post("/control/start", page_origin()),
              json_reply("200 OK", "{\"ok\":true,\"audio\":true,\"noop\":true}"));

    // A foreign page: refused before anything runs, the preflight too.
    std::string forbidden = json_reply("403 Forbidden", "{\"ok\":false,\"error\":\"untrusted origin\"}");
    EXPECT_EQ(post("/control/stop", "Origin: http://evil.example"), forbidden);
    EXPECT_EQ(curl({"-X", "OPTIONS", "-H", "Origin: http://evil.example", url(port, "/control/stop")}),
              forbidden);
    EXPECT_EQ(curl({"-H", "Origin: null", url(port, "/control/state")}), forbidden);
    // A browser on the web-page port names that port in Host.
    EXPECT_EQ(curl({url(web_port, "/control/state")}), forbidden);
    // Rebinding: the right port under another name.
    EXPECT_EQ(curl({"-H", "Host: evil.example:" + std::to_string(port), url(port, "/control/state")}),
              forbidden);
    EXPECT_EQ(curl({"-H", page_origin(), url(port, "/control/state")}),
              json_reply("200 OK", "{\"audio\":true}"));

    EXPECT_EQ(post("/control/stop", page_origin()),
              json_reply("200 OK", "{\"ok\":true,\"audio\":false}"));
    EXPECT_GE(child_wait_line(&bridge.child, "[bridge] control: stop complete; audio is now stopped", 5000),
              0);
    EXPECT_EQ(post("/control/stop", page_origin()),
              json_reply("200 OK", "{\"ok\":true,\"audio\":false,\"noop\":true}"));
    EXPECT_EQ(curl({"-H", page_origin(), url(port, "/control/state")}),
              json_reply("200 OK", "{\"audio\":false}"));
    EXPECT_EQ(curl({"-X", "GET", url(port, "/control/start")}),
              "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

}  // namespace
