// Placeholder: replaced by the real implementation.
#include "bridge/audio_path.h"

ma_pcm_rb g_captureRb;
ma_pcm_rb g_playbackRb;
pthread_mutex_t g_playbackLock = PTHREAD_MUTEX_INITIALIZER;

ma_result audio_ring_init(ma_pcm_rb *rb)
{
    return (ma_result)-1;
}

void capture_callback(ma_device *device, void *output, const void *input, ma_uint32 frame_count)
{
}

void playback_callback(ma_device *device, void *output, const void *input, ma_uint32 frame_count)
{
}

void playback_push(const void *data, size_t bytes)
{
}

void * broadcast_thread(void *arg)
{
    return nullptr;
}
