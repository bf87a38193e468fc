// SHA-1 against FIPS 180-4 vectors and coreutils' sha1sum, Base64 against
// RFC 4648, and the RFC 6455 opening handshake through handle_connection on
// real loopback connections.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/service.h"
#include "net/xn.h"
#include "server/control.h"
#include "server/handshake.h"
#include "server/http.h"
#include "support/inproc_conn.h"
#include "support/net_client.h"
#include "support/test_env.h"

namespace {

// Keeping the result in a namespace-scope constant makes xn_ignore_sigpipe run during static
// initialization, before any test writes to a socket.
const sighandler_t g_sigpipe_ignored = xn_ignore_sigpipe();

// The fixed GUID that RFC 6455 appends to the client key before hashing; accept_by_sha1sum joins
// key + kGuid the same way the server must.
const char *const kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Lower-case hex, high nibble first, two digits per byte: byte 0xa9 gives "a9". This matches the
// first 40 characters sha1sum prints for a 20-byte digest.
std::string hex(const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Digest of data fed in pieces of the given sizes, repeated; 0 = whole.
std::string sha1_hex(const std::string &data, std::vector<size_t> pieces = {0})
{
    sha1_ctx ctx;
    sha1_init(&ctx);
    const uint8_t *p = (const uint8_t *)data.data();
    size_t left = data.size();
    // Empty data never enters the loop, so only init and final run. For "abc" with pieces {1}, the
    // loop makes three one-byte updates.
    for (size_t k = 0; left > 0; k++) {
        // Pieces cycle, so pieces must not be empty. With {63, 65, 1000} a million bytes go in as
        // 63, 65, 1000, 63, and so on, and a piece larger than what is left takes the rest.
        size_t piece = pieces[k % pieces.size()];
        size_t n = piece == 0 || piece > left ? left : piece;
        sha1_update(&ctx, p, n);
        p += n;
        left -= n;
    }
    uint8_t d[20];
    sha1_final(&ctx, d);
    return hex(d, 20);
}

std::string b64(const std::string &in)
{
    // Four characters per started 3-byte group plus one for the terminator: 5 bytes give
    // 4*((5+2)/3)+1 = 9. The 'X' fill means the string read back matches only if base64_encode
    // writes its own terminator in the right place.
    std::vector<char> out(4 * ((in.size() + 2) / 3) + 1, 'X');
    base64_encode((const uint8_t *)in.data(), in.size(), out.data());
    return std::string(out.data());
}

// The accept value for a key, computed by sha1sum (another implementation)
// and our Base64 (checked against RFC 4648 below).
std::string accept_by_sha1sum(const std::string &key)
{
    std::string dir = make_temp_dir("hs");
    write_file(dir + "/in", key + kGuid);
    std::string out;
    EXPECT_EQ(run_command({"sha1sum", dir + "/in"}, &out), 0) << out;
    remove_tree(dir);
    uint8_t d[20] = {};
    // Each digest byte comes from two hex digits of sha1sum's line. If the output is shorter than
    // 40 characters, the digest stays all zero after the EXPECT above reports the failure.
    for (int i = 0; i < 20 && out.size() >= 40; i++)
        d[i] = (uint8_t)std::stoi(out.substr(2 * i, 2), nullptr, 16);
    // A 20-byte digest encodes to 28 characters plus the terminator.
    char acc[29];
    base64_encode(d, 20, acc);
    return acc;
}

std::string reply_101(const std::string &accept)
{
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           accept + "\r\n\r\n";
}

// 26 + 19 + 19 + 2 = 66 bytes, which KeyLineVariants checks.
const std::string k400 =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Each header in headers must end in CRLF; the final CRLF closes the header block. Host names the
// port SetUp gives g_listenPort, and a request with no Host line gets 403.
std::string upgrade(const std::string &headers, const std::string &path = "/audio")
{
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n" + headers + "\r\n";
}

class HandshakeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_listenPort = 8765;
        g_webuiHttpPort.store(8766);
    }
    // The tests read result as handle_connection's return value (0 after a 101, -1 on refusal) and
    // bytes as everything it sent back.
    inproc_reply run(const std::string &raw) { return inproc_exchange(handle_connection, raw); }
};

// ---- SHA-1 --------------------------------------------------------------

TEST(Sha1, Fips180Vectors)
{
    EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(sha1_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    EXPECT_EQ(sha1_hex("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmn"
                       "hijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu"),
              "a49b2446a02c645bf419f995b67091253a04a259");
    std::string million(1000000, 'a');
    EXPECT_EQ(sha1_hex(million), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
    // Feeding one byte at a time, then in pieces that straddle 64-byte block edges in both
    // directions, must give the same digest as the whole message.
    EXPECT_EQ(sha1_hex(million, {1}), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
    EXPECT_EQ(sha1_hex(million, {63, 65, 1000}), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(Sha1, LengthsAroundTheBlockEdgesMatchSha1sumWholeAndInPieces)
{
    // SHA-1 padding adds one 0x80 byte and an 8-byte length. So 55 bytes fill exactly one 64-byte
    // block, while 56 spill into a second; 119 and 120 mark the same edge one block later.
    const size_t lengths[] = {1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 4097};
    std::string dir = make_temp_dir("sha1");
    std::vector<std::string> args = {"sha1sum"};
    std::vector<std::string> inputs;
    for (size_t len : lengths) {
        std::string data(len, '\0');
        for (size_t i = 0; i < len; i++)
            data[i] = (char)(i * 31 + len);   // every byte value, zeros included
        inputs.push_back(data);
        args.push_back(dir + "/in" + std::to_string(len));
        write_file(args.back(), data);
    }
    std::string out;
    // One sha1sum run hashes every file and prints one line per file in argument order, so line k
    // belongs to inputs[k].
    ASSERT_EQ(run_command(args, &out), 0) << out;
    remove_tree(dir);
    std::istringstream lines(out);
    // {0} feeds the whole input, {1} one byte at a time, and {55, 9} and {63, 2} alternate sizes
    // so updates land just short of and across block edges.
    const std::vector<std::vector<size_t>> feeds = {{0}, {1}, {7}, {55, 9}, {64}, {63, 2}, {0, 0}};
    for (size_t k = 0; k < inputs.size(); k++) {
        std::string line;
        ASSERT_TRUE((bool)std::getline(lines, line));
        std::string expected = line.substr(0, 40);
        for (const auto &feed : feeds)
            EXPECT_EQ(sha1_hex(inputs[k], feed), expected)
                << "length " << inputs[k].size() << " piece " << feed[0];
    }
}

TEST(Sha1, EmptyUpdateChangesNothingAndCountIsInBits)
{
    sha1_ctx ctx;
    sha1_init(&ctx);
    sha1_update(&ctx, (const uint8_t *)"ab", 2);
    sha1_update(&ctx, nullptr, 0);
    // "ab" is 2 bytes, so the count is 16 bits; the null, zero-length update must leave it there.
    // Adding "c" afterwards completes "abc".
    EXPECT_EQ(ctx.bit_count, 16u);
    sha1_update(&ctx, (const uint8_t *)"c", 1);
    uint8_t d[20];
    sha1_final(&ctx, d);
    EXPECT_EQ(hex(d, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

// ---- Base64 -------------------------------------------------------------

TEST(Base64, Rfc4648Vectors)
{
    struct row {
        std::string in, out;
    } rows[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xfb\xff", 2), "+/8="},
        {std::string("\x00\x00\x00", 3), "AAAA"},
        {std::string("\xff\xff\xff\xff", 4), "/////w=="},
    };
    for (const auto &r : rows)
        EXPECT_EQ(b64(r.in), r.out) << r.out;
}

TEST(Base64, DigestGivesTwentyEightCharactersEndingInPad)
{
    uint8_t d[20];
    for (int i = 0; i < 20; i++)
        d[i] = (uint8_t)(i * 13 + 7);
    char out[64];
    memset(out, 'X', sizeof out);
    // 20 bytes are six full groups plus 2 bytes, so 7 * 4 = 28 characters with one '='. strlen can
    // only be 28 if the encoder wrote the terminator over the 'X' fill.
    base64_encode(d, 20, out);
    EXPECT_EQ(strlen(out), 28u);
    EXPECT_EQ(out[27], '=');
    EXPECT_NE(out[26], '=');
}

// ---- the handshake ------------------------------------------------------

TEST_F(HandshakeTest, Rfc6455SampleKey)
{
    inproc_reply rep = run(upgrade("Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                   "Sec-WebSocket-Version: 13\r\n"
                                   "Origin: http://127.0.0.1:8766\r\n"));
    EXPECT_EQ(rep.result, 0);
    // 34 + 20 + 21 + 22 + 28 + 4 = 129 bytes; the accept value is the sample from RFC 6455 for
    // this key.
    EXPECT_EQ(rep.bytes, reply_101("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="));
    EXPECT_EQ(rep.bytes.size(), 129u);
}

TEST_F(HandshakeTest, KeysOfEveryLengthMatchAnIndependentDigest)
{
    // 24 characters: 60 joined bytes, padding spills into a second block;
    // 28: exactly one block; longer ones span several blocks.
    const std::string keys[] = {
        "x",
        "AQIDBAUGBwgJCgsMDQ4PEA==",
        std::string(28, 'k'),
        std::string(40, 'Q'),
        "with blanks inside",
        std::string(255, 'z'),
    };
    for (const auto &key : keys) {
        // These requests carry only the key, with no Upgrade, Connection, Version or Origin line,
        // and still get a 101.
        inproc_reply rep = run(upgrade("Sec-WebSocket-Key: " + key + "\r\n"));
        EXPECT_EQ(rep.result, 0) << key;
        EXPECT_EQ(rep.bytes, reply_101(accept_by_sha1sum(key))) << key;
    }
}

TEST_F(HandshakeTest, KeyLineVariants)
{
    const std::string sample = reply_101("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    struct row {
        const char *what;
        std::string headers;
        std::string reply;
        int result;
    } rows[] = {
        {"lower-case name", "sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\n", sample, 0},
        {"blanks around the key", "Sec-WebSocket-Key: \t dGhlIHNhbXBsZSBub25jZQ== \t\r\n", sample,
         0},
        {"first of two", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Key: x\r\n",
         sample, 0},
        {"no upgrade headers, version 8",
         "Sec-WebSocket-Version: 8\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n", sample, 0},
        {"no key", "Upgrade: websocket\r\n", k400, -1},
        {"empty key", "Sec-WebSocket-Key:\r\n", k400, -1},
        {"blank key", "Sec-WebSocket-Key:  \t \r\n", k400, -1},
        {"first of two is empty",
         "Sec-WebSocket-Key:\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n", k400, -1},
        {"blank before the colon", "Sec-WebSocket-Key : dGhlIHNhbXBsZSBub25jZQ==\r\n", k400, -1},
    };
    // The rows show the header name matched regardless of case, blanks and tabs trimmed, the first
    // key line winning, an empty first key refusing rather than falling through to the second, and
    // a blank before the colon not counting as the key header.
    for (const auto &r : rows) {
        inproc_reply rep = run(upgrade(r.headers));
        EXPECT_EQ(rep.bytes, r.reply) << r.what;
        EXPECT_EQ(rep.result, r.result) << r.what;
    }
    EXPECT_EQ(k400.size(), 66u);
}

TEST_F(HandshakeTest, KeyLongerThan255IsCutAndThenTrimmed)
{
    // 300 characters: the first 255 are kept, so the accept value is that of 255 'a'.
    std::string key = std::string(255, 'a') + std::string(45, 'b');
    inproc_reply rep = run(upgrade("Sec-WebSocket-Key: " + key + "\r\n"));
    EXPECT_EQ(rep.result, 0);
    EXPECT_EQ(rep.bytes, reply_101(accept_by_sha1sum(std::string(255, 'a'))));

    // Blanks that end up at the cut are trimmed after it.
    std::string blanks = std::string(250, 'c') + std::string(10, ' ') + "tail";
    // 264 characters are cut to 250 'c' plus 5 blanks, and trimming leaves 250 'c'.
    rep = run(upgrade("Sec-WebSocket-Key: " + blanks + "\r\n"));
    EXPECT_EQ(rep.bytes, reply_101(accept_by_sha1sum(std::string(250, 'c'))));
}

TEST_F(HandshakeTest, PathAndOriginDecideWhetherTheHandshakeRuns)
{
    std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    // The query string is ignored when matching the path, but a trailing slash or a POST gives
    // 404.
    EXPECT_EQ(run(upgrade(key, "/audio?room=1")).result, 0);
    EXPECT_EQ(http_status(run(upgrade(key, "/audio/")).bytes), 404);
    EXPECT_EQ(http_status(run("POST /audio HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n" + key + "\r\n").bytes),
              404);

    inproc_reply foreign = run(upgrade(key + "Origin: https://evil.example\r\n"));
    EXPECT_EQ(foreign.result, -1);
    EXPECT_EQ(http_status(foreign.bytes), 403);
    EXPECT_EQ(foreign.bytes.find("101"), std::string::npos);

    inproc_reply no_host = run("GET /audio HTTP/1.1\r\n" + key + "\r\n");
    EXPECT_EQ(http_status(no_host.bytes), 403);

    // The handshake needs nothing of the control API.
    g_controlEnabled.store(0);
    EXPECT_EQ(run(upgrade(key)).result, 0);
}

TEST_F(HandshakeTest, ReplyToAPeerThatLeftGivesMinusOne)
{
    // Refused outright by the peer's reset: the 101 cannot go out whole.
    inproc_conn c;
    ASSERT_TRUE(inproc_open(&c, [](int fd) {
        http_request req;
        snprintf(req.text, sizeof req.text,
                 "GET /audio HTTP/1.1\r\nSec-WebSocket-Key: k\r\n\r\n");
        parse_request_line(&req);
        // Wait until the peer is gone and its reset has arrived.
        char b;
        // recv returns 0 on the peer's FIN or -1 once its reset arrives; either ends the wait.
        while (recv(fd, &b, 1, 0) > 0) {
        }
        // ws_handshake runs twice because a send can still succeed right after the reset, so
        // either call returning -1 is enough.
        int first = ws_handshake(fd, &req);
        int second = ws_handshake(fd, &req);
        return first == -1 || second == -1 ? -1 : 0;
    }));
    // Linger on with a zero timeout makes the close below send a reset instead of a FIN.
    struct linger lg = {1, 0};
    setsockopt(c.client_fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    inproc_close(&c);   // an abortive close: reset
    EXPECT_EQ(inproc_finish(&c), -1);
}

}  // namespace
