// Capture ring -> 20 ms frames -> clients and playback ring -> playback device.
#pragma once
#include <pthread.h>
#include <stddef.h>
#include "miniaudio.h"

#define BRIDGE_SAMPLE_RATE 16000
#define BRIDGE_FRAME_SAMPLES 320     // 20 ms
#define BRIDGE_RING_FRAMES 16384     // 1.024 s

// Capture ring: one writer (capture_callback), one reader (broadcast thread),
// no lock. Playback ring: every access under g_playbackLock.
extern ma_pcm_rb g_captureRb;
extern ma_pcm_rb g_playbackRb;
extern pthread_mutex_t g_playbackLock;

// Creates one ring (s16, mono, 16384 frames). Returns the miniaudio result.
ma_result audio_ring_init(ma_pcm_rb *rb);

// Device data callbacks; real-time: no allocation, no log, no lock except
// g_playbackLock in playback_callback.
void capture_callback(ma_device *device, void *output, const void *input, ma_uint32 frame_count);
void playback_callback(ma_device *device, void *output, const void *input, ma_uint32 frame_count);

// Appends bytes/2 samples to the playback ring in chunks of at most 512 under
// g_playbackLock; what does not fit is dropped. Any thread, any time; takes
// g_playbackLock, so a caller may hold g_denLock but not g_playbackLock.
void playback_push(const void *data, size_t bytes);

// Thread entry: frames the capture, fans out to streaming clients, feeds the
// playback path while g_audioActive. Ends when g_running is 0.
void *broadcast_thread(void *arg);
