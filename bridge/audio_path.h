// Capture ring -> 20 ms frames -> clients and playback ring -> playback device.
#pragma once
#include <pthread.h>
#include <stddef.h>
#include <atomic>
#include "miniaudio.h"

#define BRIDGE_SAMPLE_RATE 16000
#define BRIDGE_FRAME_SAMPLES 320     // 20 ms
#define BRIDGE_RING_FRAMES 16384     // 1.024 s

// Capture ring: one writer (capture_callback), one reader (broadcast thread),
// no lock. Playback ring: every access under g_playbackLock.
extern ma_pcm_rb g_captureRb;
extern ma_pcm_rb g_playbackRb;
extern pthread_mutex_t g_playbackLock;

// Creates one ring (s16, mono, one sub-buffer of 16384 frames, memory
// allocated by miniaudio). Returns the miniaudio result (MA_SUCCESS or the
// error). Main thread at start-up, before any thread uses the ring; released
// with ma_pcm_rb_uninit.
ma_result audio_ring_init(ma_pcm_rb *rb);

// Frames each device callback has moved since start-up, wrapping around:
// capture_callback counts what it was given, playback_callback what it
// wrote. Bumped lock-free by the device threads; read by the device watch
// (bridge/device_watch.h), which only looks for a change.
extern std::atomic<unsigned> g_captureFramesMoved;
extern std::atomic<unsigned> g_playbackFramesMoved;

// Device data callbacks; real-time: no allocation, no log, no lock except
// g_playbackLock in playback_callback.
void capture_callback(ma_device *device, void *output, const void *input, ma_uint32 frame_count);
void playback_callback(ma_device *device, void *output, const void *input, ma_uint32 frame_count);

// Appends bytes/2 samples to the playback ring in chunks of at most 512 under
// g_playbackLock; what does not fit is dropped. Any thread, any time; takes
// g_playbackLock, so a caller may hold g_denLock but not g_playbackLock.
void playback_push(const void *data, size_t bytes);

// Thread entry: frames the capture, sends each frame to every streaming
// client (each slot's send_lock, then g_clientsLock only to drop a client
// whose send failed), then feeds the playback path while g_audioActive (raw,
// or denoise_feed once g_denReady). Ends when g_running is 0. Returns null.
void *broadcast_thread(void *arg);
