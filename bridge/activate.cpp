// Placeholder: replaced by the real implementation.
#include "bridge/activate.h"

std::atomic<int> g_audioActive{0};
ma_device g_captureDevice;
ma_device g_playbackDevice;
std::atomic<int> g_captureDeviceInitialized{0};
std::atomic<int> g_playbackDeviceInitialized{0};

int bridge_activate(void)
{
    return (int)-1;
}

int bridge_deactivate(void)
{
    return (int)-1;
}

int bridge_is_active(void)
{
    return (int)-1;
}
