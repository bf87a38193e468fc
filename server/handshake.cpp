// The server side of the RFC 6455 opening handshake, with the SHA-1
// (FIPS 180-4) and Base64 (RFC 4648) it needs and nothing else uses.
//
// Runs on the connection thread that read the request (client_thread or
// http_conn_thread), several at once; every byte of state lives in the call,
// the tables are constants, and no lock is taken. The Host and Origin check
// has already passed when ws_handshake runs (handle_connection).
//
// Deliberately not checked: Upgrade, Connection, Sec-WebSocket-Version, the
// key's form or decoded length. Browsers always send them right, and any
// other client that sends a key gets the stream it asked for. No subprotocol
// or extension is offered.
#include "server/handshake.h"

#include <stdio.h>
#include <string.h>

#include "net/xn.h"
#include "server/slots.h"

static const char k_ws_guid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
static const char table[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

static inline uint32_t rol32(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

void sha1_init(sha1_ctx *ctx)
{
    ctx->state[0] = 0x67452301u;
    ctx->state[1] = 0xEFCDAB89u;
    ctx->state[2] = 0x98BADCFEu;
    ctx->state[3] = 0x10325476u;
    ctx->state[4] = 0xC3D2E1F0u;
    ctx->bit_count = 0;
}

void sha1_transform(sha1_ctx *ctx, const uint8_t block[64])
{
    uint32_t w[80];
    for (int t = 0; t < 16; t++) {
        w[t] = ((uint32_t)block[4 * t] << 24) | ((uint32_t)block[4 * t + 1] << 16) |
               ((uint32_t)block[4 * t + 2] << 8) | (uint32_t)block[4 * t + 3];
    }
    for (int t = 16; t < 80; t++)
        w[t] = rol32(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);

    uint32_t a = ctx->state[0], b = ctx->state[1], c = ctx->state[2];
    uint32_t d = ctx->state[3], e = ctx->state[4];
    for (int t = 0; t < 80; t++) {
        uint32_t f, k;
        if (t < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999u;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1u;
        } else if (t < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDCu;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6u;
        }
        uint32_t temp = rol32(a, 5) + f + e + k + w[t];
        e = d;
        d = c;
        c = rol32(b, 30);
        b = a;
        a = temp;
    }
    ctx->state[0] += a;
    ctx->state[1] += b;
    ctx->state[2] += c;
    ctx->state[3] += d;
    ctx->state[4] += e;
}

void sha1_update(sha1_ctx *ctx, const uint8_t *data, uint64_t len)
{
    if (len == 0)
        return;
    uint64_t fill = (ctx->bit_count / 8) % 64;
    ctx->bit_count += 8 * len;
    if (fill > 0) {
        uint64_t room = 64 - fill;
        if (len < room) {
            memcpy(ctx->buffer + fill, data, (size_t)len);
            return;
        }
        memcpy(ctx->buffer + fill, data, (size_t)room);
        sha1_transform(ctx, ctx->buffer);
        data += room;
        len -= room;
    }
    // Whole blocks straight from the caller's bytes: only the partial blocks
    // at either end are copied.
    while (len >= 64) {
        sha1_transform(ctx, data);
        data += 64;
        len -= 64;
    }
    if (len > 0)
        memcpy(ctx->buffer, data, (size_t)len);
}

void sha1_final(sha1_ctx *ctx, uint8_t digest[20])
{
    uint64_t length_bits = ctx->bit_count;
    static const uint8_t k_one = 0x80;
    static const uint8_t k_zero = 0x00;
    sha1_update(ctx, &k_one, 1);
    while (ctx->bit_count % 512 != 448)
        sha1_update(ctx, &k_zero, 1);
    uint8_t len_be[8];
    for (int i = 0; i < 8; i++)
        len_be[i] = (uint8_t)(length_bits >> (56 - 8 * i));
    sha1_update(ctx, len_be, 8);
    for (int i = 0; i < 5; i++) {
        digest[4 * i] = (uint8_t)(ctx->state[i] >> 24);
        digest[4 * i + 1] = (uint8_t)(ctx->state[i] >> 16);
        digest[4 * i + 2] = (uint8_t)(ctx->state[i] >> 8);
        digest[4 * i + 3] = (uint8_t)ctx->state[i];
    }
}

void base64_encode(const uint8_t *in, size_t len, char *out)
{
    size_t o = 0;
    size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        uint32_t v = ((uint32_t)in[i] << 16) | ((uint32_t)in[i + 1] << 8) | in[i + 2];
        out[o++] = table[(v >> 18) & 63];
        out[o++] = table[(v >> 12) & 63];
        out[o++] = table[(v >> 6) & 63];
        out[o++] = table[v & 63];
    }
    size_t rest = len - i;
    if (rest > 0) {
        uint32_t v = (uint32_t)in[i] << 16;
        if (rest == 2)
            v |= (uint32_t)in[i + 1] << 8;
        out[o++] = table[(v >> 18) & 63];
        out[o++] = table[(v >> 12) & 63];
        out[o++] = rest == 2 ? table[(v >> 6) & 63] : '=';
        out[o++] = '=';
    }
    out[o] = '\0';
}

int ws_handshake(int fd, const http_request *req)
{
    char key[256];
    const char *value = find_header(req->text, "Sec-WebSocket-Key");
    if (value == NULL || copy_header_value(value, key) == 0) {
        http_send_status(fd, "400 Bad Request");
        return -1;
    }

    // 255 + 36 characters at most: the join is never cut.
    char joined[512];
    int joined_len = snprintf(joined, sizeof joined, "%s%s", key, k_ws_guid);
    sha1_ctx ctx;
    uint8_t digest[20];
    sha1_init(&ctx);
    sha1_update(&ctx, (const uint8_t *)joined, (uint64_t)joined_len);
    sha1_final(&ctx, digest);
    char accept[29];
    base64_encode(digest, sizeof digest, accept);

    char reply[256];
    int n = snprintf(reply, sizeof reply,
                     "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                     "Connection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n\r\n",
                     accept);
    // Bounded like every frame that follows it: one deadline for the reply.
    return xn_send_all_until(fd, reply, (size_t)n, xn_now_ms() + CLIENT_SEND_TIMEOUT_MS) == 0 ? 0 : -1;
}
