// The WebSocket session: the client frame reader over real loopback TCP
// connections, the server's frame writer, the carry of odd bytes into the
// playback ring, and the connection thread behind the real listener.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/audio_path.h"
#include "bridge/service.h"
#include "net/xn.h"
#include "server/session.h"
#include "server/slots.h"
#include "support/listener_fixture.h"
#include "support/net_client.h"
#include "support/stderr_capture.h"
#include "support/test_env.h"
#include "support/ws_stream.h"

namespace {

const bool g_sigpipeIgnored = (xn_ignore_sigpipe(), true);


// The playback ring as main creates it, once for the whole program.
void ensure_playback_ring()
{
    static bool ready = [] {
        return ma_pcm_rb_init_ex(ma_format_s16, 1, BRIDGE_RING_FRAMES, 1, 0, NULL, NULL, &g_playbackRb) ==
               MA_SUCCESS;
    }();
    ASSERT_TRUE(ready);
}

// Everything queued for playback so far, taken out of the ring.
std::vector<int16_t> take_played()
{
    std::vector<int16_t> out;
    pthread_mutex_lock(&g_playbackLock);
    for (;;) {
        ma_uint32 n = 4096;
        void *p = NULL;
        if (ma_pcm_rb_acquire_read(&g_playbackRb, &n, &p) != MA_SUCCESS || n == 0)
            break;
        const int16_t *s = (const int16_t *)p;
        out.insert(out.end(), s, s + n);
        ma_pcm_rb_commit_read(&g_playbackRb, n);
    }
    pthread_mutex_unlock(&g_playbackLock);
    return out;
}

// Little-endian 16-bit samples of a byte string (an odd last byte is left out).
std::vector<int16_t> samples_of(const std::string &bytes)
{
    std::vector<int16_t> out;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        out.push_back((int16_t)((uint8_t)bytes[i] | ((uint8_t)bytes[i + 1] << 8)));
    return out;
}

std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = (char)(x >> 16);
    }
    return s;
}

const int FIN = 0x80;

// A connected loopback pair whose server side is read by ws_read_frames on a
// thread of its own, as client_thread would after the upgrade. The slot is a
// local one filled in by hand: these tests are about the frame reader, which
// the real slots reach only through the listener and a handshake (the
// Session tests below go that way).
struct reader_conn {
    int listen_fd = -1;
    int client = -1;
    int server = -1;
    client_slot slot{};
    std::thread thread;
    std::atomic<bool> ended{false};

    bool open()
    {
        if (!tcp_socket_pair(&client, &server))
            return false;
        pthread_mutex_init(&slot.send_lock, NULL);
        slot.fd = server;
        slot.in_use = 1;
        slot.streaming = 1;
        thread = std::thread([this] {
            ws_read_frames(&slot, server);
            ended = true;
        });
        return true;
    }

    bool send(const std::string &bytes) { return tcp_send(client, bytes); }

    // Every frame sent before this has been handled once the pong arrives.
    // Pongs for earlier pings are skipped.
    bool sync()
    {
        if (!send(client_frame(FIN | 9, "sync")))
            return false;
        for (;;) {
            server_frame f;
            if (!read_server_frame(client, &f))
                return false;
            if (f.byte0 == 0x8A && f.payload == "sync")
                return true;
        }
    }

    bool ends_within(int ms) { return wait_until([this] { return ended.load(); }, ms); }

    void close_all()
    {
        if (client >= 0)
            shutdown(client, SHUT_RDWR);
        if (thread.joinable())
            thread.join();
        xn_close(client);
        xn_close(server);
        xn_close(listen_fd);
        client = server = listen_fd = -1;
        pthread_mutex_destroy(&slot.send_lock);
    }

    ~reader_conn()
    {
        if (thread.joinable())
            close_all();
    }
};

class Reader : public ::testing::Test {
protected:
    reader_conn c;
    void SetUp() override
    {
        ensure_playback_ring();
        take_played();
        ASSERT_TRUE(c.open());
    }
    void TearDown() override { c.close_all(); }
};

}  // namespace

TEST(WsSendFrame, LengthFormsAndPayload)
{
    struct len_case {
        uint64_t len;
        std::string header;   // after byte 0
    };
    const len_case cases[] = {
        {0, std::string("\x00", 1)},
        {1, "\x01"},
        {125, "\x7d"},
        {126, std::string("\x7e\x00\x7e", 3)},
        {200, std::string("\x7e\x00\xc8", 3)},
        {65535, "\x7e\xff\xff"},
        {65536, std::string("\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 9)},
    };
    for (const len_case &c : cases) {
        SCOPED_TRACE(c.len);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        std::string payload = pattern((size_t)c.len, (unsigned)c.len);
        int rc = -2;
        std::thread w([&] {
            rc = ws_send_frame(sv[0], 9 + 1, (const uint8_t *)payload.data(), c.len);
            close(sv[0]);
        });
        std::string got = tcp_read_all(sv[1], 3000);
        w.join();
        close(sv[1]);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(got, std::string("\x8a") + c.header + payload);
    }
}

// A client whose socket is full when a frame starts, which reads nothing for
// most of the frame's deadline and then only a little at a time: the header
// gets out late and the payload never whole. The frame is given up one
// deadline after it started; a payload with a deadline of its own would hold
// the sender up to twice as long.
TEST(WsSendFrame, HeaderAndPayloadShareOneDeadline)
{
    tcp_pair p = tcp_pair_open(4096);
    ASSERT_GE(p.client, 0);
    ASSERT_GE(p.server, 0);
    int small = 4096;
    ASSERT_EQ(setsockopt(p.server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    // Filled once not one more byte went in for 100 ms. A segment not sent
    // yet takes a few bytes more after a large send is refused, and an
    // acknowledgement late in coming frees a little, so single bytes go last
    // and again after the pause.
    size_t filler = 0, before = 1;
    const std::string chunk(4096, 'f');
    while (filler != before) {
        before = filler;
        for (size_t size : {chunk.size(), (size_t)1}) {
            ssize_t n;
            while ((n = send(p.server, chunk.data(), size, MSG_DONTWAIT | MSG_NOSIGNAL)) > 0)
                filler += (size_t)n;
            ASSERT_EQ(errno, EAGAIN);
        }
        usleep(100000);
    }

    const int kSilentMs = 650;   // past it, the header alone leaves under 350 ms
    std::string payload = pattern(256 * 1024, 5);
    std::atomic<bool> done{false};
    int rc = 0, err = 0;
    long long t0 = now_ms(), took = -1;
    std::thread sender([&] {
        rc = ws_send_frame(p.server, WS_OP_BINARY, (const uint8_t *)payload.data(), payload.size());
        err = errno;
        took = now_ms() - t0;
        done = true;
    });
    while (now_ms() < t0 + kSilentMs)
        usleep(5000);
    std::string got(filler, '\0');
    bool filler_read = tcp_read_exact(p.client, &got[0], filler, 3000);
    uint8_t header[10] = {0};
    bool header_read = filler_read && tcp_read_exact(p.client, header, sizeof header, 3000);
    long long header_at = now_ms() - t0;
    size_t trickled = 0;
    while (!done.load()) {
        char b[64];
        ssize_t n = recv(p.client, b, sizeof b, MSG_DONTWAIT);
        if (n > 0)
            trickled += (size_t)n;
        usleep(20000);
    }
    sender.join();
    close(p.client);
    close(p.server);

    ASSERT_TRUE(filler_read);
    ASSERT_TRUE(header_read) << "no header within the frame's deadline";
    EXPECT_EQ(std::string((const char *)header, sizeof header),
              std::string("\x82\x7f\x00\x00\x00\x00\x00\x04\x00\x00", 10));
    ASSERT_LT(header_at, CLIENT_SEND_TIMEOUT_MS) << "the header came too late to show anything";
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, EAGAIN);
    EXPECT_LT(trickled, payload.size());
    // About 1000 ms with one deadline; at least 650 + 1000 with a second one
    // for the payload.
    EXPECT_LT(took, 1600) << "header out after " << header_at << " ms, the frame given up after " << took
                          << " ms";
}

TEST(WsSendFrame, FailsOnAClosedPeer)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    close(sv[1]);
    const uint8_t p[2] = {3, 0xe8};
    EXPECT_EQ(ws_send_frame(sv[0], 8, p, 2), -1);
    EXPECT_EQ(ws_send_frame(sv[0], 8, NULL, 0), -1);
    close(sv[0]);
}

TEST(ClientAudio, CarryTable)
{
    ensure_playback_ring();
    take_played();
    struct carry_case {
        const char *name;
        int carry_in;          // -1: none
        std::string payload;
        std::vector<int16_t> played;
        int carry_out;         // -1: none
    };
    const carry_case cases[] = {
        {"even, no carry", -1, std::string("\x01\x02\x03\x04", 4), {0x0201, 0x0403}, -1},
        {"odd, no carry", -1, std::string("\x01\x02\x03", 3), {0x0201}, 0x03},
        {"one byte, no carry", -1, std::string("\x7f", 1), {}, 0x7f},
        {"one byte completes the carry", 0x11, std::string("\x22", 1), {0x2211}, -1},
        {"carry then odd remainder", 0x11, std::string("\x22\x33\x44\x55", 4), {0x2211, 0x4433}, 0x55},
        {"carry then even remainder", 0x11, std::string("\x22\x33\x44", 3), {0x2211, 0x4433}, -1},
        {"negative sample", -1, std::string("\x00\x80", 2), {-32768}, -1},
    };
    for (const carry_case &c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t carry = c.carry_in < 0 ? 0xEE : (uint8_t)c.carry_in;
        int has = c.carry_in >= 0;
        client_audio((const uint8_t *)c.payload.data(), c.payload.size(), &carry, &has);
        EXPECT_EQ(take_played(), c.played);
        EXPECT_EQ(has, c.carry_out >= 0 ? 1 : 0);
        if (c.carry_out >= 0) {
            EXPECT_EQ(carry, (uint8_t)c.carry_out);
        }
    }
}

// The time a connection held the broadcaster: charges add up over the
// current second and the three before it, a charge beyond the allowance
// counts as the allowance, and older seconds are forgotten, one by one.
TEST(ClientHold, AllowanceOverTheLastSecondsTable)
{
    const long long T = 1000000;   // a whole second of the monotonic clock
    struct charge {
        long long at_ms, ms;
    };
    struct hold_case {
        const char *name;
        std::vector<charge> charges;
        long long query_ms;
        int left;
    };
    const hold_case cases[] = {
        {"nothing held", {}, T, 1000},
        {"charges add up across seconds", {{T + 500, 600}, {T + 1500, 300}}, T + 2000, 100},
        {"used up is 0, never less", {{T + 100, 700}, {T + 200, 700}}, T + 300, 0},
        {"still counted in the fourth second", {{T + 500, 900}}, T + 3999, 100},
        {"forgotten in the fifth second", {{T + 500, 900}}, T + 4000, 1000},
        {"a clock jump's charge does not overflow the count", {{T, 3000000000LL}}, T + 10, 0},
        {"a long hold is forgotten like any other", {{T, 5000}}, T + 4000, 1000},
        {"only the seconds that left are forgotten", {{T + 100, 400}, {T + 2100, 500}}, T + 4100, 500},
        {"a gap longer than the window empties it", {{T + 100, 400}, {T + 1200, 500}}, T + 60000, 1000},
    };
    for (const hold_case &c : cases) {
        SCOPED_TRACE(c.name);
        client_hold h;
        client_hold_reset(&h);
        for (const charge &ch : c.charges)
            client_hold_add(&h, ch.at_ms, ch.ms);
        EXPECT_EQ(client_hold_left(&h, c.query_ms), c.left);
    }
}

TEST_F(Reader, MasksAndTheThreeLengthForms)
{
    struct mask_case {
        uint32_t key;
        int form;
        size_t len;
    };
    const mask_case cases[] = {
        {0x00000000u, 7, 4},     {0xFFFFFFFFu, 7, 124},  {0x12345678u, 16, 4},
        {0xA1B2C3D4u, 16, 200},  {0x01020304u, 16, 30000}, {0xDEADBEEFu, 64, 6},
        {0x80808080u, 64, 20000},
    };
    for (const mask_case &m : cases) {
        SCOPED_TRACE(testing::Message() << "form " << m.form << " len " << m.len);
        std::string payload = pattern(m.len, m.key);
        ASSERT_TRUE(c.send(client_frame(FIN | 2, payload, m.key, m.form)));
        ASSERT_TRUE(c.sync());
        EXPECT_EQ(take_played(), samples_of(payload));
    }
}

TEST_F(Reader, LargestPayloadIsAccepted)
{
    std::string payload = pattern(WS_MAX_PAYLOAD, 7);
    ASSERT_TRUE(c.send(client_frame(FIN | 2, payload)));
    ASSERT_TRUE(c.sync());
    // The ring keeps its first 16384 samples; the rest did not fit.
    std::vector<int16_t> played = take_played();
    std::vector<int16_t> expect = samples_of(payload.substr(0, 2 * BRIDGE_RING_FRAMES));
    EXPECT_EQ(played, expect);
    EXPECT_FALSE(c.ended.load());
}

TEST_F(Reader, OversizedLengthEndsBeforeTheMaskingKey)
{
    // 4194305 in the 64-bit form; the key never follows.
    std::string len_bytes("\x00\x00\x00\x00\x00\x40\x00\x01", 8);
    ASSERT_TRUE(c.send(std::string("\x82\xff", 2) + len_bytes.substr(0, 7)));
    usleep(200000);
    EXPECT_FALSE(c.ended.load()) << "ended before the length was whole";
    ASSERT_TRUE(c.send(len_bytes.substr(7)));
    EXPECT_TRUE(c.ends_within(3000));
}

TEST_F(Reader, UnmaskedFrameEndsAfterItsLengthBytes)
{
    ASSERT_TRUE(c.send(std::string("\x82\x7e", 2)));
    usleep(200000);
    EXPECT_FALSE(c.ended.load()) << "ended before the 16-bit length was read";
    ASSERT_TRUE(c.send(std::string("\x01\x00", 2)));   // no key, no payload
    EXPECT_TRUE(c.ends_within(3000));
    EXPECT_TRUE(take_played().empty());
}

TEST(ReaderEnds, OnUnmaskedShortFramesAndOnTheEndOfTheStream)
{
    ensure_playback_ring();
    struct end_case {
        const char *name;
        std::string bytes;
        bool close_after;
    };
    const end_case cases[] = {
        {"unmasked 7-bit", client_frame(FIN | 2, "abcd", 0, 7, false), false},
        {"unmasked ping", client_frame(FIN | 9, "", 0, 7, false), false},
        {"peer closes mid-header", std::string("\x82", 1), true},
        {"peer closes mid-payload", client_frame(FIN | 2, "abcdefgh").substr(0, 9), true},
        {"peer closes between frames", client_frame(FIN | 2, "ab"), true},
    };
    for (const end_case &e : cases) {
        SCOPED_TRACE(e.name);
        reader_conn r;
        ASSERT_TRUE(r.open());
        ASSERT_TRUE(r.send(e.bytes));
        if (e.close_after)
            shutdown(r.client, SHUT_WR);
        EXPECT_TRUE(r.ends_within(3000));
        r.close_all();
    }
    take_played();
}

TEST(ReaderMessages, TextBinaryAndContinuationFrames)
{
    ensure_playback_ring();
    struct msg_case {
        const char *name;
        std::vector<std::string> frames;
        std::string played;
    };
    const msg_case cases[] = {
        {"text message's continuations are ignored",
         {client_frame(1, "ab"), client_frame(0, "cdef"), client_frame(FIN | 0, "gh")}, ""},
        {"binary message's continuations are played",
         {client_frame(2, "abcd"), client_frame(0, "ef"), client_frame(FIN | 0, "gh")}, "abcdefgh"},
        {"empty binary frame starts a binary message",
         {client_frame(2, ""), client_frame(0, "wx"), client_frame(FIN | 0, "yz")}, "wxyz"},
        {"continuation outside a message is ignored",
         {client_frame(FIN | 0, "abcd"), client_frame(FIN | 2, "wxyz")}, "wxyz"},
        {"binary inside an unfinished text message starts its own",
         {client_frame(1, "ab"), client_frame(FIN | 2, "wxyz"), client_frame(FIN | 0, "qq")}, "wxyz"},
        {"text inside an unfinished binary message ends it",
         {client_frame(2, "ab"), client_frame(FIN | 1, "zz"), client_frame(FIN | 0, "cd")}, "ab"},
        {"control frames between fragments change nothing",
         {client_frame(2, "ab"), client_frame(FIN | 9, "p"), client_frame(FIN | 0xA, "q"), client_frame(FIN | 0, "cd")},
         "abcd"},
        {"RSV bits are not examined", {client_frame(FIN | 0x70 | 2, "rsv!")}, "rsv!"},
        {"reserved opcodes and pongs are ignored",
         {client_frame(FIN | 3, "aa"), client_frame(FIN | 7, "bb"), client_frame(FIN | 0xA, "cc"),
          client_frame(FIN | 0xB, "dd"), client_frame(FIN | 0xF, "ee"), client_frame(FIN | 2, "ok")},
         "ok"},
        {"text frames do not touch the carry",
         {client_frame(FIN | 2, "abc"), client_frame(FIN | 1, "x"), client_frame(FIN | 2, "d")}, "abcd"},
    };
    for (const msg_case &m : cases) {
        SCOPED_TRACE(m.name);
        take_played();
        reader_conn r;
        ASSERT_TRUE(r.open());
        for (const std::string &f : m.frames)
            ASSERT_TRUE(r.send(f));
        ASSERT_TRUE(r.sync());
        EXPECT_EQ(take_played(), samples_of(m.played));
        EXPECT_FALSE(r.ended.load());
        r.close_all();
    }
}

TEST_F(Reader, OddMessagesFormOneSampleStream)
{
    std::string a = pattern(641, 1), b = pattern(639, 2);
    ASSERT_TRUE(c.send(client_frame(FIN | 2, a)));
    ASSERT_TRUE(c.send(client_frame(FIN | 2, b)));
    ASSERT_TRUE(c.sync());
    std::vector<int16_t> played = take_played();
    ASSERT_EQ(played.size(), 640u);
    EXPECT_EQ(played, samples_of(a + b));
    // The 321st sample joins the first message's last byte (low) and the
    // second's first byte (high).
    EXPECT_EQ((uint16_t)played[320], (uint16_t)((uint8_t)a[640] | ((uint8_t)b[0] << 8)));
}

TEST_F(Reader, OneBytePayloadCompletesTheCarry)
{
    ASSERT_TRUE(c.send(client_frame(FIN | 2, "\x01\x02\x03")));
    ASSERT_TRUE(c.send(client_frame(FIN | 2, "\x04")));
    ASSERT_TRUE(c.sync());
    EXPECT_EQ(take_played(), (std::vector<int16_t>{0x0201, 0x0403}));
    // No carry left: the next pair is a sample of its own.
    ASSERT_TRUE(c.send(client_frame(FIN | 2, "\x05\x06")));
    ASSERT_TRUE(c.sync());
    EXPECT_EQ(take_played(), (std::vector<int16_t>{0x0605}));
}

TEST_F(Reader, PingIsAnsweredWithItsPayload)
{
    std::string p200 = pattern(200, 200);
    ASSERT_TRUE(c.send(client_frame(FIN | 9, p200)));
    std::string expect = std::string("\x8a\x7e\x00\xc8", 4) + p200;
    std::string got(expect.size(), '\0');
    ASSERT_TRUE(tcp_read_exact(c.client, &got[0], got.size()));
    EXPECT_EQ(got, expect);

    struct ping_case {
        int byte0;
        std::string payload;
    };
    const ping_case cases[] = {
        {FIN | 9, ""},
        {9, "no FIN"},            // answered like any other ping
        {FIN | 9, pattern(125, 1)},
        {FIN | 9, pattern(70000, 2)},   // echoed whatever its length
    };
    for (const ping_case &p : cases) {
        SCOPED_TRACE(p.payload.size());
        ASSERT_TRUE(c.send(client_frame(p.byte0, p.payload)));
        server_frame f;
        ASSERT_TRUE(read_server_frame(c.client, &f));
        EXPECT_EQ(f.byte0, 0x8A);
        EXPECT_EQ(f.payload, p.payload);
    }
    EXPECT_FALSE(c.ended.load());
}

TEST_F(Reader, PongFromTheClientChangesNothing)
{
    ASSERT_TRUE(c.send(client_frame(FIN | 0xA, "unsolicited")));
    ASSERT_TRUE(c.send(client_frame(FIN | 9, "p")));
    std::string got(3, '\0');
    ASSERT_TRUE(tcp_read_exact(c.client, &got[0], 3));
    EXPECT_EQ(got, "\x8a\x01p");
    EXPECT_EQ(tcp_read_all(c.client, 300), "");   // nothing for the pong
    EXPECT_FALSE(c.ended.load());
}

TEST(ReaderClose, IsEchoedWhenShortAndEndsTheConnection)
{
    ensure_playback_ring();
    struct close_case {
        const char *name;
        std::string payload;
        std::string reply;
    };
    const close_case cases[] = {
        {"empty", "", std::string("\x88\x00", 2)},
        {"status code", "\x03\xe8", "\x88\x02\x03\xe8"},
        {"status and reason, 125 bytes", "\x03\xe9" + std::string(123, 'r'),
         "\x88\x7d\x03\xe9" + std::string(123, 'r')},
        {"126 bytes", std::string(126, 'r'), std::string("\x88\x00", 2)},
        {"long", std::string(5000, 'r'), std::string("\x88\x00", 2)},
    };
    for (const close_case &cc : cases) {
        SCOPED_TRACE(cc.name);
        reader_conn r;
        ASSERT_TRUE(r.open());
        ASSERT_TRUE(r.send(client_frame(FIN | 8, cc.payload)));
        EXPECT_TRUE(r.ends_within(3000));
        std::string got(cc.reply.size(), '\0');
        ASSERT_TRUE(tcp_read_exact(r.client, &got[0], got.size()));
        EXPECT_EQ(got, cc.reply);
        r.close_all();
    }
}

// The slot has been handed to another connection, whose socket is live: a
// reply written there, or to the reader's own socket, would be seen.
TEST_F(Reader, NoReplyOnceTheSlotNoLongerHoldsTheSocket)
{
    tcp_pair other = tcp_pair_open();
    ASSERT_GE(other.client, 0);
    ASSERT_GE(other.server, 0);
    pthread_mutex_lock(&c.slot.send_lock);
    c.slot.fd = other.server;
    pthread_mutex_unlock(&c.slot.send_lock);
    ASSERT_TRUE(c.send(client_frame(FIN | 9, "p")));
    ASSERT_TRUE(c.send(client_frame(FIN | 8, "\x03\xe8")));
    EXPECT_TRUE(c.ends_within(3000));
    EXPECT_EQ(tcp_read_all(c.client, 300), "");
    EXPECT_EQ(tcp_read_all(other.client, 300), "");
    pthread_mutex_lock(&c.slot.send_lock);
    c.slot.fd = c.server;
    pthread_mutex_unlock(&c.slot.send_lock);
    close(other.client);
    close(other.server);
}

namespace {

// The real listener and connection threads on a free port.
class Session : public ListenerTest {
protected:
    void SetUp() override
    {
        ensure_playback_ring();
        take_played();
        ListenerTest::SetUp();
        if (!HasFatalFailure())
            start_listener();
    }
};

timeval timeout_of(int fd, int name)
{
    timeval tv{-1, -1};
    socklen_t len = sizeof tv;
    getsockopt(fd, SOL_SOCKET, name, &tv, &len);
    return tv;
}

}  // namespace

TEST_F(Session, RequestPhaseHasTimeOutsAndNoDelay)
{
    int fd = tcp_connect(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(wait_until([&] {
        int s = read_slot(0).fd;
        return s >= 0 && timeout_of(s, SO_RCVTIMEO).tv_sec == 10;
    }));
    int s = read_slot(0).fd;
    timeval snd = timeout_of(s, SO_SNDTIMEO);
    EXPECT_EQ(snd.tv_sec, 1);
    EXPECT_EQ(snd.tv_usec, 0);
    int nodelay = 0;
    socklen_t len = sizeof nodelay;
    ASSERT_EQ(getsockopt(s, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
    EXPECT_NE(nodelay, 0);
    EXPECT_EQ(read_slot(0).streaming, 0);
    close(fd);
}

TEST_F(Session, UpgradedConnectionStreamsUntilItsClose)
{
    int fd = ws_connect(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(wait_until([&] { return read_slot(0).streaming == 1; }));
    int s = read_slot(0).fd;
    ASSERT_GE(s, 0);
    // Reads now wait without limit; writes keep their 1 s.
    timeval rcv = timeout_of(s, SO_RCVTIMEO);
    EXPECT_EQ(rcv.tv_sec, 0);
    EXPECT_EQ(rcv.tv_usec, 0);
    EXPECT_EQ(timeout_of(s, SO_SNDTIMEO).tv_sec, 1);
    std::string connected = "[bridge] client connected (fd " + std::to_string(s) + ")";
    EXPECT_TRUE(wait_until([&] { return log_text().find(connected) != std::string::npos; }));

    // Sound from the client reaches the playback ring.
    std::string pcm = pattern(640, 9);
    ASSERT_TRUE(ws_send_client_frame(fd, 2, pcm));
    ASSERT_TRUE(ws_send_client_frame(fd, 8, "\x03\xe8"));
    std::string reply;
    EXPECT_TRUE(tcp_read_until_closed(fd, 3000, &reply)) << "the connection stayed open after the close reply";
    EXPECT_EQ(reply, "\x88\x02\x03\xe8");
    EXPECT_TRUE(wait_until([] { return read_slot(0).in_use == 0; }));
    EXPECT_EQ(take_played(), samples_of(pcm));
    std::string disconnected = "[bridge] client disconnected (fd " + std::to_string(s) + ")";
    EXPECT_NE(log_text().find(disconnected), std::string::npos);
    close(fd);
}

TEST_F(Session, OtherRequestsNeverReachTheFrameReader)
{
    // Control is not enabled here: the API answers, the frame reader is not run.
    EXPECT_EQ(http_simple(port_, "GET", "/control/state"),
              json_reply("503 Service Unavailable", "{\"ok\":false,\"error\":\"control disabled\"}"));
    std::string not_found = http_simple(port_, "GET", "/nothing-here");
    EXPECT_EQ(http_status(not_found), 404);
    ASSERT_TRUE(wait_until([] { return read_slot(0).in_use == 0; }));
    std::string text = log_text();
    EXPECT_EQ(text.find("client connected"), std::string::npos);
    EXPECT_EQ(text.find("client disconnected"), std::string::npos);
}

namespace {

// A frame of capture every millisecond, twenty times real time: a client
// that stops reading fills its socket buffers within a second, even once
// the large pong below has grown the server's send buffer.
const int kFeedEveryMs = 1;

// The real listener and connection threads, and the broadcast thread sending
// them the frames a feeder puts into the capture ring (audio stopped, so
// nothing reaches the playback ring).
class Broadcast : public Session {
protected:
    void SetUp() override
    {
        ASSERT_EQ(audio_ring_init(&g_captureRb), MA_SUCCESS);
        ring_ = true;
        Session::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(pthread_create(&broadcaster_, NULL, broadcast_thread, NULL), 0);
        broadcasting_ = true;
        feeder_ = std::thread([this] {
            std::vector<int16_t> frame(BRIDGE_FRAME_SAMPLES, 1000);
            while (!quit_.load()) {
                if (ma_pcm_rb_available_write(&g_captureRb) >= BRIDGE_FRAME_SAMPLES)
                    capture_callback(nullptr, nullptr, frame.data(), BRIDGE_FRAME_SAMPLES);
                usleep(kFeedEveryMs * 1000);
            }
        });
    }
    void TearDown() override
    {
        quit_ = true;
        if (feeder_.joinable())
            feeder_.join();
        // g_running cleared ends the broadcast thread and the listener alike.
        stop_listener();
        if (broadcasting_)
            pthread_join(broadcaster_, NULL);
        ListenerTest::TearDown();
        if (ring_)
            ma_pcm_rb_uninit(&g_captureRb);
    }

    std::thread feeder_;
    std::atomic<bool> quit_{false};
    pthread_t broadcaster_{};
    bool broadcasting_ = false;
    bool ring_ = false;
};

// A client that has stopped reading from the start, with buffers small
// enough to fill soon (support/ws_stream.h).
bool open_stopped_client(ws_stream *s, int port)
{
    ws_stream_options o;
    o.rcvbuf = 4096;
    o.maxseg = 536;
    s->paused = true;
    return ws_stream_open(s, port, o);
}

struct allowance_case {
    const char *label;
    bool previous_used_it_up;   // the slot's previous connection held the broadcaster until dropped
    int pong_wait_ms;           // >0: this connection's own pong waited this long for it to read
};

}  // namespace

// The time a connection may hold the broadcaster (1 s over the last few
// seconds) is that connection's own, counted only for its audio frames. A
// client that stops reading until it holds the broadcaster, 450 ms more,
// then reads on, is kept: in a slot whose previous connection was dropped a
// moment ago for using up the whole second, and after its own large pong
// waited 700 ms for it to read. Either charge added to its hold would drop
// it before it read again.
TEST_F(Broadcast, EachConnectionHasTheWholeAllowanceForItsAudioFrames)
{
    const int kHitchMs = 450;
    const allowance_case cases[] = {
        {"in a slot whose previous connection used up the allowance", true, 0},
        {"after its own pong waited 700 ms", false, 700},
    };
    // A client that reads everything, in slot 0: it sees a pause in the
    // frames while the broadcaster is held.
    ws_stream healthy;
    ASSERT_TRUE(ws_stream_open(&healthy, port_));
    ASSERT_TRUE(ws_stream_wait_frames(&healthy, 10, 5000));
    auto held = [&] { return now_ms() - healthy.last_frame_ms.load() > 150; };
    const int slot = 1;
    for (const allowance_case &c : cases) {
        SCOPED_TRACE(c.label);
        if (c.previous_used_it_up) {
            ws_stream previous;
            ASSERT_TRUE(open_stopped_client(&previous, port_));
            ASSERT_TRUE(wait_until([&] { return read_slot(slot).streaming == 1; }));
            ASSERT_TRUE(wait_until([&] { return read_slot(slot).in_use == 0; }, 15000))
                << "a client that reads nothing was never dropped";
        }
        uint32_t generation = read_slot(slot).generation + 1;
        ws_stream client;
        ASSERT_TRUE(open_stopped_client(&client, port_));
        ASSERT_TRUE(wait_until([&] { return read_slot(slot).streaming == 1; }));
        ASSERT_EQ(read_slot(slot).generation, generation) << "the client is not in the slot of the previous one";
        // Read under g_clientsLock alone: the broadcaster holds the slot's
        // send_lock all the time the client holds it. Nothing else connects,
        // so the flag is this connection's.
        auto dropped = [&] {
            pthread_mutex_lock(&g_clientsLock);
            bool gone = g_clients[slot].streaming == 0;
            pthread_mutex_unlock(&g_clientsLock);
            return gone;
        };
        if (c.pong_wait_ms > 0) {
            ASSERT_TRUE(ws_send_client_frame(client.fd, 9, std::string(256 * 1024, 'p')));
            std::this_thread::sleep_for(std::chrono::milliseconds(c.pong_wait_ms));
            client.paused = false;
            // The pong, then a moment of frames to catch up with.
            ASSERT_TRUE(wait_until([&] { return client.bad_frames.load() == 1; }, 3000))
                << "the pong never came";
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            ASSERT_FALSE(dropped()) << "dropped for its pong";
            client.paused = true;
        }
        // Stopped until it holds the broadcaster, a while more, then it reads.
        ASSERT_TRUE(wait_until([&] { return held() || dropped(); }, 10000))
            << "the stopped client never held the broadcaster";
        bool dropped_at_once = dropped();
        std::this_thread::sleep_for(std::chrono::milliseconds(kHitchMs));
        long resumed_at = client.frames.load();
        client.paused = false;
        bool caught_up = ws_stream_wait_frames(&client, resumed_at + 100, 5000);

        EXPECT_FALSE(dropped_at_once) << "dropped as soon as it held the broadcaster";
        EXPECT_FALSE(dropped()) << "dropped within " << kHitchMs << " ms of holding the broadcaster";
        EXPECT_TRUE(caught_up) << client.end_reason;
        ws_stream_close(&client);
        ASSERT_TRUE(wait_until([&] { return read_slot(slot).in_use == 0; }));
    }
    EXPECT_FALSE(healthy.ended.load()) << healthy.end_reason;
}

