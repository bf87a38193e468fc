// The streams of a private PulseAudio server as pactl shows them: what the
// bridge's devices opened, seen from the server's side.
#pragma once
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "support/pulse_server.h"

// One stream: the sink or source it is attached to, by name ("#<index>"
// when that device is not listed), and its sample spec ("s16le 1ch 16000Hz").
struct stream_row {
    std::string device;
    std::string spec;
};
// kind: "sink-inputs" (playback streams) or "source-outputs" (capture).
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
