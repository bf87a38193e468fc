// The streams on a private PulseAudio server (support/pulse_server.h) and the
// devices they are attached to, as pactl lists them: for tests that wait for
// a player or a recorder to come and go.
#pragma once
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
