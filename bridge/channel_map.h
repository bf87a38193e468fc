// The channel-map file a routing helper's "up" writes, and the devices it names.
#pragma once
#include <stdio.h>

#define CHANNEL_MAP_NAME_MAX 512

// Reads the map lines from f to its end (a read error counts as the end):
// lines end at LF, trailing CR/LF removed, read 1023 characters at a time
// (a longer line is several pieces, each matched alone). The last
// "CAPTURE_DEVICE=" / "PLAYBACK_DEVICE=" line of each kind (exact case, at
// the line start) wins, even when empty; values cut to 511 characters.
// Both outputs are CHANNEL_MAP_NAME_MAX bytes and start empty. Pure over f;
// any thread.
void channel_map_parse(FILE *f, char *capture_name, char *playback_name);

// Start step after a successful "up": clears both selection flags of
// g_lifecycle, reads BRIDGE_ROUTE_HELPER / BRIDGE_CHANNEL_MAP afresh, checks
// the capture name and resolves both names on a fresh enumeration of
// g_lifecycle.context. 0 = go on (also with nothing found: defaults), -1 =
// Start fails (error logged). Caller holds g_controlLock.
int read_channel_map(void);
