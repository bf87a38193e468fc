// One connection on the WebSocket/control port, from its request to its
// teardown, and the WebSocket framing of both directions.
//
// Threads: one client_thread per accepted connection (at most 32, one per
// slot). It is the only reader of its socket, so reads take no lock.
//
// Locks: g_clientsLock only to set the slot's streaming flag (and inside
// client_teardown); the slot's send_lock around each pong or close reply,
// which the broadcaster's audio frames share, so server frames never
// interleave on the wire. Dropping a client whose frame did not go out takes
// g_clientsLock inside the send_lock (slot lock first, as everywhere). No
// other lock is held while either is held; playback_push takes
// g_playbackLock on its own.
//
// Every frame to a client, audio, pong or close, goes out within one
// deadline of CLIENT_SEND_TIMEOUT_MS for header and payload together; a
// client that has not taken it whole by then is dropped (its socket shut
// down, so its own thread's read ends the connection). The socket's send
// time-out alone would not do: it fires only when a send moves nothing, so a
// client that reads a little now and then could keep one large pong in
// flight, and the send_lock held, for minutes, and with it the audio of
// every client and the shutdown.
//
// The broadcaster's audio frames have a second bound: a connection may hold
// the broadcaster CLIENT_HOLD_ALLOWANCE_MS in all over a window of a few
// seconds (slots.h), and a frame's deadline is cut to what is left of it. A
// per-frame deadline alone would not do either: a client reading slower than
// real time passes each frame within it, and once its socket buffers are
// full the broadcaster, and with it every other client and the playback,
// runs at that client's pace. Only audio frames are charged: a pong or close
// reply is the client's own request and keeps its one deadline.
//
// Deliberately not done: the server never sends a close frame of its own (a
// connection that ends for any other reason is simply closed by the
// teardown), and client frames are not validated beyond the mask bit and the
// 4 MiB payload bound (RSV bits, control-frame length and fragmentation rules
// are not checked).
#include "server/session.h"

#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "bridge/audio_path.h"
#include "bridge/log.h"
#include "net/xn.h"
#include "server/http.h"

enum { MODE_IDLE = 0, MODE_TEXT = 1, MODE_BINARY = 2 };

// A close payload is echoed only when it still fits the short length form of
// a control frame; a longer one is answered with an empty close.
#define WS_CLOSE_ECHO_MAX 125

void client_audio(const uint8_t *payload, uint64_t len, uint8_t *carry_byte, int *has_carry)
{
    if (*has_carry) {
        // Little-endian: the byte held over is the low half of the sample.
        uint8_t sample[2] = {*carry_byte, payload[0]};
        playback_push(sample, 2);
        payload++;
        len--;
        *has_carry = 0;
    }
    uint64_t even = len & ~(uint64_t)1;
    if (even > 0)
        playback_push(payload, (size_t)even);
    if (len & 1) {
        *carry_byte = payload[len - 1];
        *has_carry = 1;
    }
}

void client_hold_reset(client_hold *h)
{
    h->second = 0;
    for (int i = 0; i < CLIENT_HOLD_BUCKETS; i++)
        h->ms[i] = 0;
}

// Moves the record on to the second of now_ms, emptying the seconds that
// have left the window.
static void client_hold_advance(client_hold *h, long long now_ms)
{
    long long second = now_ms / CLIENT_HOLD_BUCKET_MS;
    if (second <= h->second)
        return;
    long long gone = second - h->second;
    if (gone > CLIENT_HOLD_BUCKETS)
        gone = CLIENT_HOLD_BUCKETS;
    for (long long i = 1; i <= gone; i++)
        h->ms[(h->second + i) % CLIENT_HOLD_BUCKETS] = 0;
    h->second = second;
}

int client_hold_left(client_hold *h, long long now_ms)
{
    client_hold_advance(h, now_ms);
    long long used = 0;
    for (int i = 0; i < CLIENT_HOLD_BUCKETS; i++)
        used += h->ms[i];
    return used >= CLIENT_HOLD_ALLOWANCE_MS ? 0 : (int)(CLIENT_HOLD_ALLOWANCE_MS - used);
}

void client_hold_add(client_hold *h, long long now_ms, long long ms)
{
    client_hold_advance(h, now_ms);
    int *bucket = &h->ms[h->second % CLIENT_HOLD_BUCKETS];
    // One send lasts at most CLIENT_SEND_TIMEOUT_MS; the cap only keeps a
    // clock jump from overflowing the count.
    if (ms > 0)
        *bucket += ms > CLIENT_HOLD_ALLOWANCE_MS ? CLIENT_HOLD_ALLOWANCE_MS : (int)ms;
}

static int send_frame_until(int fd, int opcode, const uint8_t *payload, uint64_t len, long long deadline)
{
    uint8_t header[10];
    size_t hlen;
    header[0] = (uint8_t)(0x80 | (opcode & 0x0F));
    if (len <= 125) {
        header[1] = (uint8_t)len;
        hlen = 2;
    } else if (len <= 65535) {
        header[1] = 126;
        header[2] = (uint8_t)(len >> 8);
        header[3] = (uint8_t)len;
        hlen = 4;
    } else {
        header[1] = 127;
        for (int i = 0; i < 8; i++)
            header[2 + i] = (uint8_t)(len >> (56 - 8 * i));
        hlen = 10;
    }
    if (xn_send_all_until(fd, header, hlen, deadline) != 0)
        return -1;
    if (len == 0)
        return 0;
    return xn_send_all_until(fd, payload, (size_t)len, deadline) == 0 ? 0 : -1;
}

int ws_send_frame(int fd, int opcode, const uint8_t *payload, uint64_t len)
{
    return send_frame_until(fd, opcode, payload, len, xn_now_ms() + CLIENT_SEND_TIMEOUT_MS);
}

// The drop of a client whose frame did not go out; slot->send_lock held.
static void drop_client(client_slot *slot)
{
    pthread_mutex_lock(&g_clientsLock);
    slot->streaming = 0;
    pthread_mutex_unlock(&g_clientsLock);
    // Not closed here: the client's own thread sees the shut socket, ends the
    // connection and frees the slot.
    (void)xn_shutdown(slot->fd, SHUT_RDWR);
}

int ws_send_or_drop(client_slot *slot, int opcode, const uint8_t *payload, uint64_t len)
{
    if (ws_send_frame(slot->fd, opcode, payload, len) == 0)
        return 0;
    drop_client(slot);
    return -1;
}

int ws_send_audio_or_drop(client_slot *slot, const uint8_t *frame, uint64_t len)
{
    long long start = xn_now_ms();
    long long left = client_hold_left(&slot->hold, start);
    // With the allowance used up the deadline is now: a frame that still
    // fits the socket's buffers goes out, one that would wait drops the
    // client.
    long long deadline = start + (left < CLIENT_SEND_TIMEOUT_MS ? left : CLIENT_SEND_TIMEOUT_MS);
    int rc = send_frame_until(slot->fd, WS_OP_BINARY, frame, len, deadline);
    long long end = xn_now_ms();
    client_hold_add(&slot->hold, end, end - start);
    if (rc == 0)
        return 0;
    drop_client(slot);
    return -1;
}

// Pong or close reply, under the slot's send_lock so it cannot land inside an
// audio frame, and only while the slot still holds this connection's socket.
// A reply that fails drops the client: the read that follows ends the
// connection.
static void send_reply(client_slot *slot, int fd, int opcode, const uint8_t *payload, uint64_t len)
{
    pthread_mutex_lock(&slot->send_lock);
    if (slot->fd == fd)
        (void)ws_send_or_drop(slot, opcode, payload, len);
    pthread_mutex_unlock(&slot->send_lock);
}

// Reads the frame header up to and including the masking key. Returns 0 with
// the length and key filled in, or -1 when the connection is to end.
static int read_frame_header(int fd, uint8_t hdr[2], uint64_t *len, uint8_t key[4])
{
    if (xn_recv_exact(fd, hdr, 2) != 0)
        return -1;
    uint64_t n = hdr[1] & 0x7F;
    if (n == 126) {
        uint8_t ext[2];
        if (xn_recv_exact(fd, ext, 2) != 0)
            return -1;
        n = ((uint64_t)ext[0] << 8) | ext[1];
    } else if (n == 127) {
        uint8_t ext[8];
        if (xn_recv_exact(fd, ext, 8) != 0)
            return -1;
        n = 0;
        for (int i = 0; i < 8; i++)
            n = (n << 8) | ext[i];
        // Bounds the one allocation per frame; the shorter forms cannot
        // exceed 65535.
        if (n > WS_MAX_PAYLOAD)
            return -1;
    }
    // Client frames must be masked (RFC 6455 5.1); the length bytes have been
    // read by now, the key and payload are not.
    if ((hdr[1] & 0x80) == 0)
        return -1;
    if (xn_recv_exact(fd, key, 4) != 0)
        return -1;
    *len = n;
    return 0;
}

void ws_read_frames(client_slot *slot, int fd)
{
    int frame_mode = MODE_IDLE;
    uint8_t carry_byte = 0;
    int has_carry = 0;

    for (;;) {
        uint8_t hdr[2];
        uint8_t key[4];
        uint64_t len;
        if (read_frame_header(fd, hdr, &len, key) != 0)
            return;

        uint8_t *payload = (uint8_t *)malloc((size_t)len + 1);
        if (payload == NULL)
            return;
        if (len > 0) {
            if (xn_recv_exact(fd, payload, (size_t)len) != 0) {
                free(payload);
                return;
            }
            for (uint64_t i = 0; i < len; i++)
                payload[i] ^= key[i & 3];
        }
        payload[len] = '\0';

        int opcode = hdr[0] & 0x0F;
        int fin = (hdr[0] & 0x80) != 0;
        int ended = 0;
        switch (opcode) {
        case WS_OP_CONTINUATION:
            if (len > 0 && frame_mode == MODE_BINARY)
                client_audio(payload, len, &carry_byte, &has_carry);
            if (fin)
                frame_mode = MODE_IDLE;
            break;
        case WS_OP_TEXT:
            frame_mode = fin ? MODE_IDLE : MODE_TEXT;
            break;
        case WS_OP_BINARY:
            if (len > 0)
                client_audio(payload, len, &carry_byte, &has_carry);
            frame_mode = fin ? MODE_IDLE : MODE_BINARY;
            break;
        case WS_OP_CLOSE:
            send_reply(slot, fd, WS_OP_CLOSE, payload, len <= WS_CLOSE_ECHO_MAX ? len : 0);
            ended = 1;
            break;
        case WS_OP_PING:
            send_reply(slot, fd, WS_OP_PONG, payload, len);
            break;
        default:
            // Pong and the reserved opcodes change nothing.
            break;
        }
        free(payload);
        if (ended)
            return;
    }
}

void *client_thread(void *arg)
{
    client_slot *slot = (client_slot *)arg;
    // Stored by the listener before it created this thread; read once, without
    // the lock.
    int fd = slot->fd;

    // The 1 s send time-out stays for the connection's life: it bounds every
    // send call of the HTTP reply (frames have their own deadline). The 10 s
    // receive time-out bounds the wait for the HTTP request.
    (void)xn_set_nodelay(fd);
    (void)xn_set_send_timeout(fd, CLIENT_SEND_TIMEOUT_MS);
    (void)xn_set_recv_timeout(fd, 10000);

    if (handle_connection(fd) != 0) {
        client_teardown(slot);
        return NULL;
    }

    // A WebSocket client may stay silent for as long as it listens.
    (void)xn_set_recv_timeout(fd, 0);
    pthread_mutex_lock(&g_clientsLock);
    slot->streaming = 1;
    pthread_mutex_unlock(&g_clientsLock);
    log_msg("client connected (fd %d)", fd);

    ws_read_frames(slot, fd);

    log_msg("client disconnected (fd %d)", fd);
    client_teardown(slot);
    return NULL;
}
