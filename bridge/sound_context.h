// The audio context (g_lifecycle.context): opened at start-up, opened again
// by a Start once its connection to the sound server is gone, closed at exit.
#pragma once

// Opens g_lifecycle.context with the library's default backends, registers
// miniaudio_log_callback and sets context_ready. 0, or -1 with nothing open.
// Main thread at start-up.
int sound_context_open(void);

// Closes the context if it is open and clears context_ready. Idempotent.
// No device may be initialised on it. Main thread at exit, or a Start.
void sound_context_close(void);

// Makes sure the context can reach the sound server before a Start opens
// devices on it. A PulseAudio context whose connection has ended (the
// server died or restarted) is closed and opened again on the same backend;
// so is one that an earlier attempt could not open. 0 = the context is open
// and usable as far as can be told; -1 = it is not open (the Start fails).
// Caller holds g_controlLock and no device is initialised.
int sound_context_ensure(void);
