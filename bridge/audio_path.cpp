// Capture, framing and playback path.
//
// Threads that come here:
//   - the capture device's thread: capture_callback (real-time: copies only);
//   - the playback device's thread: playback_callback (real-time: takes only
//     g_playbackLock, zero-fills outside it);
//   - the broadcast thread: broadcast_thread, the only reader of the capture
//     ring, which cuts 20 ms frames, writes them to every streaming client
//     and feeds the playback ring (raw, or through the denoiser);
//   - any thread through playback_push (client threads, the thread running a
//     Stop, the broadcast thread).
//
// Locks (system order in bridge/service.h):
//   - g_playbackLock guards every acquire/commit on the playback ring. A
//     writer holds it for one chunk of at most 512 samples, so a client's
//     push and the broadcast thread's push interleave at chunk boundaries and
//     the playback callback never waits behind a long copy.
//   - the capture ring takes no lock: it has one writer and one reader, which
//     miniaudio's ring supports lock-free.
//   - fan-out: g_clientsLock only for the scan and for clearing `streaming`
//     of a failed client; a slot's send_lock around its frame (slot lock
//     before g_clientsLock). No send ever happens under g_clientsLock, and no
//     lock is held while reading the capture ring or sleeping.
//
// A blocked send holds this thread, and with it every client, the capture
// ring and the playback: at most 1 s for one frame, and at most 1 s in all
// over a few seconds for one connection (server/slots.h), after which that
// client is dropped. What one client can hold thus fits the capture ring.
//
// Deliberately not done: nothing here logs, allocates per frame, or empties a
// ring; a full ring drops the newest samples silently.
#include "bridge/audio_path.h"

#include <string.h>
#include <time.h>

#include "bridge/activate.h"
#include "bridge/denoise.h"
#include "bridge/service.h"
#include "server/session.h"
#include "server/slots.h"

ma_pcm_rb g_captureRb;
ma_pcm_rb g_playbackRb;
pthread_mutex_t g_playbackLock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<unsigned> g_captureFramesMoved{0};
std::atomic<unsigned> g_playbackFramesMoved{0};

static_assert(std::atomic<unsigned>::is_always_lock_free,
              "the device callbacks bump the frame counters and must not block");

// Longest stretch a writer holds g_playbackLock: 512 samples = 32 ms of
// sound, about a microsecond of copying.
#define PLAYBACK_PUSH_CHUNK 512

ma_result audio_ring_init(ma_pcm_rb *rb)
{
    return ma_pcm_rb_init_ex(ma_format_s16, 1, BRIDGE_RING_FRAMES, 1, 0, NULL, NULL, rb);
}

void capture_callback(ma_device *device, void *output, const void *input, ma_uint32 frame_count)
{
    (void)device;
    (void)output;
    if (input == NULL)
        return;
    g_captureFramesMoved.fetch_add(frame_count, std::memory_order_relaxed);
    const int16_t *src = (const int16_t *)input;
    ma_uint32 left = frame_count;
    while (left > 0) {
        ma_uint32 n = left;
        void *dst;
        if (ma_pcm_rb_acquire_write(&g_captureRb, &n, &dst) != MA_SUCCESS || n == 0)
            return;   // ring full: the newest samples of this call are dropped
        memcpy(dst, src, (size_t)n * sizeof(int16_t));
        ma_pcm_rb_commit_write(&g_captureRb, n);
        src += n;
        left -= n;
    }
}

void playback_callback(ma_device *device, void *output, const void *input, ma_uint32 frame_count)
{
    (void)device;
    (void)input;
    int16_t *out = (int16_t *)output;
    ma_uint32 done = 0;
    g_playbackFramesMoved.fetch_add(frame_count, std::memory_order_relaxed);

    pthread_mutex_lock(&g_playbackLock);
    while (done < frame_count) {
        ma_uint32 n = frame_count - done;
        void *src;
        if (ma_pcm_rb_acquire_read(&g_playbackRb, &n, &src) != MA_SUCCESS || n == 0)
            break;
        memcpy(out + done, src, (size_t)n * sizeof(int16_t));
        ma_pcm_rb_commit_read(&g_playbackRb, n);
        done += n;
    }
    pthread_mutex_unlock(&g_playbackLock);

    if (done < frame_count)
        memset(out + done, 0, (size_t)(frame_count - done) * sizeof(int16_t));
}

void playback_push(const void *data, size_t bytes)
{
    const int16_t *src = (const int16_t *)data;
    size_t left = bytes / 2;
    while (left > 0) {
        ma_uint32 n = left < PLAYBACK_PUSH_CHUNK ? (ma_uint32)left : PLAYBACK_PUSH_CHUNK;
        void *dst;
        pthread_mutex_lock(&g_playbackLock);
        if (ma_pcm_rb_acquire_write(&g_playbackRb, &n, &dst) != MA_SUCCESS || n == 0) {
            pthread_mutex_unlock(&g_playbackLock);
            return;   // ring full: the rest of this push is dropped
        }
        memcpy(dst, src, (size_t)n * sizeof(int16_t));
        ma_pcm_rb_commit_write(&g_playbackRb, n);
        pthread_mutex_unlock(&g_playbackLock);
        src += n;
        left -= n;
    }
}

struct frame_recipient {
    client_slot *slot;
    int fd;
    uint32_t generation;
};

// Sends one frame to every slot that streams. The recipient list is taken
// under g_clientsLock and the sends happen outside it, each under the slot's
// own send_lock, where fd and generation cannot change: a slot closed or
// reassigned since the scan no longer matches and is skipped for this frame.
static void fan_out(const int16_t *frame, frame_recipient *list)
{
    int count = 0;
    pthread_mutex_lock(&g_clientsLock);
    for (int i = 0; i < CLIENT_SLOTS; i++) {
        client_slot *s = &g_clients[i];
        if (s->in_use && s->streaming && s->fd != -1) {
            list[count].slot = s;
            list[count].fd = s->fd;
            list[count].generation = s->generation;
            count++;
        }
    }
    pthread_mutex_unlock(&g_clientsLock);

    for (int i = 0; i < count; i++) {
        client_slot *s = list[i].slot;
        pthread_mutex_lock(&s->send_lock);
        // One deadline for the whole frame, cut to what is left of the
        // client's allowance for holding this thread: the socket's own
        // time-out bounds each send call, and a client that takes a little
        // at a time would otherwise set the pace of every other client, the
        // capture ring and the playback. A client that misses it is dropped.
        if (s->generation == list[i].generation && s->fd == list[i].fd)
            (void)ws_send_audio_or_drop(s, (const uint8_t *)frame, BRIDGE_FRAME_SAMPLES * sizeof(int16_t));
        pthread_mutex_unlock(&s->send_lock);
    }
}

static void playback_feed(const int16_t *frame)
{
    if (!g_audioActive.load())
        return;
    if (g_denReady.load(std::memory_order_acquire))
        denoise_feed(frame);
    else
        playback_push(frame, BRIDGE_FRAME_SAMPLES * sizeof(int16_t));
}

static void sleep_ms(long ms)
{
    struct timespec ts = {0, ms * 1000000L};
    nanosleep(&ts, NULL);
}

void *broadcast_thread(void *arg)
{
    (void)arg;
    if (!g_running.load())
        return NULL;

    // Kept for the thread's whole life: a partial frame survives a Stop and
    // is completed by the first samples after the next Start.
    int16_t frame[BRIDGE_FRAME_SAMPLES];
    frame_recipient recipients[CLIENT_SLOTS];
    ma_uint32 fill = 0;

    for (;;) {
        ma_uint32 n = BRIDGE_FRAME_SAMPLES - fill;
        void *src;
        if (ma_pcm_rb_acquire_read(&g_captureRb, &n, &src) != MA_SUCCESS || n == 0) {
            // 5 ms: a quarter of a frame, so a frame waits at most that long
            // after its last sample arrives, and an idle thread stays cheap.
            sleep_ms(5);
            if (!g_running.load())
                return NULL;
            continue;
        }
        memcpy(frame + fill, src, (size_t)n * sizeof(int16_t));
        ma_pcm_rb_commit_read(&g_captureRb, n);
        fill += n;
        if (fill < BRIDGE_FRAME_SAMPLES) {
            if (!g_running.load())
                return NULL;
            continue;   // the rest may wrap around the ring's end: read again now
        }

        fan_out(frame, recipients);
        playback_feed(frame);
        fill = 0;
        if (!g_running.load())
            return NULL;
    }
}
