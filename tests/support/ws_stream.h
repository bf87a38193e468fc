// A WebSocket audio client on a thread of its own, as a page would be: it
// reads the server's frames continuously (checking each one is a 640-byte
// binary audio frame), optionally sends sound back at a steady pace, and can
// be told to stop reading to play a stalled client, or read at a pace of its
// own to play a slow one. For the soak, fault and slow-client tests and the
// client benchmark.
//
// A small receive buffer alone keeps little from piling up on the way to a
// stalled client: on loopback the server's send buffer starts at a size
// taken from the segment size the client announces (64 KiB segments: about
// 4 MiB, two minutes of audio). A maxseg of 536 makes it about 64 KiB, so,
// with a 4 KiB receive buffer, a client that stops from the start holds the
// stream after about 2 s. Once data flows the send buffer grows with the
// congestion window (to 400 KiB and more), so a client that is to fill its
// buffers soon stops reading first (set paused before opening).
#pragma once
#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ws_stream_options {
    int send_bytes = 0;          // >0: send a binary frame of this size...
    int send_every_ms = 20;      // ...this often
    bool record = false;         // keep a hash and arrival time per frame
    int rcvbuf = 0;              // >0: SO_RCVBUF set before connecting
    int maxseg = 0;              // >0: TCP_MAXSEG set before connecting
    int read_bytes = 0;          // >0: read at most this much...
    int read_every_ms = 100;     // ...this often (a client slower than real time)
};

struct ws_stream {
    int fd = -1;
    ws_stream_options opt;
    std::thread thread;
    std::atomic<bool> quit{false};
    std::atomic<bool> paused{false};        // stop reading (a stalled client)
    std::atomic<long> frames{0};            // well-formed audio frames read
    std::atomic<long> bad_frames{0};        // anything else the server sent
    std::atomic<long> sent{0};              // frames sent back
    std::atomic<bool> ended{false};         // the server closed or a read/send failed
    std::atomic<long long> last_frame_ms{0};
    std::mutex lock;                        // guards the records below
    std::vector<uint64_t> hashes;           // per frame, when opt.record
    std::vector<long long> times_ms;        // per frame, when opt.record
    std::string end_reason;

    ws_stream() = default;
    ws_stream(const ws_stream &) = delete;
    ws_stream &operator=(const ws_stream &) = delete;
    ~ws_stream();   // ws_stream_close
};

// Connects and upgrades to /audio on 127.0.0.1:port, then starts the thread.
// False when the upgrade failed (nothing left open).
bool ws_stream_open(ws_stream *s, int port, const ws_stream_options &opt = {});
// Stops the thread and closes the socket. Idempotent.
void ws_stream_close(ws_stream *s);
// Waits until s has read more than `count` frames; false after timeout_ms.
bool ws_stream_wait_frames(ws_stream *s, long count, int timeout_ms);
// 64-bit FNV-1a of a frame payload.
uint64_t ws_frame_hash(const unsigned char *p, size_t n);
