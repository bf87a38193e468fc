// PulseAudio stream properties and the un-mute of the bridge's capture stream.
#pragma once

// Puts PULSE_PROP_* for this process into the environment (existing values
// kept). Start thread, under g_controlLock.
void set_stream_properties(void);
// Finds the bridge's source output and clears its mute flag; logs exactly one
// of its outcomes (or nothing for a non-monitor device). Never fails Start.
// Start thread, under g_controlLock, after the capture device initialised.
void unmute_capture_stream(void);
