// The streams on a private PulseAudio server (support/pulse_server.h) and the
// devices they are attached to, as pactl lists them: for tests that wait for
// a player or a recorder to come and go, and that check what the bridge's
// devices opened, seen from the server's side.
#pragma once
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "support/pulse_server.h"

// kind: "sink-inputs" (playback streams) or "source-outputs" (capture
// streams). For each stream of that kind, the name of the sink or source it
// is attached to ("sysout", "speakers.monitor"), into *names. False when
// pactl fails.
bool pulse_stream_devices(const pulse_server *ps, const char *kind, std::vector<std::string> *names);
// How many streams of kind are attached to the sink or source named device;
// -1 when pactl fails, so that a failure never reads as "none".
int pulse_streams_on(const pulse_server *ps, const char *kind, const std::string &device);

// One stream: the device it is attached to, by name ("" when that device is
// not listed), and its sample spec ("s16le 1ch 16000Hz").
struct stream_row {
    std::string device;
    std::string spec;
};
// The streams of kind, as above; empty when pactl fails.
std::vector<stream_row> pulse_streams(const pulse_server *ps, const char *kind);

// One source output with its mute flag and its property list.
struct source_output {
    uint32_t index = UINT32_MAX;   // UINT32_MAX: none
    bool mute = false;
    std::map<std::string, std::string> props;
};
std::vector<source_output> pulse_source_outputs(const pulse_server *ps);
// The source output whose property key has value; index UINT32_MAX when none.
source_output pulse_find_source_output(const pulse_server *ps, const std::string &key, const std::string &value);

// How loud sink plays, in dBFS: its monitor recorded for ms milliseconds
// (16 kHz mono, after 200 ms left out as the recorder settles).
// -200 when nothing was recorded.
double pulse_sink_level_db(const pulse_server *ps, const std::string &sink, int ms = 800);
// A program that plays loud white noise for as long as it runs: the argv of
// a pacat reading /dev/urandom (as 48 kHz stereo) onto sink ("" = the default output), for
// child_start with pulse_env.
std::vector<std::string> pulse_noise_player(const std::string &sink = "");
