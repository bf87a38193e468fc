#include "support/inproc_conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "support/net_client.h"

bool inproc_open(inproc_conn *c, int (*handler)(int), int recv_timeout_ms)
{
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (lfd < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(lfd, (sockaddr *)&a, sizeof a) != 0 || listen(lfd, 1) != 0 ||
        getsockname(lfd, (sockaddr *)&a, &len) != 0) {
        close(lfd);
        return false;
    }
    c->client_fd = tcp_connect(ntohs(a.sin_port), 2000);
    c->server_fd = c->client_fd < 0 ? -1 : accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    close(lfd);
    if (c->server_fd < 0) {
        if (c->client_fd >= 0)
            close(c->client_fd);
        c->client_fd = -1;
        return false;
    }
    if (recv_timeout_ms > 0) {
        timeval tv{recv_timeout_ms / 1000, (recv_timeout_ms % 1000) * 1000};
        setsockopt(c->server_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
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
    r.bytes = tcp_read_all(c.client_fd, recv_timeout_ms + 5000);
    r.result = inproc_finish(&c);
    inproc_close(&c);
    return r;
}
