// In-process audio set-up for tests that call the audio bridge's functions
// directly: what the bridge's start-up does before its threads run (the two
// ring buffers, the audio context with the log callback), pointed at a
// private PulseAudio server.
#pragma once
#include <string>
#include <vector>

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

// The whole set-up of an in-process audio suite, made once per suite
// (SetUpTestSuite) and used by each of its tests: the two rings, the shared
// server (pulse_shared) with the extra modules loaded, made this process's
// sound server, and an audio context on it.
struct audio_suite {
    pulse_server *ps = nullptr;          // the shared server, once it started
    std::vector<std::string> modules;    // "-L" lines, as pulse_start takes them
    bool rings = false;
    bool ok = false;                     // everything set up: a test may run
};
// ok, or false when any part failed; audio_suite_close releases what was
// made.
// modules: e.g. "module-null-source source_name=mic description=Mic".
bool audio_suite_open(audio_suite *s, const std::vector<std::string> &modules = {});
// Closes the context and frees the rings; the shared server stays for the
// rest of the program. Idempotent.
void audio_suite_close(audio_suite *s);
// The sound server dies under the suite (SIGKILL, reaped); the context is
// left open, as a running bridge would have it. audio_suite_restart brings
// the server back.
void audio_suite_kill_server(audio_suite *s);
// Closes the context, starts the server anew on the same socket with the
// same modules (killing a running one first) and opens a new context: the
// suite as audio_suite_open left it. Sets and returns ok.
bool audio_suite_restart(audio_suite *s);
