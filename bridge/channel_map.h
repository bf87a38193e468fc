// The channel-map file a routing helper's "up" writes, and the devices it names.
#pragma once
#include <stdio.h>

#define CHANNEL_MAP_NAME_MAX 512

// Reads the map lines from f: the last "CAPTURE_DEVICE=" / "PLAYBACK_DEVICE="
// line of each kind wins (even when empty); values cut to 511 characters.
// Both outputs are CHANNEL_MAP_NAME_MAX bytes and start empty. Pure over f.
void channel_map_parse(FILE *f, char *capture_name, char *playback_name);

// Start step after a successful "up": reads BRIDGE_CHANNEL_MAP and resolves
// the names into g_lifecycle. 0 = go on, -1 = Start fails (error logged).
// Caller holds g_controlLock.
int read_channel_map(void);
