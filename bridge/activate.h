// Audio start and stop: open, start, stop and release both devices, with the
// routing helper and the capture-stream un-mute; a failed Start undoes itself.
#pragma once
#include <atomic>
#include "miniaudio.h"

// 1 from the end of a successful Start to the first step of Stop. Written
// only by bridge_activate / bridge_deactivate under g_controlLock; read
// lock-free by the broadcast thread, bridge_is_active and the shutdown.
extern std::atomic<int> g_audioActive;
// Counts the runs of audio: a successful Start sets it to the next value
// (never 0) just before g_audioActive, so a run is told apart from the next
// one. Written under g_controlLock; read lock-free by the device watch.
extern std::atomic<unsigned> g_audioRun;
// The two devices, on g_lifecycle.context; touched only under g_controlLock
// (Start, Stop) or by the main thread at exit after every other thread ended.
extern ma_device g_captureDevice;
extern ma_device g_playbackDevice;
// 1 from a device's successful ma_device_init to its ma_device_uninit. Same
// writers as the devices; the shutdown reads them under g_controlLock.
extern std::atomic<int> g_captureDeviceInitialized;
extern std::atomic<int> g_playbackDeviceInitialized;

// Start. 0 = audio runs (also when it already ran: then nothing is logged or
// changed); -1 = failed: its line is logged, both devices are released, the
// helper's "down" has run when a helper is configured, g_audioActive is 0.
// Caller holds g_controlLock; takes g_denLock (denoiser reset) and
// g_pulseRouteLock (helper) inside it. Not from a device callback.
int bridge_activate(void);
// Stop; always 0 (troubles are logged as warnings). Safe in any state: does
// only what applies, and always ends with "audio stopped; all audio changes
// reversed". Caller holds g_controlLock (a stop request, the device watch,
// the shutdown); takes g_denLock (and under it g_playbackLock, for the
// denoiser's tail) and g_pulseRouteLock inside it.
int bridge_deactivate(void);
// 1 when audio runs, else 0. Any thread, no lock. Installed as g_controlAction.
int bridge_is_active(void);
