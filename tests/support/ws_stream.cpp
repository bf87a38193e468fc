/*
 * Runs one WebSocket client per ws_stream on its own thread. stream_loop sends paced binary frames
 * and polls the socket, reading into a byte buffer. parse_frames takes whole frames off that
 * buffer and counts them. Counters are atomics that other threads read at any time. The per-frame
 * records and the end reason are guarded by lock. Open starts the thread; close stops it, joins it
 * and only then closes the socket.
 */
#include "support/ws_stream.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/net_client.h"
#include "support/test_env.h"

uint64_t ws_frame_hash(const unsigned char *p, size_t n)
{
    // FNV-1a: each byte is xored in, then multiplied by the prime.
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; i++) {
        h ^= p[i];
        h *= 1099511628211ull;
    }
    return h;
}

static void finish(ws_stream *s, const std::string &why)
{
    std::lock_guard<std::mutex> g(s->lock);
    // Only the first reason is kept, and ended is set after it under the lock.
    if (!s->ended.load()) {
        s->end_reason = why;
        s->ended.store(true);
    }
}

// Takes every whole frame off the front of buf.
static void parse_frames(ws_stream *s, std::string *buf)
{
    size_t off = 0;
    for (;;) {
        const unsigned char *p = (const unsigned char *)buf->data() + off;
        size_t left = buf->size() - off;
        uint64_t len = 0;
        size_t head = ws_frame_header(p, left, &len);
        if (head == 0 || left < head + len)
            break;
        // 0x82 is a final binary frame. A 4-byte header is an unmasked frame with a 16-bit length,
        // so 640 payload bytes fit that shape; anything else counts as bad.
        if (p[0] == 0x82 && head == 4 && len == 640) {
            long long t = now_ms();
            // The vectors are shared with readers on other threads; the counters beside them are
            // atomic.
            if (s->opt.record) {
                std::lock_guard<std::mutex> g(s->lock);
                s->hashes.push_back(ws_frame_hash(p + head, len));
                s->times_ms.push_back(t);
            }
            s->last_frame_ms.store(t);
            s->frames.fetch_add(1);
        } else {
            s->bad_frames.fetch_add(1);
        }
        off += head + len;
    }
    // One erase after the loop instead of one per frame.
    buf->erase(0, off);
}

static void stream_loop(ws_stream *s)
{
    std::string buf;
    std::string payload(s->opt.send_bytes > 0 ? s->opt.send_bytes : 0, '\0');
    // Only even bytes are set, so each little-endian sample n is n % 64: a 640-byte payload holds
    // five ramps 0 to 63.
    for (size_t i = 0; i < payload.size(); i += 2)
        payload[i] = (char)(i / 2 % 64);   // a quiet saw tooth
    long long next_send = now_ms();
    char chunk[65536];
    while (!s->quit.load() && !s->ended.load()) {
        long long now = now_ms();
        if (s->opt.send_bytes > 0 && now >= next_send) {
            if (!ws_send_client_frame(s->fd, 2, payload)) {
                finish(s, std::string("send failed: ") + strerror(errno));
                break;
            }
            s->sent.fetch_add(1);
            next_send += s->opt.send_every_ms;
            // Example: every 20 ms, a send due at 100 sets 120; if this pass began at 170, 140 is
            // behind, so the next send moves to 190 instead of a burst.
            if (next_send < now)
                next_send = now + s->opt.send_every_ms;   // fell behind: no burst
        }
        int wait = 50;
        if (s->opt.send_bytes > 0) {
            long long until = next_send - now_ms();
            // The poll never waits past the next send: 12 ms ahead gives 12, overdue gives 0, no
            // sending gives 50.
            wait = until < 0 ? 0 : until < wait ? (int)until : wait;
        }
        if (s->paused.load()) {
            usleep(wait * 1000);
            continue;
        }
        pollfd p{s->fd, POLLIN, 0};
        int r = poll(&p, 1, wait);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            continue;
        // read_bytes below the 64 KiB chunk caps each read; the sleep after it paces a slow
        // client.
        size_t want = s->opt.read_bytes > 0 && (size_t)s->opt.read_bytes < sizeof chunk ? s->opt.read_bytes
                                                                                         : sizeof chunk;
        // poll said readable, but MSG_DONTWAIT keeps a spurious wakeup from blocking the loop.
        ssize_t n = recv(s->fd, chunk, want, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0) {
            finish(s, n == 0 ? "closed by the server" : std::string("recv: ") + strerror(errno));
            break;
        }
        buf.append(chunk, n);
        parse_frames(s, &buf);
        if (s->opt.read_bytes > 0)
            usleep(s->opt.read_every_ms * 1000);
    }
}

bool ws_stream_open(ws_stream *s, int port, const ws_stream_options &opt)
{
    s->opt = opt;
    // Either socket option set picks the connection with the small window.
    s->fd = opt.rcvbuf > 0 || opt.maxseg > 0 ? ws_connect_small_window(port, opt.rcvbuf, opt.maxseg) : ws_connect(port);
    if (s->fd < 0)
        return false;
    // Seeding with the open time gives a staleness check a start before the first frame arrives.
    s->last_frame_ms.store(now_ms());
    s->thread = std::thread(stream_loop, s);
    return true;
}

void ws_stream_close(ws_stream *s)
{
    // The loop sees quit on its next pass; a poll or a paused sleep lasts at most 50 ms, but a
    // read pace can sleep read_every_ms.
    s->quit.store(true);
    if (s->thread.joinable())
        s->thread.join();
    // Closed only after the join, so the thread never uses a descriptor that is gone or reused. A
    // second call finds nothing to join and fd -1.
    if (s->fd >= 0) {
        close(s->fd);
        s->fd = -1;
    }
}

ws_stream::~ws_stream()
{
    ws_stream_close(this);
}

bool ws_stream_wait_frames(ws_stream *s, long count, int timeout_ms)
{
    long long deadline = now_ms() + timeout_ms;
    // On deadline or end, the result is whether the count was passed all the same.
    while (s->frames.load() <= count) {
        if (now_ms() >= deadline || s->ended.load())
            return s->frames.load() > count;
        usleep(5000);
    }
    return true;
}
