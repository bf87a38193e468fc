// One HTTP request per connection, on both ports; the web-page listener;
// the static asset table.
//
// Threads: handle_connection and everything it calls run on the thread of
// the connection (client_thread on the WebSocket port, http_conn_thread on
// the web-page port), any number at once; they take no lock of their own
// (the control routes take g_controlLock). The pure functions here touch
// only their arguments.
#pragma once
#include <atomic>

#define HTTP_REQUEST_MAX 8191

// One parsed request, held on the handling thread's stack; nothing shared.
struct http_request {
    char text[HTTP_REQUEST_MAX + 1];  // bytes received, NUL-terminated
    char method[16];
    char path[1024];                  // cut at its first '?'
    char version[16];                 // never examined
};

struct webui_asset {
    const char *url_path;      // request path
    const char *content_type;  // sent as Content-Type
    const char *file_name;     // inside g_webuiDir
};

// Row 0 is the page ("/" and "/index.html" name it too). Constant.
#define WEBUI_ASSET_COUNT 7
extern const webui_asset g_webui_assets[WEBUI_ASSET_COUNT];

// Written by http_server_thread (listening socket, g_webuiHttpPort, then up =
// 1) and by the main thread at shutdown (closes the socket, stores -1, clears
// up and g_webuiHttpPort).
extern std::atomic<int> g_httpListenFd;   // web-page listening socket or -1
extern std::atomic<int> g_httpServerUp;   // 1 once the web-page port listens

// Reads until "\r\n\r\n" (at most 8191 bytes; a NUL ends the text for the
// search) and parses the request line. 0 = complete request in *req; -1 =
// closed, error, receive time-out, too long, or fewer than three words.
// Sends nothing. Any connection thread; no lock.
int read_request(int fd, http_request *req);
// Parses method, path, version from req->text (as "%15s %1023s %15s") and
// cuts the path at '?'. 0 or -1 (fewer than three words). Pure.
int parse_request_line(http_request *req);

// Reads and answers one request, routing in this order: "/control/..." to
// the control API, non-GET 404, "/audio" to the Host/Origin check and the
// WebSocket handshake, the asset table, else 404. Returns 0 only after a
// complete 101 upgrade reply; -1 otherwise, replied or not. Never closes fd.
// Any connection thread; takes g_controlLock only inside the control routes.
int handle_connection(int fd);
// Value of the first header line with this name (case-insensitive, ':'
// right after it, leading blanks/tabs skipped), or null. Never the request
// line; searches past the blank line into body bytes held. Pure.
const char *find_header(const char *text, const char *name);
// Copies a header value up to CR/LF/NUL (at most 255), trailing blanks/tabs
// dropped; returns its length. out has 256 bytes. Pure.
int copy_header_value(const char *value, char *out);
// Sends "HTTP/1.1 <status>" with an empty body and Connection: close; send
// errors ignored. Any thread; no lock.
void http_send_status(int fd, const char *status);
// Streams one asset from g_webuiDir in 64 KiB chunks (404 without a web
// directory or file, 500 when its size cannot be found); logs "served ..."
// after a complete transfer. Always -1 (the connection then closes).
int serve_webui_asset(int fd, const webui_asset *asset);

// Thread entry of the web-page listener on 127.0.0.1:g_httpPort; started by
// main only with a web directory; ends when g_running is 0 (seen within
// 200 ms), or at once when the port cannot be bound. Never closes its socket.
void *http_server_thread(void *arg);
// Thread entry for one web-page connection (detached). arg: a malloc'ed int
// holding the socket, freed here; the socket is closed here after the request.
void *http_conn_thread(void *arg);
