// Audio start and stop: open, start, stop and release both devices, with the
// routing helper and the capture-stream un-mute; a failed Start undoes itself.
#pragma once
#include <atomic>
#include "miniaudio.h"

// 1 from the end of a successful Start to the first step of Stop. Written
// under g_controlLock; read lock-free by the broadcast thread.
extern std::atomic<int> g_audioActive;
extern ma_device g_captureDevice;
extern ma_device g_playbackDevice;
extern std::atomic<int> g_captureDeviceInitialized;
extern std::atomic<int> g_playbackDeviceInitialized;

// Start. 0 = audio runs (also when it already ran), -1 = failed and rolled
// back. Caller holds g_controlLock.
int bridge_activate(void);
// Stop; always 0. Caller holds g_controlLock. Safe in any state.
int bridge_deactivate(void);
// 1 when audio runs. Installed as g_controlAction.
int bridge_is_active(void);
