// One HTTP request per connection, on both ports; the web-page listener;
// the static asset table.
#pragma once
#include <atomic>

#define HTTP_REQUEST_MAX 8191

struct http_request {
    char text[HTTP_REQUEST_MAX + 1];  // bytes received, NUL-terminated
    char method[16];
    char path[1024];                  // cut at its first '?'
    char version[16];
};

struct webui_asset {
    const char *url_path;
    const char *content_type;
    const char *file_name;
};

#define WEBUI_ASSET_COUNT 7
extern const webui_asset g_webui_assets[WEBUI_ASSET_COUNT];

extern std::atomic<int> g_httpListenFd;   // web-page listening socket or -1
extern std::atomic<int> g_httpServerUp;   // 1 once the web-page port listens

// Reads until "\r\n\r\n" (at most 8191 bytes) and parses the request line.
// 0 = complete request in *req; -1 = closed, error, time-out, too long, or
// fewer than three words. Nothing is sent.
int read_request(int fd, http_request *req);
// Parses method, path, version from req->text (as "%15s %1023s %15s") and
// cuts the path at '?'. 0 or -1 (fewer than three words). Pure.
int parse_request_line(http_request *req);

// Reads and answers one request. 0 only after a complete 101 upgrade reply;
// -1 otherwise. Never closes fd.
int handle_connection(int fd);
// Value of the named header (case-insensitive name, ':' right after it,
// leading blanks/tabs skipped), or null. Pure.
const char *find_header(const char *text, const char *name);
// Copies a header value up to CR/LF/NUL (at most 255), trailing blanks/tabs
// dropped; returns its length. out has 256 bytes. Pure.
int copy_header_value(const char *value, char *out);
// Sends "HTTP/1.1 <status>" with an empty body; send errors ignored.
void http_send_status(int fd, const char *status);
// Streams one asset from g_webuiDir; always -1 (the connection then closes).
int serve_webui_asset(int fd, const webui_asset *asset);

void *http_server_thread(void *arg);   // web-page listener on g_httpPort
void *http_conn_thread(void *arg);     // one web-page connection (heap int fd)
