/*
 * Client-side helpers that drive the tests' loopback TCP traffic: connecting with retries, sending
 * whole buffers, reading with time-outs, building and parsing raw HTTP/1.1 messages, and the
 * client half of a WebSocket. The readers that keep one overall deadline share wait_readable,
 * which spends it in successive poll waits. http_simple builds a request for http_exchange, which
 * chains tcp_connect, tcp_send and tcp_read_all. A WebSocket test calls ws_connect or
 * ws_connect_small_window first, then ws_send_client_frame and read_server_frame on the returned
 * socket.
 */
#include "support/net_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/test_env.h"

int tcp_connect(int port, int timeout_ms)
{
    // The deadline bounds all attempts together; each attempt uses a fresh socket, since one whose
    // connect failed is closed, and attempts are 20 ms apart.
    long long deadline = now_ms() + timeout_ms;
    for (;;) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, (sockaddr *)&a, sizeof a) == 0)
            return fd;
        close(fd);
        if (now_ms() >= deadline)
            return -1;
        usleep(20000);
    }
}

bool tcp_socket_pair(int *client, int *server, int client_rcvbuf)
{
    *client = *server = -1;
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (l < 0)
        return false;
    // sin_port stays 0 from the value-initialisation, so bind takes a port the kernel picks and
    // getsockname writes it back into a for the client's connect.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(l, (sockaddr *)&a, sizeof a) != 0 || listen(l, 1) != 0 ||
        getsockname(l, (sockaddr *)&a, &len) != 0) {
        close(l);
        return false;
    }
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c >= 0 && client_rcvbuf > 0)
        setsockopt(c, SOL_SOCKET, SO_RCVBUF, &client_rcvbuf, sizeof client_rcvbuf);
    // On loopback a successful connect is already queued on the listener, so accept4 returns
    // without needing another thread; no client socket or a failed connect skips accept and leaves
    // s at -1.
    int s = c >= 0 && connect(c, (sockaddr *)&a, sizeof a) == 0 ? accept4(l, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    close(l);
    if (s < 0) {
        if (c >= 0)
            close(c);
        return false;
    }
    *client = c;
    *server = s;
    return true;
}

tcp_pair tcp_pair_open(int client_rcvbuf)
{
    tcp_pair p;
    (void)tcp_socket_pair(&p.client, &p.server, client_rcvbuf);
    return p;
}

bool tcp_send(int fd, const std::string &bytes)
{
    size_t off = 0;
    while (off < bytes.size()) {
        // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE failure instead of SIGPIPE;
        // partial sends advance off until every byte is out.
        ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        off += n;
    }
    return true;
}

std::string tcp_read_all(int fd, int timeout_ms)
{
    std::string out;
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // timeout_ms bounds each quiet gap, not the whole read, so a peer that keeps sending keeps
        // this loop going; time-out, error and close all end it alike.
        int r = poll(&p, 1, timeout_ms);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out.append(buf, n);
    }
    return out;
}

// Waits until fd has something to read (or its end, or an error) before
// deadline: 1, 0 at the deadline, -1 when poll fails.
static int wait_readable(int fd, long long deadline)
{
    for (;;) {
        // Recomputed on every pass, so a retry after EINTR waits only for what is left of the
        // deadline.
        int left = (int)(deadline - now_ms());
        if (left <= 0)
            return 0;
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, left);
        if (r < 0 && errno == EINTR)
            continue;
        return r < 0 ? -1 : r > 0 ? 1 : 0;
    }
}

bool tcp_read_exact(int fd, void *buf, size_t n, int timeout_ms)
{
    size_t got = 0;
    // One deadline covers the whole read, so a peer trickling one byte at a time still ends it at
    // timeout_ms.
    long long deadline = now_ms() + timeout_ms;
    while (got < n) {
        if (wait_readable(fd, deadline) <= 0)
            return false;
        ssize_t k = recv(fd, (char *)buf + got, n - got, 0);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        got += k;
    }
    return true;
}

bool tcp_read_until_closed(int fd, int timeout_ms, std::string *got)
{
    long long deadline = now_ms() + timeout_ms;
    char buf[65536];
    for (;;) {
        if (wait_readable(fd, deadline) <= 0)
            return false;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // A reset counts as closed; other errors, like the deadline, give false with what arrived
        // kept in *got.
        if (n < 0)
            return errno == ECONNRESET;
        if (n == 0)
            return true;
        got->append(buf, (size_t)n);
    }
}

std::string http_exchange(int port, const std::string &raw, int timeout_ms)
{
    int fd = tcp_connect(port);
    if (fd < 0)
        return "";
    tcp_send(fd, raw);
    std::string r = tcp_read_all(fd, timeout_ms);
    close(fd);
    return r;
}

std::string http_simple(int port, const std::string &method, const std::string &path,
                        const std::string &extra_headers, int timeout_ms)
{
    std::string raw = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\n" + extra_headers + "\r\n";
    return http_exchange(port, raw, timeout_ms);
}

std::string json_reply(const std::string &status, const std::string &body)
{
    return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) +
           "\r\nConnection: close\r\nCache-Control: no-store\r\n"
           "Access-Control-Allow-Origin: *\r\n\r\n" +
           body;
}

std::string http_body(const std::string &reply)
{
    size_t p = reply.find("\r\n\r\n");
    return p == std::string::npos ? "" : reply.substr(p + 4);
}

int http_status(const std::string &reply)
{
    // "HTTP/1.1 404 Not Found" gives substr(9, 3) = "404", so 404; a reply without the HTTP/1.1
    // prefix or under 12 bytes gives -1.
    if (reply.compare(0, 9, "HTTP/1.1 ") != 0 || reply.size() < 12)
        return -1;
    return atoi(reply.substr(9, 3).c_str());
}

// The handshake on a connected socket: fd after the 101, or -1 with fd closed.
static int ws_upgrade(int fd, int port, int timeout_ms, const std::string &extra_headers = "")
{
    std::string req = "GET /audio HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
                      extra_headers + "\r\n";
    if (!tcp_send(fd, req)) {
        close(fd);
        return -1;
    }
    // The 101 reply for this key is exactly 129 bytes.
    char buf[129];
    // Reading exactly that many bytes takes the whole reply and nothing more, so the server's
    // first frame stays queued for read_server_frame; only the first 12 bytes are compared.
    if (!tcp_read_exact(fd, buf, sizeof buf, timeout_ms) || memcmp(buf, "HTTP/1.1 101", 12) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int ws_connect(int port, int timeout_ms, const std::string &extra_headers)
{
    int fd = tcp_connect(port, timeout_ms);
    return fd < 0 ? -1 : ws_upgrade(fd, port, timeout_ms, extra_headers);
}

int ws_connect_small_window(int port, int rcvbuf, int maxseg)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if ((rcvbuf > 0 && setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf) != 0) ||
        (maxseg > 0 && setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &maxseg, sizeof maxseg) != 0) ||
        connect(fd, (sockaddr *)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return ws_upgrade(fd, port, 5000);
}

std::string client_frame(int byte0, const std::string &payload, uint32_t key, int form, bool masked)
{
    size_t n = payload.size();
    // Shortest form: up to 125 bytes fit the 7-bit length, up to 65535 the 16-bit one, anything
    // longer the 64-bit one; a 200-byte payload gets 16.
    if (form == 0)
        form = n < 126 ? 7 : n < 65536 ? 16 : 64;
    std::string f;
    f.push_back((char)byte0);
    uint8_t mask_bit = masked ? 0x80 : 0;
    if (form == 7) {
        f.push_back((char)(mask_bit | n));
    } else if (form == 16) {
        f.push_back((char)(mask_bit | 126));
        f.push_back((char)(n >> 8));
        f.push_back((char)n);
    } else {
        f.push_back((char)(mask_bit | 127));
        for (int i = 7; i >= 0; i--)
            f.push_back((char)((uint64_t)n >> (8 * i)));
    }
    if (!masked)
        return f + payload;
    // The key goes out big-endian, so the default 0x12345678 becomes bytes 12 34 56 78, and
    // payload byte i is XORed with k[i % 4]: byte 5 with k[1], 0x34.
    uint8_t k[4] = {(uint8_t)(key >> 24), (uint8_t)(key >> 16), (uint8_t)(key >> 8), (uint8_t)key};
    f.append((const char *)k, 4);
    for (size_t i = 0; i < n; i++)
        f.push_back((char)(payload[i] ^ k[i % 4]));
    return f;
}

bool ws_send_client_frame(int fd, int opcode, const std::string &payload, bool fin)
{
    return tcp_send(fd, client_frame((fin ? 0x80 : 0) | (opcode & 0x0f), payload));
}

size_t ws_frame_header(const unsigned char *p, size_t n, uint64_t *len)
{
    if (n < 2)
        return 0;
    // The 7-bit length picks the size: 126 adds 2 length bytes, 127 adds 8; p[1] = 0x7E with 3
    // bytes in hand returns 0, and bytes 00 C8 after it give *len 200.
    size_t head = (p[1] & 0x7f) == 126 ? 4 : (p[1] & 0x7f) == 127 ? 10 : 2;
    if (n < head)
        return 0;
    *len = p[1] & 0x7f;
    if (head > 2) {
        *len = 0;
        for (size_t i = 2; i < head; i++)
            *len = *len << 8 | p[i];
    }
    return head;
}

bool read_server_frame(int fd, server_frame *f, int timeout_ms)
{
    unsigned char h[10];
    size_t have = 0, head = 0;
    uint64_t n = 0;
    // Grows the header one byte per read until ws_frame_header sees it whole, so no payload byte
    // is taken early; each byte gets its own timeout_ms.
    while ((head = ws_frame_header(h, have, &n)) == 0) {
        if (!tcp_read_exact(fd, h + have, 1, timeout_ms))
            return false;
        have++;
    }
    f->byte0 = h[0];
    f->header.assign((const char *)h, head);
    f->payload.assign(n, '\0');
    return n == 0 || tcp_read_exact(fd, &f->payload[0], n, timeout_ms);
}
