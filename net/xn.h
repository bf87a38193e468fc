// The socket layer: free functions over IPv4 TCP sockets and poll. No state,
// no logging: failures come back as -1 with errno; callers log.
// Every socket this layer creates is close-on-exec, so no child process
// (routing helper, browser launcher) inherits one.
#pragma once
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

int xn_net_init(void);                 // nothing to do here; returns 0
void xn_net_cleanup(void);             // nothing to do here

int xn_set_reuseaddr(int fd);          // SO_REUSEADDR=1; 0 or -1
int xn_set_nodelay(int fd);            // TCP_NODELAY=1; 0 or -1
int xn_set_recv_timeout(int fd, int ms);  // SO_RCVTIMEO; 0 ms = none; 0 or -1
int xn_set_send_timeout(int fd, int ms);  // SO_SNDTIMEO; 0 ms = none; 0 or -1

// Listening socket on host (dotted IPv4; null or "" = every interface):
// returns the socket or -1 (nothing left open). A host that does not parse
// returns -1 without creating a socket.
int xn_listen_tcp(const char *host, uint16_t port, int backlog);

// One accept; stores the peer's address (network order) and port (host order)
// where the places are non-null. EINTR is not retried: -1, caller checks.
int xn_accept(int listen_fd, uint32_t *peer_addr, uint16_t *peer_port);

void xn_close(int fd);                 // no-op for -1
int xn_shutdown(int fd, int how);      // plain shutdown()
int xn_poll(struct pollfd *fds, nfds_t count, int timeout_ms);  // plain poll()

// One send/recv, repeated on EINTR. Bytes moved (recv: 0 = peer closed) or -1.
ssize_t xn_send(int fd, const void *buf, int len);
ssize_t xn_recv(int fd, void *buf, int size);

// Whole-buffer transfers: 0 when every byte moved, -1 on any error, time-out
// (EAGAIN), or a call that moves nothing. Length 0 returns 0 at once.
int xn_send_all(int fd, const void *buf, size_t len);
int xn_recv_exact(int fd, void *buf, size_t len);

// Milliseconds on the monotonic clock, for deadlines.
long long xn_now_ms(void);
// Like xn_send_all, but bounded by one deadline (xn_now_ms() scale) for the
// whole buffer, however many calls it takes: sends without blocking and
// waits for room with poll. A socket's send time-out bounds each call of
// xn_send_all instead, so a peer that takes a little at a time can hold it
// for several time-outs. 0 when every byte moved; -1 on an error or, with
// errno EAGAIN, when the deadline passed. Bytes sent before a failure stay sent.
int xn_send_all_until(int fd, const void *buf, size_t len, long long deadline_ms);

int xn_last_error(void);               // errno
int xn_interrupted(int err);           // err == EINTR
int xn_would_block(int err);           // err == EAGAIN (time-out expired too)
// strerror text cut to size-1 into buf; "" for a null buf or size 0.
const char *xn_strerror(int err, char *buf, size_t size);
// Ignores SIGPIPE process-wide; returns the previous disposition.
sighandler_t xn_ignore_sigpipe(void);
