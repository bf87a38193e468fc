// The socket layer. Stateless wrappers over the platform's IPv4 TCP sockets:
// which options are set, how a millisecond time-out becomes a timeval, which
// errors are retried (EINTR only) and what a whole-buffer transfer calls a
// failure. Nothing here logs; every failure is -1 with errno left for the
// caller, who knows what the failure means and writes the log line.
//
// Every socket is created close-on-exec (SOCK_CLOEXEC at socket() and
// accept4()): the routing helper and the browser launcher are forked from
// threads that may run while connections are open, and a child that kept a
// client socket open would hold that connection up after the bridge closed it.
#include "net/xn.h"

#include <arpa/inet.h>
#include <poll.h>
#include <errno.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

// Each send()/recv() of a whole-buffer transfer asks for at most this much,
// the largest signed 32-bit count: the same bound as the int-sized single-call
// operations, and above it the kernel only moves less per call anyway.
static const size_t XN_MAX_CALL = 0x7fffffff;

int xn_net_init(void)
{
    return 0;
}

void xn_net_cleanup(void)
{
}

static int set_int_option(int fd, int level, int name)
{
    int one = 1;
    return setsockopt(fd, level, name, &one, sizeof one) == 0 ? 0 : -1;
}

static int set_timeout_option(int fd, int name, int ms)
{
    struct timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return setsockopt(fd, SOL_SOCKET, name, &tv, sizeof tv) == 0 ? 0 : -1;
}

int xn_set_reuseaddr(int fd)
{
    return set_int_option(fd, SOL_SOCKET, SO_REUSEADDR);
}

int xn_set_nodelay(int fd)
{
    return set_int_option(fd, IPPROTO_TCP, TCP_NODELAY);
}

int xn_set_recv_timeout(int fd, int ms)
{
    return set_timeout_option(fd, SO_RCVTIMEO, ms);
}

int xn_set_send_timeout(int fd, int ms)
{
    return set_timeout_option(fd, SO_SNDTIMEO, ms);
}

// Closes fd without disturbing errno, so the caller still reports the error
// of the call that actually failed.
static void close_keep_errno(int fd)
{
    int saved = errno;
    close(fd);
    errno = saved;
}

int xn_listen_tcp(const char *host, uint16_t port, int backlog)
{
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    // Dotted IPv4 only: no name resolution, so "localhost" is refused rather
    // than silently resolved to whatever the resolver says.
    if (host != NULL && host[0] != '\0' && inet_pton(AF_INET, host, &addr.sin_addr) != 1)
        return -1;

    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Lets a restarted bridge rebind while old connections sit in TIME_WAIT.
    (void)xn_set_reuseaddr(fd);
    if (bind(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
        close_keep_errno(fd);
        return -1;
    }
    if (listen(fd, backlog) != 0) {
        close_keep_errno(fd);
        return -1;
    }
    return fd;
}

int xn_accept(int listen_fd, uint32_t *peer_addr, uint16_t *peer_port)
{
    struct sockaddr_in addr;
    socklen_t len = sizeof addr;
    memset(&addr, 0, sizeof addr);
    int fd = accept4(listen_fd, (struct sockaddr *)&addr, &len, SOCK_CLOEXEC);
    if (fd < 0)
        return -1;
    if (peer_addr != NULL)
        *peer_addr = addr.sin_addr.s_addr;
    if (peer_port != NULL)
        *peer_port = ntohs(addr.sin_port);
    return fd;
}

void xn_close(int fd)
{
    if (fd != -1)
        close(fd);
}

int xn_shutdown(int fd, int how)
{
    return shutdown(fd, how);
}

int xn_poll(struct pollfd *fds, nfds_t count, int timeout_ms)
{
    return poll(fds, count, timeout_ms);
}

ssize_t xn_send(int fd, const void *buf, int len)
{
    for (;;) {
        ssize_t n = send(fd, buf, (size_t)len, 0);
        if (n >= 0)
            return n;
        if (errno != EINTR)
            return -1;
    }
}

ssize_t xn_recv(int fd, void *buf, int size)
{
    for (;;) {
        ssize_t n = recv(fd, buf, (size_t)size, 0);
        if (n >= 0)
            return n;
        if (errno != EINTR)
            return -1;
    }
}

int xn_send_all(int fd, const void *buf, size_t len)
{
    const char *p = (const char *)buf;
    while (len > 0) {
        size_t chunk = len < XN_MAX_CALL ? len : XN_MAX_CALL;
        ssize_t n = send(fd, p, chunk, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        // A send that moves nothing would repeat forever; treat it as failure.
        if (n == 0)
            return -1;
        p += n;
        len -= (size_t)n;
    }
    return 0;
}

long long xn_now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int xn_send_all_until(int fd, const void *buf, size_t len, long long deadline_ms)
{
    const char *p = (const char *)buf;
    while (len > 0) {
        size_t chunk = len < XN_MAX_CALL ? len : XN_MAX_CALL;
        ssize_t n = send(fd, p, chunk, MSG_DONTWAIT);
        if (n > 0) {
            p += n;
            len -= (size_t)n;
            continue;
        }
        if (n == 0)
            return -1;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            return -1;
        long long left = deadline_ms - xn_now_ms();
        if (left <= 0) {
            errno = EAGAIN;
            return -1;
        }
        struct pollfd pfd = {fd, POLLOUT, 0};
        int r = poll(&pfd, 1, left > INT_MAX ? INT_MAX : (int)left);
        if (r < 0 && errno != EINTR)
            return -1;
        // Timed out, or room (or an error the next send reports): loop.
    }
    return 0;
}

int xn_recv_exact(int fd, void *buf, size_t len)
{
    char *p = (char *)buf;
    while (len > 0) {
        size_t chunk = len < XN_MAX_CALL ? len : XN_MAX_CALL;
        ssize_t n = recv(fd, p, chunk, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            return -1;
        p += n;
        len -= (size_t)n;
    }
    return 0;
}

int xn_last_error(void)
{
    return errno;
}

int xn_interrupted(int err)
{
    return err == EINTR ? 1 : 0;
}

int xn_would_block(int err)
{
    return err == EAGAIN ? 1 : 0;
}

const char *xn_strerror(int err, char *buf, size_t size)
{
    if (buf == NULL || size == 0)
        return "";
    // strerror() may share one static buffer between threads; the GNU
    // strerror_r gives a text that is ours (or immutable) to copy from.
    char scratch[256];
    const char *text = strerror_r(err, scratch, sizeof scratch);
    size_t n = strlen(text);
    if (n > size - 1)
        n = size - 1;
    memcpy(buf, text, n);
    buf[n] = '\0';
    return buf;
}

sighandler_t xn_ignore_sigpipe(void)
{
    return signal(SIGPIPE, SIG_IGN);
}
