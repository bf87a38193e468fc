// Audio-device listing and selection, and the record of the choice.
#pragma once
#include "miniaudio.h"

struct lifecycle_state {
    int context_ready;        // the audio context is open
    int playback_selected;    // playback_id names the output device
    int capture_selected;     // capture_id names the monitor capture device
    int loopback_selected;    // loopback_id names the output device to loop back
    int capture_loopback;     // 1 = loopback capture, 0 = monitor capture
    ma_context context;
    ma_device_id playback_id;
    ma_device_id capture_id;
    ma_device_id loopback_id;
};

// Written by the main thread at start-up and by a Start (under
// g_controlLock, channel-map resolution); read by Start. No lock of its own.
extern lifecycle_state g_lifecycle;

// Index of the first record whose name contains needle (ASCII case ignored),
// copying its id to *out_id; an empty needle picks record 0; -1 when none
// (out_id untouched). Pure.
int find_device(const ma_device_info *list, ma_uint32 count, const char *needle,
                ma_device_id *out_id);

// Logs the playback and capture devices of g_lifecycle.context. Main thread.
void list_devices(void);

// Resolves PLAYBACK_DEVICE, CAPTURE_DEVICE, LOOPBACK_DEVICE, CAPTURE_LOOPBACK
// and BRIDGE_ROUTE_HELPER into g_lifecycle. 0 = go on, -1 = end the program
// (an "error: " line was logged). Main thread, before other threads exist.
int select_devices(void);

// Non-zero when name contains "monitor" or "loopback" in any letter case. Pure.
int is_system_output_name(const char *name);
