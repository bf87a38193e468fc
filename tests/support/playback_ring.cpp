/*
 * Lets a test read the playback ring's fill level under g_playbackLock and drain samples through
 * playback_callback, as the device does.
 */
#include "support/playback_ring.h"

#include <pthread.h>

ma_uint32 playback_held(void)
{
    pthread_mutex_lock(&g_playbackLock);
    ma_uint32 n = ma_pcm_rb_available_read(&g_playbackRb);
    pthread_mutex_unlock(&g_playbackLock);
    return n;
}

std::vector<int16_t> playback_take(ma_uint32 n)
{
    std::vector<int16_t> out(n, 0x5555);
    if (n > 0)
        playback_callback(nullptr, out.data(), nullptr, n);
    return out;
}
