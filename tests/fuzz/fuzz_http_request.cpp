// Fuzz target: one HTTP request through handle_connection, the code both
// listening ports run for every connection (request reading and parsing,
// header lookup, the Host and Origin check, the control routes, the WebSocket
// handshake and the static assets).
//
// Each input is the whole byte stream a client sends before it closes its
// sending side. The reply is read and dropped by the far end of a socket
// pair. The asset routes find a small monideck.html in a temporary web
// directory (the other six assets are missing, which is a route of its own).
// The ports are the defaults, so the seeds' Host and Origin lines pass.
//
// Audio is never started: the state query reports audio as running, so a
// Start is answered as a no-op and a Stop runs bridge_deactivate, which with
// no device open, no denoiser and no routing helper only writes its log line.
// Inputs of odd length see the control API disabled (503), even ones enabled.
//
// Expectations beyond "no crash, no sanitizer report":
//   - the result is 0 only after a complete 101 reply, else -1;
//   - every reply is an HTTP/1.1 status line and headers, and its body is
//     as long as its Content-Length says;
//   - no reply at all unless a blank line ("\r\n\r\n") arrived within the
//     first 8191 bytes, before any NUL byte.
#include <signal.h>
#include <sys/stat.h>

#include "bridge/service.h"
#include "fuzz_support.h"
#include "server/control.h"
#include "server/http.h"

namespace fuzz_http_request {

// Twice the request limit, so that over-long requests are exercised; the
// input must fit the socket buffer unread (fuzz_support.h).
static const size_t k_input_max = 16384;
static const char k_page[] = "<!doctype html>\n<title>monideck</title>\n<p>fuzz page</p>\n";
static char s_dir[512];
static char s_page_path[600];

static int audio_reported_running(void)
{
    return 1;
}

static void remove_web_dir(void)
{
    unlink(s_page_path);
    rmdir(s_dir);
}

static void setup_once(void)
{
    static int done = 0;
    if (done)
        return;
    done = 1;

    // As in the bridge: a peer that has gone must fail a send, not kill us.
    signal(SIGPIPE, SIG_IGN);
    // bridge_deactivate runs the routing helper when one is configured.
    unsetenv("BRIDGE_ROUTE_HELPER");

    const char *tmp = getenv("TMPDIR");
    snprintf(s_dir, sizeof s_dir, "%s/bridge-fuzz-http-XXXXXX", tmp != NULL && tmp[0] != '\0' ? tmp : "/tmp");
    if (mkdtemp(s_dir) == NULL) {
        fuzz_support::fail("cannot create a web directory under %s: %s", s_dir, strerror(errno));
        return;
    }
    snprintf(s_page_path, sizeof s_page_path, "%s/monideck.html", s_dir);
    FILE *f = fopen(s_page_path, "wb");
    if (f == NULL || fwrite(k_page, 1, sizeof k_page - 1, f) != sizeof k_page - 1) {
        fuzz_support::fail("cannot write %s", s_page_path);
        if (f != NULL)
            fclose(f);
        return;
    }
    fclose(f);
    atexit(remove_web_dir);

    snprintf(g_webuiDir, sizeof g_webuiDir, "%s/", s_dir);
    g_listenPort = 8765;
    g_httpPort = 8766;
    g_webuiHttpPort.store(8766);
    g_controlAction.store(audio_reported_running);
}

static bool starts_with(const std::string &s, const char *prefix)
{
    return s.compare(0, strlen(prefix), prefix) == 0;
}

// Whether read_request can ever see the end of the headers in this input:
// it holds at most 8191 bytes and searches them as a C string.
static bool has_blank_line(const uint8_t *data, size_t size)
{
    char text[HTTP_REQUEST_MAX + 1];
    size_t n = size < HTTP_REQUEST_MAX ? size : HTTP_REQUEST_MAX;
    memcpy(text, data, n);
    text[n] = '\0';
    return strstr(text, "\r\n\r\n") != NULL;
}

// The Content-Length a reply announces, or -1 when it has none; *body_len
// gets the bytes after its headers.
static long announced_length(const std::string &reply, size_t *body_len)
{
    size_t end = reply.find("\r\n\r\n");
    if (end == std::string::npos)
        return -1;
    *body_len = reply.size() - (end + 4);
    size_t at = reply.find("\r\nContent-Length: ");
    if (at == std::string::npos || at > end)
        return -1;
    return strtol(reply.c_str() + at + 18, NULL, 10);
}

static int one_input(const uint8_t *data, size_t size)
{
    setup_once();
    if (size > k_input_max)
        size = k_input_max;
    g_controlEnabled.store((size & 1) == 0 ? 1 : 0);

    fuzz_support::peer_pair peer;
    if (fuzz_support::peer_open(&peer, data, size, 1 << 20) != 0) {
        fuzz_support::fail("socket pair: %s", strerror(errno));
        fuzz_support::peer_close(&peer);
        return 0;
    }
    int rc = handle_connection(peer.near_fd);
    fuzz_support::peer_close(&peer);

    const std::string &reply = peer.reply;
    static const char k_upgrade[] = "HTTP/1.1 101 Switching Protocols\r\n";
    if (rc != 0 && rc != -1)
        fuzz_support::fail("handle_connection returned %d", rc);
    if (rc == 0 && (!starts_with(reply, k_upgrade) || reply.size() != 129))
        fuzz_support::fail("result 0 without a complete 101 reply; reply \"%s\"",
                           fuzz_support::escaped(reply.data(), reply.size()).c_str());
    if (rc != 0 && starts_with(reply, k_upgrade))
        fuzz_support::fail("101 reply sent but result %d", rc);
    if (!reply.empty() && !starts_with(reply, "HTTP/1.1 "))
        fuzz_support::fail("reply is not an HTTP/1.1 response: \"%s\"",
                           fuzz_support::escaped(reply.data(), reply.size()).c_str());
    if (!reply.empty() && reply.find("\r\n\r\n") == std::string::npos)
        fuzz_support::fail("reply without the end of its headers: \"%s\"",
                           fuzz_support::escaped(reply.data(), reply.size()).c_str());
    size_t body_len = 0;
    long announced = announced_length(reply, &body_len);
    if (announced >= 0 && (size_t)announced != body_len)
        fuzz_support::fail("reply announces %ld body bytes but carries %zu: \"%s\"", announced, body_len,
                           fuzz_support::escaped(reply.data(), reply.size()).c_str());
    if (!reply.empty() && !has_blank_line(data, size))
        fuzz_support::fail("a reply to a request whose headers never ended: \"%s\"",
                           fuzz_support::escaped(reply.data(), reply.size()).c_str());
    return 0;
}

}  // namespace fuzz_http_request

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz_http_request::one_input(data, size);
}
