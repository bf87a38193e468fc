// Request reading, routing, header lookup and the static assets, driven over
// real loopback connections with handle_connection running in this process;
// plus the web-page listener thread itself.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/service.h"
#include "net/xn.h"
#include "server/control.h"
#include "server/http.h"
#include "support/inproc_conn.h"
#include "support/net_client.h"
#include "support/stderr_capture.h"
#include "support/test_env.h"

namespace {

// The bridge ignores SIGPIPE in main; so must a test that lets peers leave
// in the middle of a reply.
const sighandler_t g_sigpipe_ignored = xn_ignore_sigpipe();

const int kControlPort = 8765;
const int kWebPort = 8766;

const char *const k404 = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

std::string file_reply_header(const char *type, size_t size)
{
    return std::string("HTTP/1.1 200 OK\r\nContent-Type: ") + type +
           "\r\nContent-Length: " + std::to_string(size) +
           "\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n";
}

std::string get(const std::string &path, const std::string &method = "GET")
{
    return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(kControlPort) +
           "\r\n\r\n";
}

void set_webui_dir(const std::string &dir)
{
    snprintf(g_webuiDir, sizeof g_webuiDir, "%s", dir.c_str());
}

// Seven asset files with distinct contents in a fresh directory, with the
// log captured around each test.
class HttpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_listenPort = kControlPort;
        g_webuiHttpPort.store(kWebPort);
        dir_ = make_temp_dir("http") + "/";
        for (int i = 0; i < WEBUI_ASSET_COUNT; i++) {
            std::string content = std::string("content of ") + g_webui_assets[i].file_name + "\n";
            write_file(dir_ + g_webui_assets[i].file_name, content);
            contents_.push_back(content);
        }
        set_webui_dir(dir_);
        ASSERT_TRUE(stderr_capture_begin(&log_));
    }
    void TearDown() override
    {
        stderr_capture_end(&log_);
        g_webuiDir[0] = '\0';
        remove_tree(dir_);
    }
    std::string log_text() { return stderr_capture_text(&log_); }
    int log_count(const std::string &needle) { return lines_containing(stderr_capture_lines(&log_), needle); }

    std::string dir_;
    std::vector<std::string> contents_;
    stderr_capture log_;
};

// ---- request line -------------------------------------------------------

TEST(ParseRequestLine, WordsAsTheScannerReadsThem)
{
    struct row {
        const char *text;
        int rc;
        const char *method, *path, *version;
    } rows[] = {
        {"GET / HTTP/1.1\r\n\r\n", 0, "GET", "/", "HTTP/1.1"},
        {"GET /a?b=c?d HTTP/1.1\r\n\r\n", 0, "GET", "/a", "HTTP/1.1"},
        {"GET /?x HTTP/1.0\r\n\r\n", 0, "GET", "/", "HTTP/1.0"},
        // Two words: the third comes from the next line, and is accepted.
        {"GET /monideck.html\r\nHost: x\r\n\r\n", 0, "GET", "/monideck.html", "Host:"},
        {"  GET\t/x   junk\r\n\r\n", 0, "GET", "/x", "junk"},
        {"GET\r\n\r\n", -1, "GET", "", ""},
        {"GET /\r\n\r\n", -1, "GET", "/", ""},
        {"\r\n\r\n", -1, "", "", ""},
        // The method keeps 15 characters; the scan goes on inside the word.
        {"ABCDEFGHIJKLMNOPQ / v\r\n\r\n", 0, "ABCDEFGHIJKLMNO", "PQ", "/"},
    };
    for (const auto &r : rows) {
        http_request req;
        snprintf(req.text, sizeof req.text, "%s", r.text);
        EXPECT_EQ(parse_request_line(&req), r.rc) << r.text;
        EXPECT_STREQ(req.method, r.method) << r.text;
        EXPECT_STREQ(req.path, r.path) << r.text;
        EXPECT_STREQ(req.version, r.version) << r.text;
    }
}

TEST(ParseRequestLine, LongPathKeeps1023Characters)
{
    http_request req;
    std::string path = "/" + std::string(2000, 'p');
    snprintf(req.text, sizeof req.text, "GET %s HTTP/1.1\r\n\r\n", path.c_str());
    ASSERT_EQ(parse_request_line(&req), 0);
    EXPECT_EQ(strlen(req.path), 1023u);
    // The rest of the overlong word is what the scanner reads next.
    EXPECT_STREQ(req.version, std::string(15, 'p').c_str());
}

// ---- header lookup ------------------------------------------------------

TEST(FindHeader, LookupTable)
{
    const char *request = "GET /x HTTP/1.1\r\n"
                          "hOsT: first\r\n"
                          "Host: second\r\n"
                          "Origin :spaced\r\n"
                          "X-Blank: \t  padded value \t \r\n"
                          "X-Empty:\r\n"
                          "X-Tabbed:\tv\r\n"
                          "\r\n"
                          "Body-Header: in the body\r\n";
    struct row {
        const char *name;
        const char *value;   // null = not found
    } rows[] = {
        {"Host", "first"},                 // any letter case; first of two wins
        {"HOST", "first"},
        {"Origin", nullptr},               // blank before the colon: no match
        {"X-Blank", "padded value"},       // blanks around the value dropped
        {"X-Empty", ""},
        {"X-Tabbed", "v"},
        {"Body-Header", "in the body"},    // the search runs past the blank line
        {"Hos", nullptr},                  // a prefix of a name is no match
        {"GET /x HTTP/1.1", nullptr},      // never the request line
        {"Missing", nullptr},
    };
    for (const auto &r : rows) {
        const char *v = find_header(request, r.name);
        if (r.value == nullptr) {
            EXPECT_EQ(v, nullptr) << r.name;
            continue;
        }
        ASSERT_NE(v, nullptr) << r.name;
        char out[256];
        int n = copy_header_value(v, out);
        EXPECT_STREQ(out, r.value) << r.name;
        EXPECT_EQ(n, (int)strlen(r.value)) << r.name;
    }
    EXPECT_EQ(find_header("Host: x", "Host"), nullptr);   // no line end at all
    EXPECT_EQ(find_header("GET / HTTP/1.1\r\nHost: x", "host") != nullptr, true);
}

TEST(CopyHeaderValue, CutsAt255AndAtLineEnds)
{
    char out[256];
    std::string long_value(300, 'v');
    EXPECT_EQ(copy_header_value(long_value.c_str(), out), 255);
    EXPECT_EQ(std::string(out), std::string(255, 'v'));

    // Blanks at the cut are dropped after the cut.
    std::string blanks_at_cut = std::string(250, 'k') + "      more";
    EXPECT_EQ(copy_header_value(blanks_at_cut.c_str(), out), 250);

    EXPECT_EQ(copy_header_value("abc\r\ndef", out), 3);
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(copy_header_value("abc\ndef", out), 3);
    EXPECT_EQ(copy_header_value("in side  \t", out), 7);
    EXPECT_STREQ(out, "in side");
    EXPECT_EQ(copy_header_value(" \t ", out), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(copy_header_value("", out), 0);
}

// ---- empty status replies -----------------------------------------------

const char *g_status_text;
int send_status_handler(int fd)
{
    http_send_status(fd, g_status_text);
    return -1;
}

TEST(HttpSendStatus, ExactBytes)
{
    struct row {
        const char *status;
        size_t bytes;
    } rows[] = {
        {"404 Not Found", 64},
        {"405 Method Not Allowed", 73},
        {"400 Bad Request", 66},
        {"500 Internal Server Error", 76},
    };
    for (const auto &r : rows) {
        g_status_text = r.status;
        inproc_reply rep = inproc_exchange(send_status_handler, "");
        EXPECT_EQ(rep.bytes, std::string("HTTP/1.1 ") + r.status +
                                 "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(rep.bytes.size(), r.bytes) << r.status;
    }
}

// ---- routing ------------------------------------------------------------

TEST_F(HttpTest, EveryAssetRowServedWithItsTypeAndTheExactHeader)
{
    const char *types[WEBUI_ASSET_COUNT] = {
        "text/html",       "application/octet-stream", "text/javascript", "text/javascript",
        "text/javascript", "application/octet-stream", "application/wasm"};
    for (int i = 0; i < WEBUI_ASSET_COUNT; i++) {
        inproc_reply rep = inproc_exchange(handle_connection, get(g_webui_assets[i].url_path));
        EXPECT_EQ(rep.result, -1);
        EXPECT_EQ(rep.bytes, file_reply_header(types[i], contents_[i].size()) + contents_[i])
            << g_webui_assets[i].url_path;
        EXPECT_EQ(log_count(std::string("served ") + g_webui_assets[i].url_path + " (" +
                            std::to_string(contents_[i].size()) + " bytes)"),
                  1);
    }
}

TEST_F(HttpTest, PageNamesAndQueriesServeTheMonideckRow)
{
    const char *paths[] = {"/", "/index.html", "/monideck.html", "/?x=1", "/index.html?a#b",
                           "/monideck.html?"};
    std::string expect = file_reply_header("text/html", contents_[0].size()) + contents_[0];
    for (const char *p : paths) {
        inproc_reply rep = inproc_exchange(handle_connection, get(p));
        EXPECT_EQ(rep.bytes, expect) << p;
    }
    std::string line = "served /monideck.html (" + std::to_string(contents_[0].size()) + " bytes)";
    EXPECT_EQ(log_count(line), 6) << log_text();
    EXPECT_EQ(log_count("served /index.html"), 0);
    EXPECT_EQ(log_count("served / "), 0);
}

TEST_F(HttpTest, RoutesThatEndIn404)
{
    const char *requests[] = {
        "HEAD /monideck.html HTTP/1.1\r\n\r\n",
        "POST /monideck.html HTTP/1.1\r\n\r\n",
        "get /monideck.html HTTP/1.1\r\n\r\n",
        "GET /control HTTP/1.1\r\n\r\n",
        "GET /nothing HTTP/1.1\r\n\r\n",
        "GET /MONIDECK.HTML HTTP/1.1\r\n\r\n",
        "GET /monideck.html/ HTTP/1.1\r\n\r\n",
        "GET //monideck.html HTTP/1.1\r\n\r\n",
        "GET /../monideck.html HTTP/1.1\r\n\r\n",
        "GET /%6Donideck.html HTTP/1.1\r\n\r\n",
        "POST /audio HTTP/1.1\r\nHost: 127.0.0.1:8765\r\nSec-WebSocket-Key: x\r\n\r\n",
        "GET /audio/ HTTP/1.1\r\nHost: 127.0.0.1:8765\r\nSec-WebSocket-Key: x\r\n\r\n",
        "GET /Audio HTTP/1.1\r\nHost: 127.0.0.1:8765\r\nSec-WebSocket-Key: x\r\n\r\n",
    };
    for (const char *raw : requests) {
        inproc_reply rep = inproc_exchange(handle_connection, raw);
        EXPECT_EQ(rep.bytes, k404) << raw;
        EXPECT_EQ(rep.result, -1) << raw;
    }
    EXPECT_EQ(log_count("served"), 0);
}

TEST_F(HttpTest, ControlPrefixGoesToTheControlApiWhateverTheMethod)
{
    // Control is disabled in this program: the API's own 503 shows that the
    // request reached it, query string cut or not, method or not.
    const char *requests[] = {
        "GET /control/state HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n\r\n",
        "BREW /control/state?x=1 HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n\r\n",
        "POST /control/anything HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n\r\n",
    };
    for (const char *raw : requests) {
        inproc_reply rep = inproc_exchange(handle_connection, raw);
        EXPECT_EQ(http_status(rep.bytes), 503) << raw;
        EXPECT_EQ(http_body(rep.bytes), "{\"ok\":false,\"error\":\"control disabled\"}");
    }
    // The Host check runs first: a request naming the web-page port is
    // refused, as a browser's request on that port would be.
    inproc_reply rep = inproc_exchange(
        handle_connection, "GET /control/state HTTP/1.1\r\nHost: 127.0.0.1:8766\r\n\r\n");
    EXPECT_EQ(http_status(rep.bytes), 403);
}

TEST_F(HttpTest, AudioUpgradeOnlyAfterTheHostAndOriginCheck)
{
    std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    inproc_reply ok = inproc_exchange(
        handle_connection, "GET /audio?token=1 HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n" + key + "\r\n");
    EXPECT_EQ(ok.result, 0);
    EXPECT_EQ(http_status(ok.bytes), 101);

    inproc_reply foreign = inproc_exchange(
        handle_connection,
        "GET /audio HTTP/1.1\r\nHost: 127.0.0.1:8765\r\nOrigin: http://evil.example\r\n" + key +
            "\r\n");
    EXPECT_EQ(foreign.result, -1);
    std::string body = "{\"ok\":false,\"error\":\"untrusted origin\"}";
    EXPECT_EQ(foreign.bytes,
              "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(body.size()) +
                  "\r\nConnection: close\r\nCache-Control: no-store\r\n"
                  "Access-Control-Allow-Origin: *\r\n\r\n" +
                  body);
}

TEST_F(HttpTest, MissingFileIsLoggedWithItsFullPathAndTheOthersStillServe)
{
    std::string gone = dir_ + "sherpa-onnx-wave.js";
    ASSERT_EQ(unlink(gone.c_str()), 0);
    inproc_reply rep = inproc_exchange(handle_connection, get("/sherpa-onnx-wave.js"));
    EXPECT_EQ(rep.bytes, k404);
    EXPECT_EQ(log_count("webui file not found: " + gone), 1) << log_text();

    rep = inproc_exchange(handle_connection, get("/sherpa-onnx-speech-enhancement.js"));
    EXPECT_EQ(http_status(rep.bytes), 200);
}

TEST_F(HttpTest, NoWebDirectoryMeans404ForEveryAsset)
{
    g_webuiDir[0] = '\0';
    for (int i = 0; i < WEBUI_ASSET_COUNT; i++) {
        inproc_reply rep = inproc_exchange(handle_connection, get(g_webui_assets[i].url_path));
        EXPECT_EQ(rep.bytes, k404) << g_webui_assets[i].url_path;
    }
    EXPECT_EQ(log_count("webui file not found"), 0);
}

TEST_F(HttpTest, DirectoryInPlaceOfAFileCountsAsMissing)
{
    // A directory in place of a file would open, announce a size and send
    // nothing: it is answered like a missing file.
    std::string wasm = dir_ + "sherpa-onnx-wasm-main-speech-enhancement.wasm";
    unlink(wasm.c_str());
    ASSERT_EQ(mkdir(wasm.c_str(), 0755), 0);
    inproc_reply rep = inproc_exchange(handle_connection, get("/sherpa-onnx-wasm-main-speech-enhancement.wasm"));
    EXPECT_EQ(rep.bytes, k404);
    EXPECT_EQ(log_count("webui file not found: " + wasm), 1);
    EXPECT_EQ(log_count("served"), 0);
}

// The open file must not leak into a routing helper or browser started
// while it is being sent: find it among our descriptors mid-transfer.
static int find_open_file(const std::string &path)
{
    for (int fd = 3; fd < 1024; fd++) {
        char link[64], target[4096];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = '\0';
        if (path == target)
            return fd;
    }
    return -1;
}

TEST_F(HttpTest, LargeFileStreamsWholeAndItsDescriptorIsCloseOnExec)
{
    // 8 MiB + 3 bytes: many 64 KiB chunks and a short last one; more than
    // the socket buffers hold, so the sender is still busy while we look.
    std::string big(8 * 1024 * 1024 + 3, '\0');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (char)(i * 2654435761u >> 13);
    std::string path = dir_ + "sherpa-onnx-wasm-main-speech-enhancement.data";
    write_file(path, big);

    inproc_conn c;
    ASSERT_TRUE(inproc_open(&c, handle_connection));
    ASSERT_TRUE(tcp_send(c.client_fd, get("/sherpa-onnx-wasm-main-speech-enhancement.data")));
    int file_fd = -1;
    for (int i = 0; i < 200 && file_fd < 0; i++) {
        file_fd = find_open_file(path);
        if (file_fd < 0)
            usleep(10000);
    }
    ASSERT_GE(file_fd, 0) << "the file was never open while being sent";
    int flags = fcntl(file_fd, F_GETFD);
    EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC)) << "served file inherits into children";

    std::string reply = tcp_read_all(c.client_fd, 10000);
    EXPECT_EQ(inproc_finish(&c), -1);
    inproc_close(&c);
    std::string header = file_reply_header("application/octet-stream", big.size());
    ASSERT_EQ(reply.size(), header.size() + big.size());
    EXPECT_EQ(reply.substr(0, header.size()), header);
    EXPECT_TRUE(reply.compare(header.size(), std::string::npos, big) == 0);
    EXPECT_EQ(log_count("served /sherpa-onnx-wasm-main-speech-enhancement.data (8388611 bytes)"), 1);
    EXPECT_EQ(find_open_file(path), -1) << "file left open";
}

TEST_F(HttpTest, PeerThatLeavesMidTransferEndsItWithoutALogLine)
{
    std::string big(4 * 1024 * 1024, 'b');
    write_file(dir_ + "dpdfnet2.onnx", big);
    inproc_conn c;
    ASSERT_TRUE(inproc_open(&c, handle_connection));
    ASSERT_TRUE(tcp_send(c.client_fd, get("/dpdfnet2.onnx")));
    char some[1000];
    ASSERT_TRUE(tcp_read_exact(c.client_fd, some, sizeof some));
    inproc_close(&c);   // leave with most of the file unsent
    EXPECT_EQ(inproc_finish(&c), -1);
    EXPECT_EQ(log_count("served"), 0);
    EXPECT_EQ(find_open_file(dir_ + "dpdfnet2.onnx"), -1);
}

// ---- incomplete and odd requests ----------------------------------------

const char k_nul_request[] = "GET /monideck.html HTTP/1.1\r\nX: a\0b\r\n\r\n";

TEST_F(HttpTest, RequestsThatNeverCompleteGetNoReply)
{
    struct row {
        const char *what;
        std::string raw;
    } rows[] = {
        {"bare LF line ends", "GET /monideck.html HTTP/1.1\nHost: 127.0.0.1:8765\n\n"},
        {"NUL before the blank line", std::string(k_nul_request, sizeof k_nul_request - 1)},
        {"no blank line yet", "GET /monideck.html HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n"},
        {"mixed line ends", "GET / HTTP/1.1\r\n\n\r\n"},
    };
    for (const auto &r : rows) {
        // The peer half-closes: the handler sees the end and gives up.
        inproc_reply rep = inproc_exchange(handle_connection, r.raw, true);
        EXPECT_EQ(rep.bytes, "") << r.what;
        EXPECT_EQ(rep.result, -1) << r.what;
    }
    EXPECT_EQ(log_count("served"), 0);
}

TEST_F(HttpTest, BlankLineMustArriveWithin8191Bytes)
{
    // 8191 bytes without a blank line: the handler gives up by itself, with
    // the connection still open on our side.
    std::string head = "GET /monideck.html HTTP/1.1\r\nX-Pad: ";
    std::string raw = head + std::string(8191 - head.size(), 'a');
    long long t0 = now_ms();
    inproc_reply rep = inproc_exchange(handle_connection, raw, false, 8000);
    EXPECT_EQ(rep.bytes, "");
    EXPECT_EQ(rep.result, -1);
    EXPECT_LT(now_ms() - t0, 6000) << "waited for more than 8191 bytes";

    // The blank line ending exactly at byte 8191 still completes.
    std::string full = head + std::string(8191 - head.size() - 4, 'a') + "\r\n\r\n";
    ASSERT_EQ(full.size(), 8191u);
    rep = inproc_exchange(handle_connection, full);
    EXPECT_EQ(rep.bytes, file_reply_header("text/html", contents_[0].size()) + contents_[0]);

    // One byte more and the blank line lies beyond what is read.
    std::string over = head + std::string(8191 - head.size() - 3, 'a') + "\r\n\r\n";
    rep = inproc_exchange(handle_connection, over, false, 8000);
    EXPECT_EQ(rep.bytes, "");
}

TEST_F(HttpTest, SilentPeerEndsAtTheReceiveTimeOut)
{
    long long t0 = now_ms();
    inproc_reply rep = inproc_exchange(handle_connection, "GET / HTTP/1.1\r\n", false, 300);
    EXPECT_EQ(rep.bytes, "");
    EXPECT_EQ(rep.result, -1);
    EXPECT_GE(now_ms() - t0, 250);
}

TEST_F(HttpTest, OneWordRequestGetsNoReply)
{
    inproc_reply rep = inproc_exchange(handle_connection, "GET\r\n\r\n");
    EXPECT_EQ(rep.bytes, "");
    EXPECT_EQ(rep.result, -1);
}

TEST_F(HttpTest, TwoWordRequestLineIsAccepted)
{
    inproc_reply rep =
        inproc_exchange(handle_connection, "GET /monideck.html\r\nHost: 127.0.0.1:8765\r\n\r\n");
    EXPECT_EQ(http_status(rep.bytes), 200);
}

TEST_F(HttpTest, RequestInSeveralPiecesIsGathered)
{
    const std::vector<std::string> splits[] = {
        {"GE", "T /monideck.html HTTP/1.1\r", "\n\r", "\n"},
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n", "\r\n"},
        {"G", "E", "T", " ", "/", " ", "H", "\r", "\n", "\r", "\n"},
    };
    for (const auto &pieces : splits) {
        inproc_conn c;
        ASSERT_TRUE(inproc_open(&c, handle_connection));
        for (const auto &p : pieces) {
            ASSERT_TRUE(tcp_send(c.client_fd, p));
            usleep(20000);
        }
        std::string reply = tcp_read_all(c.client_fd, 5000);
        EXPECT_EQ(inproc_finish(&c), -1);
        inproc_close(&c);
        EXPECT_EQ(reply, file_reply_header("text/html", contents_[0].size()) + contents_[0]);
    }
}

TEST_F(HttpTest, BodyBytesWithTheHeadersAreIgnored)
{
    inproc_reply rep = inproc_exchange(
        handle_connection,
        "GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloGET /nothing HTTP/1.1\r\n\r\n");
    EXPECT_EQ(rep.bytes, file_reply_header("text/html", contents_[0].size()) + contents_[0]);
}

// ---- the page of this project -------------------------------------------

TEST_F(HttpTest, ProjectPageIsServedAndTalksOnlyToTheBridge)
{
    set_webui_dir(std::string(BRIDGE_SOURCE_DIR) + "/webui/");
    std::string page = read_file(std::string(BRIDGE_SOURCE_DIR) + "/webui/monideck.html");
    ASSERT_FALSE(page.empty()) << "webui/monideck.html missing";
    inproc_reply rep = inproc_exchange(handle_connection, get("/"));
    ASSERT_EQ(rep.bytes, file_reply_header("text/html", page.size()) + page);
    EXPECT_EQ(log_count("served /monideck.html (" + std::to_string(page.size()) + " bytes)"), 1);

    for (const char *ref : {"/control/state", "/control/start", "/control/stop", "/audio",
                            "8765", "port", "id=\"start\"", "id=\"stop\"", "id=\"state\"",
                            "id=\"meter\"", "id=\"message\"", "arraybuffer"})
        EXPECT_NE(page.find(ref), std::string::npos) << ref;
    // Nothing fetched from elsewhere: no external scripts, styles, images or
    // imports, and every absolute URL is built from a scheme literal and the
    // loopback host the page chose, never a host written in the page.
    for (const char *bad : {"src=", "href=", "<link", "@import", "url(", "<iframe", "<img"})
        EXPECT_EQ(page.find(bad), std::string::npos) << bad;
    for (size_t p = page.find("://"); p != std::string::npos; p = page.find("://", p + 3))
        EXPECT_EQ(page[p + 3], '"') << page.substr(p > 10 ? p - 10 : 0, 40);
    EXPECT_NE(page.find("127.0.0.1"), std::string::npos);
}

// ---- the web-page listener ----------------------------------------------

// The listener thread of the web-page port on a free port, as main starts
// it, with the asset directory of HttpTest.
class WebPageListener : public HttpTest {
protected:
    void SetUp() override
    {
        HttpTest::SetUp();
        port_ = free_port();
        g_httpPort = port_;
        g_running.store(1);
        ASSERT_EQ(pthread_create(&thread_, nullptr, http_server_thread, nullptr), 0);
        running_ = true;
        // The flag goes up just before the line is written.
        std::string line = "serving webui at http://127.0.0.1:" + std::to_string(port_) + "/ (loopback only)";
        wait_until([&] { return log_count(line) > 0; });
        ASSERT_EQ(g_httpServerUp.load(), 1);
        EXPECT_EQ(log_count(line), 1);
        // Pages of this port pass the Origin check once our listener holds it.
        EXPECT_EQ(g_webuiHttpPort.load(), port_);
    }
    void TearDown() override
    {
        stop();
        HttpTest::TearDown();
    }
    // Clears the run flag and joins the listener; returns how long that took
    // in milliseconds.
    long long stop()
    {
        if (!running_)
            return 0;
        g_running.store(0);
        long long t0 = now_ms();
        pthread_join(thread_, nullptr);
        long long took = now_ms() - t0;
        running_ = false;
        xn_close(g_httpListenFd.exchange(-1));
        g_httpServerUp.store(0);
        g_running.store(1);
        return took;
    }
    std::string page_reply() { return file_reply_header("text/html", contents_[0].size()) + contents_[0]; }

    int port_ = 0;
    pthread_t thread_{};
    bool running_ = false;
};

TEST_F(WebPageListener, ServesConnectionsInParallelAndStopsWithTheRunFlag)
{
    // A connection that says nothing does not hold up the others.
    int idle = tcp_connect(port_);
    ASSERT_GE(idle, 0);
    std::vector<std::thread> clients;
    std::vector<std::string> replies(8);
    for (int i = 0; i < 8; i++)
        clients.emplace_back([&, i] { replies[i] = http_simple(port_, "GET", "/"); });
    for (auto &c : clients)
        c.join();
    for (const auto &r : replies)
        EXPECT_EQ(r, page_reply());

    // A browser on this port names it in Host: the control API refuses.
    std::string refused = http_simple(port_, "GET", "/control/state");
    EXPECT_EQ(http_status(refused), 403);

    EXPECT_LT(stop(), 1500);
    close(idle);
}

// A connection that never sends its request holds its thread for the 10 s
// receive time-out and no longer.
TEST_F(WebPageListener, IdleConnectionIsClosedAfterTenSeconds)
{
    int fd = tcp_connect(port_);
    ASSERT_GE(fd, 0);
    long long t0 = now_ms();
    std::string got;
    bool closed = tcp_read_until_closed(fd, 13000, &got);
    long long took = now_ms() - t0;
    close(fd);
    EXPECT_TRUE(closed) << "still open after " << took << " ms";
    EXPECT_EQ(got, "");
    EXPECT_GE(took, 9000);
    EXPECT_LE(took, 13000);
}

// One request per connection: the reply, then the close, and a second
// request on the same connection is never answered.
TEST_F(WebPageListener, OneRequestPerConnection)
{
    int fd = tcp_connect(port_);
    ASSERT_GE(fd, 0);
    std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
    ASSERT_TRUE(tcp_send(fd, request));
    std::string first(page_reply().size(), '\0');
    ASSERT_TRUE(tcp_read_exact(fd, &first[0], first.size()));
    EXPECT_EQ(first, page_reply());
    // The connection may already be closed; the send then fails or is reset.
    (void)tcp_send(fd, request);
    std::string more;
    EXPECT_TRUE(tcp_read_until_closed(fd, 5000, &more)) << "the connection stayed open after its reply";
    EXPECT_EQ(more, "");
    close(fd);
}

TEST_F(HttpTest, ListenerOnABusyPortLogsAndEnds)
{
    int port = free_port();
    int busy = xn_listen_tcp("127.0.0.1", (uint16_t)port, 1);
    ASSERT_GE(busy, 0);
    g_httpPort = port;
    g_webuiHttpPort.store(port);
    g_running.store(1);
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, http_server_thread, nullptr), 0);
    pthread_join(t, nullptr);
    EXPECT_EQ(g_httpServerUp.load(), 0);
    // The program holding the port is not us: its pages are not admitted.
    EXPECT_EQ(g_webuiHttpPort.load(), 0);
    EXPECT_EQ(g_httpListenFd.load(), -1);
    EXPECT_EQ(log_count("webui HTTP bind/listen on port " + std::to_string(port) +
                        " failed: Address already in use"),
              1)
        << log_text();
    xn_close(busy);
}

}  // namespace
