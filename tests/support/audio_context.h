// In-process audio set-up for tests that call the audio bridge's functions
// directly: what the bridge's start-up does before its threads run (the two
// ring buffers, the audio context with the log callback), pointed at a
// private PulseAudio server.
#pragma once
#include "support/pulse_server.h"

// setenv() of every pulse_env(ps) entry in this process, so that the audio
// library and libpulse reach ps. Call before audio_context_open.
void pulse_setenv(const pulse_server *ps);

// Zeroes g_lifecycle, opens its context with the library's default backends
// and configuration, registers miniaudio_log_callback and sets
// context_ready. False (nothing left open) when the context cannot be opened
// or its backend is not PulseAudio.
bool audio_context_open();
// Closes the context if open and clears context_ready. Idempotent.
void audio_context_close();

// Creates g_captureRb and g_playbackRb (16384 s16 mono frames each) as the
// start-up does; false on failure. audio_rings_free releases both.
bool audio_rings_init();
void audio_rings_free();

// The shared private server (pulse_shared) made this process's sound server,
// with an audio context open on it: what an in-process test suite sets up
// once. Null when either failed.
pulse_server *audio_context_open_shared();
