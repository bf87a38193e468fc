// The playback ring seen from a test: what it holds and what the playback
// device would take from it.
#pragma once
#include <stdint.h>

#include <vector>

#include "bridge/audio_path.h"

// Samples the playback ring holds now, read under g_playbackLock.
ma_uint32 playback_held(void);
// Takes n samples through playback_callback, as the playback device does;
// a shortfall comes back as the callback's silence.
std::vector<int16_t> playback_take(ma_uint32 n);
