// The device watch.
//
// A device that goes away under a running bridge says nothing to it: the
// sound server ends a stream whose device was removed, or dies with every
// stream, and the audio library's device thread simply stops calling our
// callbacks. What the bridge can see is that: the callbacks count the frames
// they move (two atomic counters, audio_path.h), and this thread looks at
// the counters every DEVICE_WATCH_TICK_MS. A device that moved nothing for
// DEVICE_WATCH_STALL_MS is taken for gone, and audio stops as a stop request
// would stop it, so that the routing is undone and the desktop heard again.
//
// No false stop: a device that merely idles still moves silence (our
// playback stream keeps its output busy, our capture stream keeps the
// monitored output awake), so a stall is never the normal case. What could
// look like one is counted out: the start of a run (a grace before the first
// sound), the watch itself not running (the process stopped or starved: a
// late tick starts the count again) and the machine sleeping (CLOCK_MONOTONIC
// stands still while CLOCK_BOOTTIME goes on; after a resume the devices get
// DEVICE_WATCH_RESUME_GRACE_MS to come back).
//
// Threads and locks: its own thread, which takes g_controlLock only to stop
// a run, like a control request (bridge_deactivate nests its own locks
// inside). Under the lock it checks that the run it judged is still the one
// running and still silent: a Stop, a Start or the shutdown that got the
// lock first ends the matter, and a request that waited behind this stop
// finds audio stopped and is answered for that.
#include "bridge/device_watch.h"

#include <string.h>
#include <time.h>

#include "bridge/activate.h"
#include "bridge/audio_path.h"
#include "bridge/log.h"
#include "bridge/service.h"
#include "server/control.h"

static long long clock_ms(clockid_t clock)
{
    struct timespec ts;
    clock_gettime(clock, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Silent for at least ms since the later of the last sound and the end of
// the grace.
static int stalled_since(long long now_ms, long long moved_ms, long long grace_until_ms, long long ms)
{
    long long from = moved_ms > grace_until_ms ? moved_ms : grace_until_ms;
    return now_ms - from >= ms;
}

int device_watch_step(device_watch *w, long long now_ms, long long boot_ms, unsigned run,
                      unsigned capture, unsigned playback)
{
    long long gap = now_ms - w->last_tick_ms;
    long long slept = (boot_ms - w->last_tick_boot_ms) - gap;
    w->last_tick_ms = now_ms;
    w->last_tick_boot_ms = boot_ms;

    if (run == 0) {
        w->run = 0;
        return 0;
    }
    if (run != w->run) {
        w->run = run;
        w->capture_seen = capture;
        w->playback_seen = playback;
        w->capture_moved_ms = now_ms;
        w->playback_moved_ms = now_ms;
        w->grace_until_ms = now_ms + DEVICE_WATCH_START_GRACE_MS;
        return 0;
    }
    if (gap > DEVICE_WATCH_LATE_TICK_MS || slept > DEVICE_WATCH_LATE_TICK_MS) {
        w->capture_moved_ms = now_ms;
        w->playback_moved_ms = now_ms;
    }
    if (slept > DEVICE_WATCH_LATE_TICK_MS && w->grace_until_ms < now_ms + DEVICE_WATCH_RESUME_GRACE_MS)
        w->grace_until_ms = now_ms + DEVICE_WATCH_RESUME_GRACE_MS;
    if (capture != w->capture_seen) {
        w->capture_seen = capture;
        w->capture_moved_ms = now_ms;
    }
    if (playback != w->playback_seen) {
        w->playback_seen = playback;
        w->playback_moved_ms = now_ms;
    }

    int stalled = 0;
    if (stalled_since(now_ms, w->capture_moved_ms, w->grace_until_ms, DEVICE_WATCH_STALL_MS))
        stalled |= DEVICE_WATCH_CAPTURE;
    if (stalled_since(now_ms, w->playback_moved_ms, w->grace_until_ms, DEVICE_WATCH_STALL_MS))
        stalled |= DEVICE_WATCH_PLAYBACK;
    // When the sound server goes, both devices fall silent within moments of
    // each other, and one of them may still have had a little sound on its
    // way: the other one is named too once it has been silent for half the
    // stall.
    if (stalled != 0) {
        if (stalled_since(now_ms, w->capture_moved_ms, w->grace_until_ms, DEVICE_WATCH_STALL_MS / 2))
            stalled |= DEVICE_WATCH_CAPTURE;
        if (stalled_since(now_ms, w->playback_moved_ms, w->grace_until_ms, DEVICE_WATCH_STALL_MS / 2))
            stalled |= DEVICE_WATCH_PLAYBACK;
    }
    return stalled;
}

// Stops the run w judged stalled, if it still runs and is still silent.
static void stop_stalled_run(const device_watch *w, int stalled)
{
    pthread_mutex_lock(&g_controlLock);
    if (g_controlEnabled.load() && g_audioActive.load() && g_audioRun.load() == w->run) {
        if (g_captureFramesMoved.load(std::memory_order_relaxed) != w->capture_seen)
            stalled &= ~DEVICE_WATCH_CAPTURE;
        if (g_playbackFramesMoved.load(std::memory_order_relaxed) != w->playback_seen)
            stalled &= ~DEVICE_WATCH_PLAYBACK;
        const char *why = "stopped moving sound (unplugged or removed, or the sound server went away); "
                          "stopping audio";
        if (stalled == (DEVICE_WATCH_CAPTURE | DEVICE_WATCH_PLAYBACK))
            log_msg("warning: the capture device \"%s\" and the playback device \"%s\" %s",
                    g_captureDevice.capture.name, g_playbackDevice.playback.name, why);
        else if (stalled == DEVICE_WATCH_CAPTURE)
            log_msg("warning: the capture device \"%s\" %s", g_captureDevice.capture.name, why);
        else if (stalled == DEVICE_WATCH_PLAYBACK)
            log_msg("warning: the playback device \"%s\" %s", g_playbackDevice.playback.name, why);
        if (stalled != 0)
            (void)bridge_deactivate();
    }
    pthread_mutex_unlock(&g_controlLock);
}

void *device_watch_thread(void *arg)
{
    (void)arg;
    device_watch w;
    memset(&w, 0, sizeof w);
    while (g_running.load()) {
        struct timespec ts = {0, DEVICE_WATCH_TICK_MS * 1000000L};
        nanosleep(&ts, NULL);
        if (!g_running.load())
            break;
        unsigned run = g_audioActive.load() ? g_audioRun.load() : 0;
        int stalled = device_watch_step(&w, clock_ms(CLOCK_MONOTONIC), clock_ms(CLOCK_BOOTTIME), run,
                                        g_captureFramesMoved.load(std::memory_order_relaxed),
                                        g_playbackFramesMoved.load(std::memory_order_relaxed));
        if (stalled != 0)
            stop_stalled_run(&w, stalled);
    }
    return NULL;
}
