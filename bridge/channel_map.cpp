// Placeholder: replaced by the real implementation.
#include "bridge/channel_map.h"


void channel_map_parse(FILE *f, char *capture_name, char *playback_name)
{
}

int read_channel_map(void)
{
    return (int)-1;
}
