// HTTP requests on both ports, the web-page listener and the asset table.
//
// Threads that come here:
//   - http_server_thread: the one web-page listener; accepts and hands each
//     connection to a detached http_conn_thread.
//   - http_conn_thread: one per web-page connection, any number at a time.
//   - client_thread (session.cpp): one per WebSocket-port connection, calling
//     handle_connection before anything else.
// Locks: none taken here. Every buffer of a request (text, path, file path,
// file chunk) lives on the handling thread's stack, so handle_connection may
// run on any number of threads at once. The control routes take
// g_controlLock themselves (control.cpp).
//
// Deliberately not done: keep-alive (one request per connection), request
// bodies (never read), percent-decoding, Range requests, a cap on the number
// of web-page connection threads (loopback only, 10 s receive time-out each).
#include "server/http.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <pthread.h>

#include "bridge/log.h"
#include "bridge/service.h"
#include "net/xn.h"
#include "server/control.h"
#include "server/handshake.h"

const webui_asset g_webui_assets[WEBUI_ASSET_COUNT] = {
    {"/monideck.html", "text/html", "monideck.html"},
    {"/dpdfnet2.onnx", "application/octet-stream", "dpdfnet2.onnx"},
    {"/sherpa-onnx-speech-enhancement.js", "text/javascript", "sherpa-onnx-speech-enhancement.js"},
    {"/sherpa-onnx-wave.js", "text/javascript", "sherpa-onnx-wave.js"},
    {"/sherpa-onnx-wasm-main-speech-enhancement.js", "text/javascript",
     "sherpa-onnx-wasm-main-speech-enhancement.js"},
    {"/sherpa-onnx-wasm-main-speech-enhancement.data", "application/octet-stream",
     "sherpa-onnx-wasm-main-speech-enhancement.data"},
    {"/sherpa-onnx-wasm-main-speech-enhancement.wasm", "application/wasm",
     "sherpa-onnx-wasm-main-speech-enhancement.wasm"},
};

// Written by http_server_thread (set once listening) and by the main thread
// at shutdown (close and -1, clear); read by both. Atomics, no lock.
std::atomic<int> g_httpListenFd{-1};
std::atomic<int> g_httpServerUp{0};

// Files go out in pieces of this size so that a large model is never held
// whole in memory; one chunk buffer per connection thread.
#define WEBUI_CHUNK 65536
#define WEBUI_PATH_MAX 8192

int parse_request_line(http_request *req)
{
    req->method[0] = '\0';
    req->path[0] = '\0';
    req->version[0] = '\0';
    if (sscanf(req->text, "%15s %1023s %15s", req->method, req->path, req->version) != 3)
        return -1;
    char *q = strchr(req->path, '?');
    if (q != NULL)
        *q = '\0';
    return 0;
}

int read_request(int fd, http_request *req)
{
    size_t held = 0;
    req->text[0] = '\0';
    for (;;) {
        ssize_t n = xn_recv(fd, req->text + held, (int)(HTTP_REQUEST_MAX - held));
        if (n <= 0)
            return -1;   // closed, error, or the receive time-out expired
        held += (size_t)n;
        req->text[held] = '\0';
        // strstr on purpose: a NUL inside the headers ends the text for every
        // later search, so such a request can never complete.
        if (strstr(req->text, "\r\n\r\n") != NULL)
            break;
        if (held >= HTTP_REQUEST_MAX)
            return -1;
    }
    return parse_request_line(req);
}

const char *find_header(const char *text, const char *name)
{
    size_t name_len = strlen(name);
    const char *line = strstr(text, "\r\n");
    while (line != NULL) {
        line += 2;
        if (strncasecmp(line, name, name_len) == 0 && line[name_len] == ':') {
            const char *v = line + name_len + 1;
            while (*v == ' ' || *v == '\t')
                v++;
            return v;
        }
        line = strstr(line, "\r\n");
    }
    return NULL;
}

int copy_header_value(const char *value, char *out)
{
    int n = 0;
    while (n < 255 && value[n] != '\0' && value[n] != '\r' && value[n] != '\n') {
        out[n] = value[n];
        n++;
    }
    while (n > 0 && (out[n - 1] == ' ' || out[n - 1] == '\t'))
        n--;
    out[n] = '\0';
    return n;
}

void http_send_status(int fd, const char *status)
{
    char reply[256];
    int n = snprintf(reply, sizeof reply,
                     "HTTP/1.1 %s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status);
    if (n < 0)
        return;
    if ((size_t)n >= sizeof reply)
        n = (int)sizeof reply - 1;
    (void)xn_send_all(fd, reply, (size_t)n);
}

int serve_webui_asset(int fd, const webui_asset *asset)
{
    if (g_webuiDir[0] == '\0') {
        http_send_status(fd, "404 Not Found");
        return -1;
    }
    char full[WEBUI_PATH_MAX];
    int len = snprintf(full, sizeof full, "%s%s", g_webuiDir, asset->file_name);
    if (len < 0 || (size_t)len >= sizeof full) {
        http_send_status(fd, "404 Not Found");
        return -1;
    }
    // "e": close-on-exec, so a routing helper or browser forked meanwhile
    // does not inherit the open file.
    FILE *f = fopen(full, "rbe");
    if (f == NULL) {
        log_msg("webui file not found: %s", full);
        http_send_status(fd, "404 Not Found");
        return -1;
    }
    // A directory opens fine for reading on Linux and then reads nothing;
    // the user meant a file that is not there.
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && !S_ISREG(st.st_mode)) {
        fclose(f);
        log_msg("webui file not found: %s", full);
        http_send_status(fd, "404 Not Found");
        return -1;
    }
    off_t size = -1;
    if (fseeko(f, 0, SEEK_END) == 0)
        size = ftello(f);
    if (size < 0 || fseeko(f, 0, SEEK_SET) != 0) {
        fclose(f);
        http_send_status(fd, "500 Internal Server Error");
        return -1;
    }

    char header[512];
    int hlen = snprintf(header, sizeof header,
                        "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %ld\r\n"
                        "Connection: close\r\nCache-Control: no-store\r\n\r\n",
                        asset->content_type, (long)size);
    if (hlen < 0 || (size_t)hlen >= sizeof header || xn_send_all(fd, header, (size_t)hlen) != 0) {
        fclose(f);
        return -1;
    }
    // Never more than the announced length, even if the file grows while it
    // is sent; a file that shrinks or fails to read ends the body short, and
    // the closed connection tells the client so.
    char chunk[WEBUI_CHUNK];
    off_t left = size;
    while (left > 0) {
        size_t want = left < (off_t)sizeof chunk ? (size_t)left : sizeof chunk;
        size_t got = fread(chunk, 1, want, f);
        if (got == 0)
            break;
        if (xn_send_all(fd, chunk, got) != 0) {
            fclose(f);
            return -1;
        }
        left -= (off_t)got;
    }
    int read_failed = ferror(f);
    fclose(f);
    if (read_failed)
        return -1;
    log_msg("served %s (%ld bytes)", asset->url_path, (long)size);
    return -1;
}

// Row of g_webui_assets for a GET path, or null. "/" and "/index.html" are
// the page itself.
static const webui_asset *find_asset(const char *path)
{
    for (int i = 0; i < WEBUI_ASSET_COUNT; i++) {
        if (strcmp(g_webui_assets[i].url_path, path) == 0)
            return &g_webui_assets[i];
    }
    if (strcmp(path, "/") == 0 || strcmp(path, "/index.html") == 0)
        return &g_webui_assets[0];
    return NULL;
}

int handle_connection(int fd)
{
    // 8 KiB request plus the path; the thread stacks of both ports are the
    // default 8 MiB, so this and the 64 KiB file chunk fit easily.
    http_request req;
    if (read_request(fd, &req) != 0)
        return -1;

    if (strncmp(req.path, "/control/", 9) == 0)
        return control_handle_request(fd, &req);
    if (strcmp(req.method, "GET") != 0) {
        http_send_status(fd, "404 Not Found");
        return -1;
    }
    if (strcmp(req.path, "/audio") == 0) {
        if (!check_host_origin(&req))
            return control_send_json(fd, "403 Forbidden",
                                     "{\"ok\":false,\"error\":\"untrusted origin\"}");
        return ws_handshake(fd, &req);
    }
    const webui_asset *asset = find_asset(req.path);
    if (asset == NULL) {
        http_send_status(fd, "404 Not Found");
        return -1;
    }
    return serve_webui_asset(fd, asset);
}

void *http_conn_thread(void *arg)
{
    int fd = *(int *)arg;
    free(arg);
    // Same 10 s that a WebSocket-port connection has for its request: a
    // client that never finishes its headers cannot hold the thread longer.
    (void)xn_set_recv_timeout(fd, 10000);
    (void)handle_connection(fd);
    xn_close(fd);
    return NULL;
}

void *http_server_thread(void *arg)
{
    (void)arg;
    int lfd = xn_listen_tcp("127.0.0.1", (uint16_t)g_httpPort, 16);
    if (lfd < 0) {
        // Another program may hold the port: its pages must not pass the
        // Origin check as ours.
        g_webuiHttpPort.store(0);
        char err[128];
        log_msg("webui HTTP bind/listen on port %d failed: %s", g_httpPort,
                xn_strerror(xn_last_error(), err, sizeof err));
        return NULL;
    }
    g_httpListenFd.store(lfd);
    g_webuiHttpPort.store(g_httpPort);
    g_httpServerUp.store(1);
    log_msg("serving webui at http://127.0.0.1:%d/ (loopback only)", g_httpPort);

    for (;;) {
        // Read afresh each time: the main thread closes it and stores -1 at
        // shutdown; the 200 ms time-out bounds how late g_running is seen.
        struct pollfd p;
        p.fd = g_httpListenFd.load();
        p.events = POLLIN;
        p.revents = 0;
        int r = xn_poll(&p, 1, 200);
        if (r < 0) {
            if (xn_interrupted(xn_last_error()))
                continue;
            return NULL;
        }
        if (g_running.load() == 0)
            return NULL;
        if (r == 0)
            continue;
        int cfd = xn_accept(p.fd, NULL, NULL);
        if (cfd < 0)
            continue;
        int *block = (int *)malloc(sizeof(int));
        if (block == NULL) {
            xn_close(cfd);
            continue;
        }
        *block = cfd;
        pthread_t t;
        if (pthread_create(&t, NULL, http_conn_thread, block) != 0) {
            xn_close(cfd);
            free(block);
            continue;
        }
        pthread_detach(t);
    }
}
