/*
 * Runs a connection handler on a thread against the server end of a loopback socket pair, while
 * the test uses the client end. inproc_open starts the thread, inproc_finish joins it and
 * inproc_close closes the client end, in that order. inproc_exchange wraps those three calls
 * around one send and one read.
 */
#include "support/inproc_conn.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "support/net_client.h"

bool inproc_open(inproc_conn *c, int (*handler)(int), int recv_timeout_ms)
{
    if (!tcp_socket_pair(&c->client_fd, &c->server_fd))
        return false;
    if (recv_timeout_ms > 0) {
        // For example, 2500 ms becomes 2 s and 500000 µs.
        timeval tv{recv_timeout_ms / 1000, (recv_timeout_ms % 1000) * 1000};
        setsockopt(c->server_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    // Stays -2 until the handler returns, so it marks a handler that never ran or has not
    // finished.
    c->result = -2;
    c->server = std::thread([c, handler] {
        c->result = handler(c->server_fd);
        close(c->server_fd);
    });
    return true;
}

int inproc_finish(inproc_conn *c)
{
    if (c->server.joinable())
        c->server.join();
    return c->result;
}

void inproc_close(inproc_conn *c)
{
    if (c->client_fd >= 0)
        close(c->client_fd);
    c->client_fd = -1;
}

inproc_reply inproc_exchange(int (*handler)(int), const std::string &raw, bool shut_write,
                             int recv_timeout_ms)
{
    inproc_reply r;
    inproc_conn c;
    if (!inproc_open(&c, handler, recv_timeout_ms))
        return r;
    tcp_send(c.client_fd, raw);
    if (shut_write)
        shutdown(c.client_fd, SHUT_WR);
    // The client waits 5 s longer than the server's receive time-out, so a handler that times out
    // can still close and have its reply read.
    r.bytes = tcp_read_all(c.client_fd, recv_timeout_ms + 5000);
    r.result = inproc_finish(&c);
    inproc_close(&c);
    return r;
}
