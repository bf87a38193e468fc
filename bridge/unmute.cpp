// Placeholder: replaced by the real implementation.
#include "bridge/unmute.h"


void set_stream_properties(void)
{
}

void unmute_capture_stream(void)
{
}
