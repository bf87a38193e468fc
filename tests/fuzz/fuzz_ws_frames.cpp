// Fuzz target: the WebSocket frame reader, ws_read_frames, on a connection
// that has completed its upgrade.
//
// Each input is the byte stream a client sends after the handshake, up to the
// point where it closes its sending side; the reader therefore always ends,
// at the latest at the end of the stream (a frame that announces up to 4 MiB
// ends there too). Slot 0 of g_clients carries the connection, as a client
// thread's slot would; the pong and close replies are collected by the far
// end of a socket pair, and the sound that binary messages carry lands in
// g_playbackRb, which is emptied after every input.
//
// Expectations beyond "no crash, no sanitizer report": the replies and the
// played samples equal those of a straightforward model of the frame format
// below (masking, the three length forms, the 4 MiB bound, the frame modes of
// fragmented messages, the byte carried between binary payloads, the close
// echo rule). Inputs are cut to 32 KiB, so the 16384-sample playback ring
// never overflows and every pushed sample must be found there.
#include <signal.h>

#include <vector>

#include "bridge/audio_path.h"
#include "fuzz_support.h"
#include "server/session.h"
#include "server/slots.h"

namespace fuzz_ws_frames {

// Payload bytes are at most this minus one 6-byte header, i.e. fewer than
// 16384 samples: nothing is dropped by a full ring.
static const size_t k_input_max = 32768;

static void setup_once(void)
{
    static int done = 0;
    if (done)
        return;
    done = 1;
    signal(SIGPIPE, SIG_IGN);
    clients_init();
    ma_result r = audio_ring_init(&g_playbackRb);
    if (r != MA_SUCCESS)
        fuzz_support::fail("audio_ring_init failed: %d", (int)r);
}

// Takes every sample out of the playback ring, as the playback callback would.
static std::string drain_playback_ring(void)
{
    std::string bytes;
    pthread_mutex_lock(&g_playbackLock);
    for (;;) {
        ma_uint32 n = 4096;
        void *src;
        if (ma_pcm_rb_acquire_read(&g_playbackRb, &n, &src) != MA_SUCCESS || n == 0)
            break;
        bytes.append((const char *)src, (size_t)n * 2);
        ma_pcm_rb_commit_read(&g_playbackRb, n);
    }
    pthread_mutex_unlock(&g_playbackLock);
    return bytes;
}

static void append_server_frame(std::string *out, int opcode, const std::string &payload)
{
    out->push_back((char)(0x80 | opcode));
    uint64_t len = payload.size();
    if (len <= 125) {
        out->push_back((char)len);
    } else if (len <= 65535) {
        out->push_back((char)126);
        out->push_back((char)(len >> 8));
        out->push_back((char)len);
    } else {
        out->push_back((char)127);
        for (int i = 7; i >= 0; i--)
            out->push_back((char)(len >> (8 * i)));
    }
    *out += payload;
}

struct model_result {
    std::string replies;   // bytes the server writes back
    std::string played;    // binary payload bytes handed on, in order
};

// The reader as the protocol describes it, written independently of
// session.cpp: reads frames until the stream ends or a rule ends it.
static model_result model(const uint8_t *data, size_t size)
{
    model_result m;
    size_t pos = 0;
    int frame_mode = 0;   // 0 idle, 1 text message, 2 binary message
    auto take = [&](size_t n) -> const uint8_t * {
        if (size - pos < n)
            return NULL;
        const uint8_t *p = data + pos;
        pos += n;
        return p;
    };
    for (;;) {
        const uint8_t *h = take(2);
        if (h == NULL)
            return m;
        uint64_t len = h[1] & 0x7F;
        if (len == 126) {
            const uint8_t *e = take(2);
            if (e == NULL)
                return m;
            len = ((uint64_t)e[0] << 8) | e[1];
        } else if (len == 127) {
            const uint8_t *e = take(8);
            if (e == NULL)
                return m;
            len = 0;
            for (int i = 0; i < 8; i++)
                len = (len << 8) | e[i];
            if (len > 4194304)
                return m;
        }
        if ((h[1] & 0x80) == 0)
            return m;
        const uint8_t *key = take(4);
        if (key == NULL)
            return m;
        if (len > size - pos)
            return m;
        std::string payload((const char *)data + pos, (size_t)len);
        pos += (size_t)len;
        for (size_t i = 0; i < payload.size(); i++)
            payload[i] = (char)(payload[i] ^ key[i % 4]);

        int opcode = h[0] & 0x0F;
        bool fin = (h[0] & 0x80) != 0;
        switch (opcode) {
        case 0:
            if (!payload.empty() && frame_mode == 2)
                m.played += payload;
            if (fin)
                frame_mode = 0;
            break;
        case 1:
            frame_mode = fin ? 0 : 1;
            break;
        case 2:
            m.played += payload;
            frame_mode = fin ? 0 : 2;
            break;
        case 8:
            append_server_frame(&m.replies, 8, payload.size() < 126 ? payload : std::string());
            return m;
        case 9:
            append_server_frame(&m.replies, 0xA, payload);
            break;
        default:
            break;
        }
    }
}

static int one_input(const uint8_t *data, size_t size)
{
    setup_once();
    if (size > k_input_max)
        size = k_input_max;
    (void)drain_playback_ring();

    fuzz_support::peer_pair peer;
    if (fuzz_support::peer_open(&peer, data, size, 1 << 20) != 0) {
        fuzz_support::fail("socket pair: %s", strerror(errno));
        fuzz_support::peer_close(&peer);
        return 0;
    }
    client_slot *slot = &g_clients[0];
    pthread_mutex_lock(&slot->send_lock);
    slot->fd = peer.near_fd;
    slot->generation++;
    pthread_mutex_unlock(&slot->send_lock);

    ws_read_frames(slot, peer.near_fd);

    pthread_mutex_lock(&slot->send_lock);
    slot->fd = -1;
    pthread_mutex_unlock(&slot->send_lock);
    fuzz_support::peer_close(&peer);

    std::string played = drain_playback_ring();
    model_result want = model(data, size);
    // A byte still carried at the end never became a sample.
    want.played.resize(want.played.size() & ~(size_t)1);

    if (peer.reply != want.replies)
        fuzz_support::fail("replies differ: got %zu bytes \"%s\", want %zu bytes \"%s\"", peer.reply.size(),
                           fuzz_support::escaped(peer.reply.data(), peer.reply.size()).c_str(),
                           want.replies.size(),
                           fuzz_support::escaped(want.replies.data(), want.replies.size()).c_str());
    if (played != want.played) {
        size_t at = 0;
        while (at < played.size() && at < want.played.size() && played[at] == want.played[at])
            at++;
        fuzz_support::fail("played sound differs: got %zu bytes, want %zu, first difference at byte %zu",
                           played.size(), want.played.size(), at);
    }
    return 0;
}

}  // namespace fuzz_ws_frames

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz_ws_frames::one_input(data, size);
}
