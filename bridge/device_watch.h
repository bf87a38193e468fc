// The device watch: stops audio when the capture or the playback device no
// longer moves sound (a device unplugged or removed, the sound server gone).
#pragma once
#include <atomic>

// How long a device may move no sound while audio runs before audio stops,
// and what a run gets at its start and after the machine resumed from sleep
// before that count begins.
#define DEVICE_WATCH_STALL_MS 1500
#define DEVICE_WATCH_START_GRACE_MS 1500
#define DEVICE_WATCH_RESUME_GRACE_MS 10000
// A tick later than this after the one before means the watch itself did not
// run (the process stopped or starved): the devices' silence meanwhile proves
// nothing, and the count starts again.
#define DEVICE_WATCH_LATE_TICK_MS 1000
#define DEVICE_WATCH_TICK_MS 100

// Which device stalled, as device_watch_step reports it.
#define DEVICE_WATCH_CAPTURE 1
#define DEVICE_WATCH_PLAYBACK 2

// What the watch knows of the run it watches. Zero-initialised = watching
// nothing. Private to the watch thread (or a test).
struct device_watch {
    unsigned run;                   // the run watched (g_audioRun), 0 = none
    unsigned capture_seen;          // the counters as last seen
    unsigned playback_seen;
    long long capture_moved_ms;     // monotonic time each last moved sound
    long long playback_moved_ms;
    long long grace_until_ms;       // no stall counts before this time
    long long last_tick_ms;         // the previous tick, monotonic
    long long last_tick_boot_ms;    // the same, on a clock that counts sleep
};

// One tick of the watch. now_ms is CLOCK_MONOTONIC (which stops while the
// machine sleeps), boot_ms CLOCK_BOOTTIME (which does not); run is the
// current g_audioRun when audio runs, else 0; capture and playback are the
// devices' frame counters. Returns 0 while neither device moved no sound for
// DEVICE_WATCH_STALL_MS; then the DEVICE_WATCH_* bit of that device, and
// the other's too when it has been silent for half as long (the sound
// server went, and one of them still had a little sound on its way). Pure.
int device_watch_step(device_watch *w, long long now_ms, long long boot_ms, unsigned run,
                      unsigned capture, unsigned playback);

// Thread entry: ticks every DEVICE_WATCH_TICK_MS until g_running is 0 and
// stops a stalled run as a stop request would, under g_controlLock, with one
// warning line naming the device. Started and joined by the service.
void *device_watch_thread(void *arg);
