// The socket layer against real loopback sockets and socketpairs.
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/xn.h"
#include "support/net_client.h"
#include "support/test_env.h"
#include "support/thread_probe.h"

namespace {

const bool g_sigpipeIgnored = (xn_ignore_sigpipe(), true);

int count_open_fds()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == NULL)
        return -1;
    while (readdir(d) != NULL)
        n++;
    closedir(d);
    return n;
}

bool is_cloexec(int fd)
{
    int flags = fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

bool open_tcp_pair(tcp_pair *p)
{
    return tcp_socket_pair(&p->client, &p->server);
}

void close_tcp_pair(tcp_pair *p)
{
    xn_close(p->client);
    xn_close(p->server);
}

}  // namespace

TEST(XnLayer, InitAndErrorCodePredicates)
{
    EXPECT_EQ(xn_net_init(), 0);
    xn_net_cleanup();
    EXPECT_EQ(xn_interrupted(EINTR), 1);
    EXPECT_EQ(xn_interrupted(EAGAIN), 0);
    EXPECT_EQ(xn_would_block(EAGAIN), 1);
    EXPECT_EQ(xn_would_block(EWOULDBLOCK), 1);
    EXPECT_EQ(xn_would_block(EINTR), 0);
    errno = ECONNRESET;
    EXPECT_EQ(xn_last_error(), ECONNRESET);
}

TEST(XnLayer, StrerrorCutsAndHandlesMissingBuffer)
{
    char buf[64];
    EXPECT_STREQ(xn_strerror(ECONNREFUSED, buf, sizeof buf), strerror(ECONNREFUSED));

    memset(buf, 'x', sizeof buf);
    const char *t = xn_strerror(ECONNREFUSED, buf, 8);
    EXPECT_EQ(t, buf);
    EXPECT_EQ(std::string(t), std::string(strerror(ECONNREFUSED)).substr(0, 7));
    EXPECT_EQ(buf[8], 'x');   // nothing written past the given size

    EXPECT_STREQ(xn_strerror(ECONNREFUSED, NULL, 64), "");
    memset(buf, 'x', sizeof buf);
    EXPECT_STREQ(xn_strerror(ECONNREFUSED, buf, 0), "");
    EXPECT_EQ(buf[0], 'x');
    EXPECT_STREQ(xn_strerror(ECONNREFUSED, buf, 1), "");
}

TEST(XnLayer, CloseOfMinusOneMakesNoCall)
{
    errno = 0;
    xn_close(-1);
    EXPECT_EQ(errno, 0);   // close(-1) would have set EBADF
}

TEST(XnLayer, ListenAcceptAndPeerAddress)
{
    int port = free_port();
    int lfd = xn_listen_tcp("127.0.0.1", (uint16_t)port, 16);
    ASSERT_GE(lfd, 0);
    EXPECT_TRUE(is_cloexec(lfd));
    int one = 0;
    socklen_t len = sizeof one;
    ASSERT_EQ(getsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, &len), 0);
    EXPECT_NE(one, 0);
    sockaddr_in bound{};
    len = sizeof bound;
    ASSERT_EQ(getsockname(lfd, (sockaddr *)&bound, &len), 0);
    EXPECT_EQ(bound.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(ntohs(bound.sin_port), port);

    int c = tcp_connect(port);
    ASSERT_GE(c, 0);
    sockaddr_in local{};
    len = sizeof local;
    ASSERT_EQ(getsockname(c, (sockaddr *)&local, &len), 0);

    uint32_t addr = 0;
    uint16_t peer_port = 0;
    int s = xn_accept(lfd, &addr, &peer_port);
    ASSERT_GE(s, 0);
    EXPECT_TRUE(is_cloexec(s));
    EXPECT_EQ(addr, htonl(INADDR_LOOPBACK));           // network order
    EXPECT_EQ(peer_port, ntohs(local.sin_port));       // host order

    // Null places are skipped.
    int c2 = tcp_connect(port);
    ASSERT_GE(c2, 0);
    int s2 = xn_accept(lfd, NULL, NULL);
    EXPECT_GE(s2, 0);

    xn_close(c);
    xn_close(c2);
    xn_close(s);
    xn_close(s2);
    xn_close(lfd);
}

TEST(XnLayer, ListenOnEveryInterfaceForNullOrEmptyHost)
{
    for (const char *host : {(const char *)NULL, ""}) {
        int lfd = xn_listen_tcp(host, (uint16_t)free_port(), 4);
        ASSERT_GE(lfd, 0);
        sockaddr_in bound{};
        socklen_t len = sizeof bound;
        ASSERT_EQ(getsockname(lfd, (sockaddr *)&bound, &len), 0);
        EXPECT_EQ(bound.sin_addr.s_addr, htonl(INADDR_ANY));
        xn_close(lfd);
    }
}

TEST(XnLayer, ListenRefusesNamesWithoutCreatingASocket)
{
    for (const char *host : {"localhost", "127.0.0", "::1", "127.0.0.1 "}) {
        SCOPED_TRACE(host);
        int before = count_open_fds();
        errno = 0;
        EXPECT_EQ(xn_listen_tcp(host, (uint16_t)free_port(), 16), -1);
        EXPECT_EQ(errno, 0);
        EXPECT_EQ(count_open_fds(), before);
    }
}

TEST(XnLayer, ListenOnATakenPortFailsAndLeavesNoSocket)
{
    int port = free_port();
    int first = xn_listen_tcp("127.0.0.1", (uint16_t)port, 16);
    ASSERT_GE(first, 0);
    int before = count_open_fds();
    EXPECT_EQ(xn_listen_tcp("127.0.0.1", (uint16_t)port, 16), -1);
    EXPECT_EQ(xn_last_error(), EADDRINUSE);   // the bind's code survives the close
    EXPECT_EQ(count_open_fds(), before);
    xn_close(first);
}

TEST(XnLayer, SocketOptions)
{
    tcp_pair p;
    ASSERT_TRUE(open_tcp_pair(&p));
    ASSERT_EQ(xn_set_nodelay(p.server), 0);
    int v = 0;
    socklen_t len = sizeof v;
    ASSERT_EQ(getsockopt(p.server, IPPROTO_TCP, TCP_NODELAY, &v, &len), 0);
    EXPECT_NE(v, 0);
    EXPECT_EQ(xn_set_nodelay(-1), -1);
    EXPECT_EQ(xn_set_reuseaddr(-1), -1);

    struct timeout_case {
        int ms;
        long sec;
        long usec;
    };
    // The kernel keeps time-outs in scheduler ticks, so only values that are
    // whole ticks read back unchanged; these are, for any usual tick rate.
    const timeout_case cases[] = {{10000, 10, 0}, {1500, 1, 500000}, {0, 0, 0}};
    for (const timeout_case &c : cases) {
        SCOPED_TRACE(c.ms);
        ASSERT_EQ(xn_set_recv_timeout(p.server, c.ms), 0);
        ASSERT_EQ(xn_set_send_timeout(p.server, c.ms), 0);
        timeval tv{};
        len = sizeof tv;
        ASSERT_EQ(getsockopt(p.server, SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
        EXPECT_EQ(tv.tv_sec, c.sec);
        EXPECT_EQ(tv.tv_usec, c.usec);
        len = sizeof tv;
        ASSERT_EQ(getsockopt(p.server, SOL_SOCKET, SO_SNDTIMEO, &tv, &len), 0);
        EXPECT_EQ(tv.tv_sec, c.sec);
        EXPECT_EQ(tv.tv_usec, c.usec);
    }
    EXPECT_EQ(xn_set_recv_timeout(-1, 10), -1);
    close_tcp_pair(&p);
}

TEST(XnLayer, SingleCallSendRecvPollShutdown)
{
    tcp_pair p;
    ASSERT_TRUE(open_tcp_pair(&p));
    EXPECT_EQ(xn_send(p.server, "hello", 5), 5);
    pollfd pf{p.client, POLLIN, 0};
    EXPECT_EQ(xn_poll(&pf, 1, 2000), 1);
    char buf[16] = {};
    EXPECT_EQ(xn_recv(p.client, buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "hello");
    EXPECT_EQ(xn_send(p.server, "", 0), 0);

    EXPECT_EQ(xn_shutdown(p.server, SHUT_WR), 0);
    EXPECT_EQ(xn_recv(p.client, buf, sizeof buf), 0);   // peer closed
    EXPECT_EQ(xn_recv(-1, buf, sizeof buf), -1);
    EXPECT_EQ(xn_last_error(), EBADF);
    close_tcp_pair(&p);
}

TEST(XnLayer, WholeBufferTransfers)
{
    tcp_pair p;
    ASSERT_TRUE(open_tcp_pair(&p));
    // Larger than the socket buffers, so both sides move it in several calls.
    std::vector<unsigned char> out(8 << 20), in(out.size());
    for (size_t i = 0; i < out.size(); i++)
        out[i] = (unsigned char)(i * 131 + (i >> 13));
    int sent = -2;
    std::thread writer([&] { sent = xn_send_all(p.server, out.data(), out.size()); });
    EXPECT_EQ(xn_recv_exact(p.client, in.data(), in.size()), 0);
    writer.join();
    EXPECT_EQ(sent, 0);
    EXPECT_TRUE(in == out);
    close_tcp_pair(&p);
}

TEST(XnLayer, ZeroLengthMakesNoCall)
{
    errno = 0;
    EXPECT_EQ(xn_send_all(-1, NULL, 0), 0);
    EXPECT_EQ(xn_recv_exact(-1, NULL, 0), 0);
    EXPECT_EQ(errno, 0);
}

TEST(XnLayer, RecvExactFailsWhenPeerClosesHalfWay)
{
    tcp_pair p;
    ASSERT_TRUE(open_tcp_pair(&p));
    ASSERT_TRUE(tcp_send(p.client, "0123456789"));
    xn_close(p.client);
    p.client = -1;
    char buf[20];
    memset(buf, 0, sizeof buf);
    EXPECT_EQ(xn_recv_exact(p.server, buf, sizeof buf), -1);
    EXPECT_EQ(std::string(buf, 10), "0123456789");   // what arrived stays
    close_tcp_pair(&p);
}

TEST(XnLayer, ReceiveTimeOutIsWouldBlock)
{
    tcp_pair p;
    ASSERT_TRUE(open_tcp_pair(&p));
    ASSERT_EQ(xn_set_recv_timeout(p.server, 100), 0);
    char buf[4];
    errno = 0;
    EXPECT_EQ(xn_recv_exact(p.server, buf, sizeof buf), -1);
    EXPECT_EQ(xn_would_block(xn_last_error()), 1);
    // A partial arrival does not change that: the missing bytes time out.
    ASSERT_TRUE(tcp_send(p.client, "ab"));
    EXPECT_EQ(xn_recv_exact(p.server, buf, sizeof buf), -1);
    EXPECT_EQ(xn_would_block(xn_last_error()), 1);
    EXPECT_EQ(xn_recv(p.server, buf, sizeof buf), -1);
    EXPECT_EQ(xn_would_block(xn_last_error()), 1);
    close_tcp_pair(&p);
}

TEST(XnLayer, SendFailsOnTimeOutAndOnAClosedPeer)
{
    tcp_pair p;
    ASSERT_TRUE(open_tcp_pair(&p));
    ASSERT_EQ(xn_set_send_timeout(p.server, 200), 0);
    // Nobody reads: the buffers fill and the send time-out expires.
    std::vector<char> big(64 << 20);
    EXPECT_EQ(xn_send_all(p.server, big.data(), big.size()), -1);
    EXPECT_EQ(xn_would_block(xn_last_error()), 1);

    tcp_pair q;
    ASSERT_TRUE(open_tcp_pair(&q));
    xn_close(q.client);
    q.client = -1;
    // SIGPIPE is ignored, so the failure comes back as -1 instead of a kill.
    int rc = 0;
    for (int i = 0; i < 50 && rc == 0; i++) {
        rc = xn_send_all(q.server, "x", 1);
        usleep(10000);
    }
    EXPECT_EQ(rc, -1);
    int err = xn_last_error();
    EXPECT_TRUE(err == EPIPE || err == ECONNRESET) << err;
    close_tcp_pair(&p);
    close_tcp_pair(&q);
}

// A peer that keeps taking a little: every send call passes some bytes, so a
// per-call time-out never fires, while one deadline for the whole buffer does.
static std::atomic<int> g_dripStop;

static void *drip_reader(void *arg)
{
    int fd = *(int *)arg;
    char b[64];
    while (!g_dripStop) {
        ssize_t n = recv(fd, b, sizeof b, 0);
        if (n <= 0)
            return nullptr;
        usleep(20000);
    }
    return nullptr;
}

TEST(XnLayer, SendUntilADeadlineBoundsTheWholeBuffer)
{
    struct row {
        const char *what;
        bool reader;          // a peer dripping 64 bytes every 20 ms
        size_t len;
        int deadline_ms;
        int want;
    };
    const row rows[] = {
        {"everything fits at once", false, 1000, 500, 0},
        {"nobody reads", false, 64 << 20, 300, -1},
        {"the peer takes a little at a time", true, 64 << 20, 300, -1},
        {"deadline already passed, buffer fits", false, 100, -1, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        tcp_pair p;
        ASSERT_TRUE(open_tcp_pair(&p));
        pthread_t t;
        g_dripStop = 0;
        if (r.reader)
            pthread_create(&t, nullptr, drip_reader, &p.client);
        std::vector<char> buf(r.len, 'a');
        long long t0 = xn_now_ms();
        int rc = xn_send_all_until(p.server, buf.data(), buf.size(), t0 + r.deadline_ms);
        long long took = xn_now_ms() - t0;
        EXPECT_EQ(rc, r.want);
        if (r.want != 0) {
            EXPECT_EQ(xn_would_block(xn_last_error()), 1);
            EXPECT_GE(took, r.deadline_ms - 5);
            // Bounded by the deadline, not by how long the peer keeps taking
            // bytes (about an hour for 64 MiB at this rate).
            EXPECT_LT(took, 5000);
        }
        g_dripStop = 1;
        if (r.reader)
            pthread_join(t, nullptr);
        close_tcp_pair(&p);
    }
    // A peer that has gone is an error, not a time-out.
    tcp_pair q;
    ASSERT_TRUE(open_tcp_pair(&q));
    xn_close(q.client);
    q.client = -1;
    int rc = 0;
    for (int i = 0; i < 50 && rc == 0; i++) {
        rc = xn_send_all_until(q.server, "x", 1, xn_now_ms() + 1000);
        usleep(10000);
    }
    EXPECT_EQ(rc, -1);
    EXPECT_FALSE(xn_would_block(xn_last_error()));
    close_tcp_pair(&q);
}

TEST(XnLayer, IgnoreSigpipeReturnsThePreviousDisposition)
{
    sighandler_t prev = signal(SIGPIPE, SIG_DFL);
    EXPECT_EQ(xn_ignore_sigpipe(), SIG_DFL);
    EXPECT_EQ(xn_ignore_sigpipe(), SIG_IGN);
    signal(SIGPIPE, prev == SIG_ERR ? SIG_IGN : prev);
    xn_ignore_sigpipe();
}

namespace {

std::atomic<int> g_signalsSeen{0};
// Set by the transferring thread around its one call of the layer, so that
// the handler, which runs on that thread, knows the call was under way.
std::atomic<bool> g_inTransfer{false};
std::atomic<int> g_signalsInTransfer{0};

void count_signal(int)
{
    g_signalsSeen++;
    if (g_inTransfer.load())
        g_signalsInTransfer++;
}

// A transfer blocked in the kernel with nothing moved yet is hit by signals
// whose handler has no SA_RESTART, so the kernel ends the blocked call with
// EINTR instead of restarting it; the layer must repeat it and complete once
// the other side moves.
struct interrupt_case {
    const char *name;
    bool sending;   // blocked sending (full buffers) or receiving (no data)
    bool whole;     // xn_send_all/xn_recv_exact or xn_send/xn_recv
};

class XnInterrupted : public ::testing::TestWithParam<interrupt_case> {};

// A new socketpair; when sending, sv[0]'s buffers are filled first, so that
// the next send on it blocks having moved nothing.
bool blocking_pair(int sv[2], bool sending)
{
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return false;
    if (!sending)
        return true;
    char fill[4096] = {};
    while (send(sv[0], fill, sizeof fill, MSG_DONTWAIT) > 0) {
    }
    return errno == EAGAIN || errno == EWOULDBLOCK;
}

// The system call a transfer makes on this platform.
long transfer_call(bool sending)
{
    return sending ? SYS_sendto : SYS_recvfrom;
}

bool blocked_in_transfer(pid_t tid, bool sending, int fd)
{
    return tid != 0 && thread_blocked_in(tid, transfer_call(sending), (unsigned long)fd, (unsigned long)fd);
}

}  // namespace

TEST_P(XnInterrupted, IsRepeatedAndCompletes)
{
    const interrupt_case &c = GetParam();
    struct sigaction sa {}, old {};
    sa.sa_handler = count_signal;
    sa.sa_flags = 0;   // no SA_RESTART: the blocked call fails with EINTR
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

    // What the layer relies on, shown with the bare call on a socket like
    // the one below: the signal ends the blocked call with EINTR, the kernel
    // does not restart it (a restart would look, from outside, just like the
    // layer's own repeat).
    {
        int pv[2];
        ASSERT_TRUE(blocking_pair(pv, c.sending));
        std::atomic<pid_t> bare_tid{0};
        std::atomic<bool> bare_done{false};
        ssize_t bare_result = -2;
        int bare_errno = 0;
        std::thread bare([&] {
            bare_tid = thread_id();
            char b[8];
            bare_result = c.sending ? send(pv[0], "payload!", 8, 0) : recv(pv[0], b, sizeof b, 0);
            bare_errno = errno;
            bare_done = true;
        });
        EXPECT_TRUE(wait_until([&] { return blocked_in_transfer(bare_tid.load(), c.sending, pv[0]); }, 5000));
        pthread_kill(bare.native_handle(), SIGUSR1);
        EXPECT_TRUE(wait_until([&] { return bare_done.load(); }, 5000)) << "the kernel restarted the call";
        shutdown(pv[0], SHUT_RDWR);   // lets the call go if it is still blocked
        bare.join();
        EXPECT_EQ(bare_result, -1);
        EXPECT_EQ(bare_errno, EINTR);
        close(pv[0]);
        close(pv[1]);
    }

    int sv[2];
    ASSERT_TRUE(blocking_pair(sv, c.sending));

    std::atomic<bool> done{false};
    std::atomic<pid_t> tid{0};
    long long result = -2;
    char rbuf[8] = {};
    g_signalsSeen = 0;
    g_signalsInTransfer = 0;
    std::thread worker([&] {
        tid = thread_id();
        g_inTransfer = true;
        if (c.sending && c.whole)
            result = xn_send_all(sv[0], "payload!", 8);
        else if (c.sending)
            result = xn_send(sv[0], "payload!", 8);
        else if (c.whole)
            result = xn_recv_exact(sv[0], rbuf, 8);
        else
            result = xn_recv(sv[0], rbuf, 8);
        g_inTransfer = false;
        done = true;
    });
    auto blocked = [&] { return blocked_in_transfer(tid.load(), c.sending, sv[0]); };

    // Each round: the thread sits in the kernel in the transfer's call, a
    // signal runs the handler on it (which ends that call with EINTR: a
    // handler runs only once the thread is back from the kernel), and then
    // the thread is seen in the same call again, so the layer repeated it.
    // On a failure the rounds stop, and the thread is still let go and
    // joined below.
    for (int round = 0; round < 3; round++) {
        if (!wait_until(blocked, 5000)) {
            ADD_FAILURE() << "round " << round << ": "
                          << (done.load() ? "the call returned after an interruption"
                                          : "the thread never blocked in the call");
            break;
        }
        int before = g_signalsInTransfer.load();
        pthread_kill(worker.native_handle(), SIGUSR1);
        if (!wait_until([&] { return g_signalsInTransfer.load() > before; }, 5000)) {
            ADD_FAILURE() << "round " << round << ": the handler did not run during the call";
            break;
        }
    }
    EXPECT_TRUE(wait_until(blocked, 5000)) << "the call was not repeated after the last interruption";
    EXPECT_FALSE(done.load()) << "the call returned while still blocked";
    EXPECT_GE(g_signalsSeen.load(), 1);

    if (c.sending) {
        // Drain everything, then check the payload came last and whole.
        std::string got;
        char buf[65536];
        for (;;) {
            pollfd pf{sv[1], POLLIN, 0};
            if (poll(&pf, 1, 200) > 0) {
                ssize_t n = recv(sv[1], buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                got.append(buf, n);
            } else if (done.load()) {
                break;
            }
        }
        worker.join();
        ASSERT_GE(got.size(), 8u);
        EXPECT_EQ(got.substr(got.size() - 8), "payload!");
    } else {
        ASSERT_EQ(send(sv[1], "payload!", 8, 0), 8);
        worker.join();
        EXPECT_EQ(std::string(rbuf, 8), "payload!");
    }
    EXPECT_EQ(result, c.whole ? 0 : 8);
    close(sv[0]);
    close(sv[1]);
    sigaction(SIGUSR1, &old, NULL);
}

INSTANTIATE_TEST_SUITE_P(AllTransfers, XnInterrupted,
                         ::testing::Values(interrupt_case{"send_all", true, true},
                                           interrupt_case{"send", true, false},
                                           interrupt_case{"recv_exact", false, true},
                                           interrupt_case{"recv", false, false}),
                         [](const ::testing::TestParamInfo<interrupt_case> &i) { return std::string(i.param.name); });

namespace {

// A buffer of more than 2 GiB of address space backed by only 64 MiB: one
// memfd mapped again and again, side by side.
const size_t k_alias_block = 64u << 20;

unsigned char *map_aliased(size_t len, int *memfd_out)
{
    size_t blocks = (len + k_alias_block - 1) / k_alias_block;
    int mfd = memfd_create("xn-big", MFD_CLOEXEC);
    if (mfd < 0 || ftruncate(mfd, (off_t)k_alias_block) != 0)
        return NULL;
    void *base = mmap(NULL, blocks * k_alias_block, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED)
        return NULL;
    for (size_t b = 0; b < blocks; b++) {
        void *at = (char *)base + b * k_alias_block;
        if (mmap(at, k_alias_block, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, mfd, 0) == MAP_FAILED)
            return NULL;
    }
    *memfd_out = mfd;
    return (unsigned char *)base;
}

void unmap_aliased(unsigned char *p, size_t len, int mfd)
{
    size_t blocks = (len + k_alias_block - 1) / k_alias_block;
    munmap(p, blocks * k_alias_block);
    close(mfd);
}

}  // namespace

// Lengths above 2147483647 cannot go in one call of the layer's int-sized
// bound; both whole-buffer operations must go on until every byte moved.
TEST(XnLayer, TransfersAboveTwoGigabytesMoveWhole)
{
#if defined(__SANITIZE_THREAD__)
    // Eight gigabytes of copies through ThreadSanitizer's range checks take
    // minutes, and one thread per side shares nothing here for it to check;
    // the plain and AddressSanitizer runs cover this case.
    GTEST_SKIP() << "too slow under ThreadSanitizer";
#endif
    const size_t len = 2147483647u + 4096u + 3u;
    int mfd = -1;
    unsigned char *buf = map_aliased(len, &mfd);
    ASSERT_NE(buf, nullptr);
    for (size_t i = 0; i < k_alias_block; i += 4096)
        buf[i] = (unsigned char)(i >> 12);

    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);

    // Send: a reader thread counts the bytes and checks the page markers.
    std::atomic<size_t> received{0};
    std::atomic<bool> markers_ok{true};
    std::thread reader([&] {
        std::vector<unsigned char> chunk(1 << 20);
        size_t total = 0;
        while (total < len + 1) {
            ssize_t n = recv(sv[1], chunk.data(), chunk.size(), 0);
            if (n <= 0)
                break;
            for (size_t i = (4096 - total % 4096) % 4096; i < (size_t)n; i += 4096) {
                size_t at = total + i;
                if (at < len && chunk[i] != (unsigned char)((at % k_alias_block) >> 12))
                    markers_ok = false;
            }
            total += (size_t)n;
        }
        received = total;
    });
    EXPECT_EQ(xn_send_all(sv[0], buf, len), 0);
    ASSERT_EQ(xn_send_all(sv[0], "Z", 1), 0);
    reader.join();
    EXPECT_EQ(received.load(), len + 1);
    EXPECT_TRUE(markers_ok.load());

    // Receive: exactly len bytes are taken, and the next byte is still there.
    std::atomic<int> write_rc{-2};
    std::thread writer([&] {
        std::vector<unsigned char> chunk(1 << 20, 0x5a);
        size_t left = len;
        while (left > 0) {
            size_t n = left < chunk.size() ? left : chunk.size();
            ssize_t k = send(sv[1], chunk.data(), n, 0);
            if (k <= 0) {
                write_rc = -1;
                return;
            }
            left -= (size_t)k;
        }
        write_rc = send(sv[1], "Q", 1, 0) == 1 ? 0 : -1;
    });
    EXPECT_EQ(xn_recv_exact(sv[0], buf, len), 0);
    writer.join();
    EXPECT_EQ(write_rc.load(), 0);
    char next = 0;
    EXPECT_EQ(xn_recv_exact(sv[0], &next, 1), 0);
    EXPECT_EQ(next, 'Q');

    close(sv[0]);
    close(sv[1]);
    unmap_aliased(buf, len, mfd);
}
