// RFC 6455 opening handshake, with the SHA-1 (FIPS 180-4) and Base64
// (RFC 4648) it needs. No state outside the caller's records; no locks; any
// thread.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include "server/http.h"

struct sha1_ctx {
    uint32_t state[5];     // running hash value
    uint64_t bit_count;    // message bits fed so far (mod 2^64)
    uint8_t buffer[64];    // the first (bit_count/8)%64 bytes: pending input
};

void sha1_init(sha1_ctx *ctx);
// Feeds len bytes (any length, any number of calls; 0 changes nothing).
void sha1_update(sha1_ctx *ctx, const uint8_t *data, uint64_t len);
// The compression function on one 64-byte block; updates state only.
void sha1_transform(sha1_ctx *ctx, const uint8_t block[64]);
// Pads, writes the 20-byte digest. ctx is spent afterwards.
void sha1_final(sha1_ctx *ctx, uint8_t digest[20]);
// Standard Base64 with '=' padding; out needs 4*ceil(len/3)+1 bytes.
void base64_encode(const uint8_t *in, size_t len, char *out);

// Sends the 101 reply for the request's first Sec-WebSocket-Key line (value
// cut at 255 characters, blanks around it dropped): 0 when sent whole; -1
// otherwise, with a 400 reply when the key is missing or empty. The caller
// has passed check_host_origin. Writes no log line.
int ws_handshake(int fd, const http_request *req);
