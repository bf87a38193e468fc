// Placeholder: replaced by the real implementation.
#include "bridge/devices.h"

lifecycle_state g_lifecycle;

int find_device(const ma_device_info *list, ma_uint32 count, const char *needle, ma_device_id *out_id)
{
    return (int)-1;
}

void list_devices(void)
{
}

int select_devices(void)
{
    return (int)-1;
}

int is_system_output_name(const char *name)
{
    return (int)-1;
}
