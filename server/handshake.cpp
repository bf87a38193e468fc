// Placeholder: replaced by the real implementation.
#include "server/handshake.h"


void sha1_init(sha1_ctx *ctx)
{
}

void sha1_update(sha1_ctx *ctx, const uint8_t *data, uint64_t len)
{
}

void sha1_transform(sha1_ctx *ctx, const uint8_t block[64])
{
}

void sha1_final(sha1_ctx *ctx, uint8_t digest[20])
{
}

void base64_encode(const uint8_t *in, size_t len, char *out)
{
}

int ws_handshake(int fd, const http_request *req)
{
    return (int)-1;
}
