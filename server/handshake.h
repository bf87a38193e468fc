// RFC 6455 opening handshake, with the SHA-1 and Base64 it needs.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include "server/http.h"

struct sha1_ctx {
    uint32_t state[5];
    uint64_t bit_count;
    uint8_t buffer[64];
};

void sha1_init(sha1_ctx *ctx);
void sha1_update(sha1_ctx *ctx, const uint8_t *data, uint64_t len);
void sha1_transform(sha1_ctx *ctx, const uint8_t block[64]);
void sha1_final(sha1_ctx *ctx, uint8_t digest[20]);
// Standard Base64 with '=' padding; out needs 4*ceil(len/3)+1 bytes.
void base64_encode(const uint8_t *in, size_t len, char *out);

// Sends the 101 reply for the request's Sec-WebSocket-Key: 0 when sent whole;
// -1 otherwise (400 reply when the key is missing or empty).
int ws_handshake(int fd, const http_request *req);
