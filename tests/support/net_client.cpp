#include "support/net_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/test_env.h"

int tcp_connect(int port, int timeout_ms)
{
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

bool tcp_send(int fd, const std::string &bytes)
{
    size_t off = 0;
    while (off < bytes.size()) {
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
    if (reply.compare(0, 9, "HTTP/1.1 ") != 0 || reply.size() < 12)
        return -1;
    return atoi(reply.substr(9, 3).c_str());
}

int ws_connect(int port, int timeout_ms)
{
    int fd = tcp_connect(port, timeout_ms);
    if (fd < 0)
        return -1;
    std::string req = "GET /audio HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (!tcp_send(fd, req)) {
        close(fd);
        return -1;
    }
    // The 101 reply for this key is exactly 129 bytes.
    char buf[129];
    if (!tcp_read_exact(fd, buf, sizeof buf, timeout_ms) || memcmp(buf, "HTTP/1.1 101", 12) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool ws_send_client_frame(int fd, int opcode, const std::string &payload, bool fin)
{
    std::string f;
    f.push_back((char)((fin ? 0x80 : 0) | (opcode & 0x0f)));
    size_t n = payload.size();
    if (n < 126) {
        f.push_back((char)(0x80 | n));
    } else if (n < 65536) {
        f.push_back((char)(0x80 | 126));
        f.push_back((char)(n >> 8));
        f.push_back((char)n);
    } else {
        f.push_back((char)(0x80 | 127));
        for (int i = 7; i >= 0; i--)
            f.push_back((char)((uint64_t)n >> (8 * i)));
    }
    const unsigned char key[4] = {0x12, 0x34, 0x56, 0x78};
    f.append((const char *)key, 4);
    for (size_t i = 0; i < n; i++)
        f.push_back((char)(payload[i] ^ key[i % 4]));
    return tcp_send(fd, f);
}
