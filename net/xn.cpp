// Placeholder: replaced by the real implementation.
#include "net/xn.h"


int xn_listen_tcp(const char *host, uint16_t port, int backlog)
{
    return (int)-1;
}

int xn_accept(int listen_fd, uint32_t *peer_addr, uint16_t *peer_port)
{
    return (int)-1;
}

ssize_t xn_send(int fd, const void *buf, int len)
{
    return (ssize_t)-1;
}

ssize_t xn_recv(int fd, void *buf, int size)
{
    return (ssize_t)-1;
}

int xn_send_all(int fd, const void *buf, size_t len)
{
    return (int)-1;
}

int xn_recv_exact(int fd, void *buf, size_t len)
{
    return (int)-1;
}

const char * xn_strerror(int err, char *buf, size_t size)
{
    return nullptr;
}

sighandler_t xn_ignore_sigpipe(void)
{
    return SIG_DFL;
}
