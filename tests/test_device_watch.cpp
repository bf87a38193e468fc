// The device watch's judgement, tick by tick, on clocks the test drives: when
// a silent device counts as gone, and the silences that must not count (the
// start of a run, a watch that did not run, a machine that slept).
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "bridge/device_watch.h"

namespace {

const int C = DEVICE_WATCH_CAPTURE;
const int P = DEVICE_WATCH_PLAYBACK;

// A stretch of ticks alike: each tick comes gap_ms after the previous one on
// the monotonic clock and gap_ms + slept_ms on the boot clock; a device that
// moves adds 160 frames per tick. `last` is what the stretch's last tick must
// report, `before` what every earlier tick of it must report.
struct stretch {
    int ticks;
    unsigned run;
    bool capture_moves;
    bool playback_moves;
    int before;
    int last;
    long long gap_ms = DEVICE_WATCH_TICK_MS;
    long long slept_ms = 0;
};

struct watch_case {
    const char *name;
    unsigned start_count;   // both counters' first value
    std::vector<stretch> stretches;
};

// Ticks in a stall of the given length, counted from the tick that last saw
// sound (or from the end of a grace).
int ticks_for(int ms) { return ms / DEVICE_WATCH_TICK_MS; }

const int STALL = ticks_for(DEVICE_WATCH_STALL_MS);
const int START = ticks_for(DEVICE_WATCH_START_GRACE_MS);
const int RESUME = ticks_for(DEVICE_WATCH_RESUME_GRACE_MS);

}  // namespace

TEST(DeviceWatch, ASilentDeviceCountsAsGoneOnlyAfterTheStallAndNeverInTheSilencesThatProveNothing)
{
    const watch_case cases[] = {
        {"both devices move: nothing, for a minute", 0, {{1, 1, true, true, 0, 0}, {600, 1, true, true, 0, 0}}},
        {"the playback device falls silent: reported at the stall, not a tick before",
         0, {{1, 1, true, true, 0, 0}, {50, 1, true, true, 0, 0}, {STALL, 1, true, false, 0, P}}},
        {"the capture device falls silent", 0,
         {{1, 1, true, true, 0, 0}, {50, 1, true, true, 0, 0}, {STALL, 1, false, true, 0, C}}},
        {"both fall silent (the sound server died)", 0,
         {{1, 1, true, true, 0, 0}, {50, 1, true, true, 0, 0}, {STALL, 1, false, false, 0, C | P}}},
        {"the capture had a little more sound on its way: both named at the playback's stall", 0,
         {{1, 1, true, true, 0, 0}, {50, 1, true, true, 0, 0}, {3, 1, true, false, 0, 0},
          {STALL - 3, 1, false, false, 0, C | P}}},
        {"the playback had it: both named at the capture's stall", 0,
         {{1, 1, true, true, 0, 0}, {50, 1, true, true, 0, 0}, {STALL / 2, 1, false, true, 0, 0},
          {STALL - STALL / 2, 1, false, false, 0, C | P}}},
        {"the capture fell silent only lately: the playback is named alone", 0,
         {{1, 1, true, true, 0, 0}, {50, 1, true, true, 0, 0}, {STALL / 2 + 1, 1, true, false, 0, 0},
          {STALL - (STALL / 2 + 1), 1, false, false, 0, P}}},
        {"a device silent from the start gets the start grace and then the stall", 0,
         {{1, 1, false, false, 0, 0}, {START + STALL - 1, 1, false, true, 0, 0}, {1, 1, false, true, 0, C}}},
        {"the first sound comes late in the grace, then it flows", 0,
         {{1, 1, false, false, 0, 0}, {START + STALL - 1, 1, false, false, 0, 0}, {300, 1, true, true, 0, 0}}},
        {"a silence shorter than the stall, then sound again", 0,
         {{1, 1, true, true, 0, 0}, {40, 1, true, true, 0, 0}, {STALL - 1, 1, true, false, 0, 0},
          {100, 1, true, true, 0, 0}}},
        {"the watch itself stopped for 5 s (process stopped or starved): the count starts again", 0,
         {{1, 1, true, true, 0, 0}, {40, 1, true, true, 0, 0}, {1, 1, false, false, 0, 0, 5000},
          {STALL - 1, 1, false, false, 0, 0}, {100, 1, true, true, 0, 0}}},
        {"after the watch's own pause a device that stays silent is still reported", 0,
         {{1, 1, true, true, 0, 0}, {40, 1, true, true, 0, 0}, {1, 1, true, false, 0, 0, 5000},
          {STALL, 1, true, false, 0, P}}},
        {"the machine slept a minute: the devices get the resume grace to come back", 0,
         {{1, 1, true, true, 0, 0}, {40, 1, true, true, 0, 0}, {1, 1, false, false, 0, 0, DEVICE_WATCH_TICK_MS, 60000},
          {RESUME + STALL - 1, 1, false, false, 0, 0}, {300, 1, true, true, 0, 0}}},
        {"a device that does not come back after sleep is reported once the grace is over", 0,
         {{1, 1, true, true, 0, 0}, {40, 1, true, true, 0, 0}, {1, 1, true, false, 0, 0, DEVICE_WATCH_TICK_MS, 60000},
          {RESUME + STALL, 1, true, false, 0, P}}},
        {"audio stopped: nothing is judged, and the next run starts with its own grace", 0,
         {{1, 1, true, true, 0, 0}, {40, 1, true, true, 0, 0}, {100, 0, false, false, 0, 0},
          {1, 2, false, false, 0, 0}, {START + STALL - 1, 2, false, false, 0, 0}, {1, 2, false, false, 0, C | P}}},
        {"a Stop and a Start between two ticks: the new run is not judged by the old one's silence", 0,
         {{1, 1, true, true, 0, 0}, {40, 1, true, true, 0, 0}, {STALL - 1, 1, true, false, 0, 0},
          {1, 2, false, false, 0, 0}, {START + STALL - 1, 2, false, false, 0, 0}}},
        {"counters wrapping around still count as sound", UINT_MAX - 800,
         {{1, 1, true, true, 0, 0}, {100, 1, true, true, 0, 0}}},
    };
    for (const watch_case &c : cases) {
        SCOPED_TRACE(c.name);
        device_watch w = {};
        long long mono = 1000000, boot = 1500000;
        unsigned capture = c.start_count, playback = c.start_count;
        int at = 0;
        for (const stretch &s : c.stretches) {
            for (int i = 0; i < s.ticks; i++, at++) {
                mono += s.gap_ms;
                boot += s.gap_ms + s.slept_ms;
                if (s.capture_moves)
                    capture += 160;
                if (s.playback_moves)
                    playback += 160;
                int got = device_watch_step(&w, mono, boot, s.run, capture, playback);
                int want = i + 1 == s.ticks ? s.last : s.before;
                ASSERT_EQ(got, want) << "tick " << at << " (" << i + 1 << " of " << s.ticks << " in its stretch)";
            }
        }
    }
}
