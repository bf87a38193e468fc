// Plain TCP client helpers on 127.0.0.1 for the tests.
#pragma once
#include <stdint.h>
#include <string>

// Connected socket to 127.0.0.1:port (retrying up to timeout_ms while the
// port refuses), or -1.
int tcp_connect(int port, int timeout_ms = 2000);
bool tcp_send(int fd, const std::string &bytes);
// A connected loopback pair: *client and the accepted *server end, over a
// listener on a port the kernel picks, closed again. client_rcvbuf > 0 sets
// SO_RCVBUF on the client end before it connects. False (both -1) on error.
bool tcp_socket_pair(int *client, int *server, int client_rcvbuf = 0);
// The same pair as a value: server is the accepted side, client the
// connecting one; a side that could not be made is -1.
struct tcp_pair {
    int server = -1;
    int client = -1;
};
tcp_pair tcp_pair_open(int client_rcvbuf = 0);
// Reads until the peer closes or timeout_ms passes without data.
std::string tcp_read_all(int fd, int timeout_ms = 5000);
// Reads from fd until the peer closes (or resets) it, for at most
// timeout_ms in all; what arrived is appended to *got. False when the
// connection is still open at the time-out (tcp_read_all cannot tell).
bool tcp_read_until_closed(int fd, int timeout_ms, std::string *got);
// Reads exactly n bytes (false on close/time-out).
bool tcp_read_exact(int fd, void *buf, size_t n, int timeout_ms = 5000);
// One whole exchange: connect, send raw, read until close.
std::string http_exchange(int port, const std::string &raw, int timeout_ms = 5000);
// A GET/POST with Host 127.0.0.1:port and optional extra header lines
// (each ending in "\r\n").
std::string http_simple(int port, const std::string &method, const std::string &path,
                        const std::string &extra_headers = "", int timeout_ms = 5000);
// The control API's JSON reply, byte for byte, for a status line text
// ("200 OK") and a body.
std::string json_reply(const std::string &status, const std::string &body);
// Body of an HTTP reply (after the blank line) and its status code.
std::string http_body(const std::string &reply);
int http_status(const std::string &reply);
// Opens a WebSocket to /audio with a valid key and optional extra header
// lines (each ending in "\r\n"); returns the socket after the 101 reply has
// been read whole, or -1 (any other reply included).
int ws_connect(int port, int timeout_ms = 5000, const std::string &extra_headers = "");
// The same on a socket whose receive buffer (rcvbuf) and segment size
// (maxseg) are set before it connects, so that the window it advertises is
// small from the start; 0 leaves an option as it is.
int ws_connect_small_window(int port, int rcvbuf, int maxseg = 0);
// A client frame built byte by byte: byte0 as given (FIN, reserved bits,
// opcode), the payload masked with key. form: 0 = the shortest length form,
// or 7, 16, 64 to force one (longer forms are legal input for the server's
// reader); masked false leaves the mask out, as no client may.
std::string client_frame(int byte0, const std::string &payload, uint32_t key = 0x12345678u, int form = 0,
                         bool masked = true);
// Sends one masked client frame.
bool ws_send_client_frame(int fd, int opcode, const std::string &payload, bool fin = true);
// The length of the frame header at the front of p[0, n) (2, 4 or 10) with
// the payload's length in *len, or 0 while the header is not whole. Pure.
size_t ws_frame_header(const unsigned char *p, size_t n, uint64_t *len);

// One server frame as the client reads it.
struct server_frame {
    int byte0 = -1;
    std::string header;
    std::string payload;
};
// Reads one whole frame from fd; false on close, error or time-out.
bool read_server_frame(int fd, server_frame *f, int timeout_ms = 3000);
