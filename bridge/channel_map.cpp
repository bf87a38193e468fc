// The channel map that a routing helper's "up" leaves behind, and the
// resolution of the names in it to device ids for the Start under way.
//
// Threads: only the control-request thread running a Start, holding
// g_controlLock; no lock of its own. It writes the selection of g_lifecycle,
// which nothing else reads while a Start runs, and enumerates on the shared
// audio context, which no other thread enumerates once start-up is over.
#include "bridge/channel_map.h"

#include <stdlib.h>
#include <string.h>

#include "bridge/devices.h"
#include "bridge/log.h"

static const char CAPTURE_PREFIX[] = "CAPTURE_DEVICE=";
static const char PLAYBACK_PREFIX[] = "PLAYBACK_DEVICE=";

static void copy_value(char *dst, const char *value)
{
    // Cut, not refused: a device name never comes near 511 characters, and a
    // cut name still selects by substring.
    size_t n = strlen(value);
    if (n > CHANNEL_MAP_NAME_MAX - 1)
        n = CHANNEL_MAP_NAME_MAX - 1;
    memcpy(dst, value, n);
    dst[n] = '\0';
}

void channel_map_parse(FILE *f, char *capture_name, char *playback_name)
{
    capture_name[0] = '\0';
    playback_name[0] = '\0';
    // 1023 characters at a time: a longer line arrives as several pieces,
    // each matched on its own, so an overlong line never spills into a value.
    char line[1024];
    while (fgets(line, sizeof line, f) != nullptr) {
        size_t len = strlen(line);
        // Every trailing CR and LF goes, so LF and CR LF files read alike;
        // trailing blanks stay, since a device name may end in one.
        while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r'))
            line[--len] = '\0';
        if (strncmp(line, CAPTURE_PREFIX, sizeof CAPTURE_PREFIX - 1) == 0)
            copy_value(capture_name, line + sizeof CAPTURE_PREFIX - 1);
        else if (strncmp(line, PLAYBACK_PREFIX, sizeof PLAYBACK_PREFIX - 1) == 0)
            copy_value(playback_name, line + sizeof PLAYBACK_PREFIX - 1);
    }
}

// Name of the capture device the backend opens when none is named: the one
// enumeration marks as default, or "" when none is marked.
static const char *default_capture_name(const ma_device_info *list, ma_uint32 count)
{
    for (ma_uint32 i = 0; i < count; i++)
        if (list[i].isDefault)
            return list[i].name;
    return "";
}

int read_channel_map(void)
{
    const char *helper = getenv("BRIDGE_ROUTE_HELPER");
    const char *path = getenv("BRIDGE_CHANNEL_MAP");
    char capture_name[CHANNEL_MAP_NAME_MAX] = "";
    char playback_name[CHANNEL_MAP_NAME_MAX] = "";

    // A routed Start never falls back on the start-up choice: only what the
    // map names (and is found now) is opened; everything else is the default.
    g_lifecycle.playback_selected = 0;
    g_lifecycle.capture_selected = 0;

    if (helper == nullptr || helper[0] == '\0')
        return 0;
    if (path == nullptr || path[0] == '\0') {
        log_msg("error: BRIDGE_ROUTE_HELPER is set but BRIDGE_CHANNEL_MAP is not");
        return -1;
    }

    // "e": close-on-exec, so a helper or launcher forked meanwhile never holds it.
    FILE *f = fopen(path, "rbe");
    if (f == nullptr) {
        log_msg("error: routing helper did not write %s; cannot open audio", path);
        return -1;
    }
    channel_map_parse(f, capture_name, playback_name);
    fclose(f);

    if (capture_name[0] == '\0') {
        log_msg("error: %s has no CAPTURE_DEVICE line", path);
        return -1;
    }
    // The one guard against a helper that names a microphone: the bridge
    // must only ever capture what the computer plays.
    if (!is_system_output_name(capture_name)) {
        log_msg("error: routing helper CAPTURE_DEVICE \"%s\" is not a system-output monitor; "
                "refusing to open audio",
                capture_name);
        return -1;
    }

    // Afresh at every Start: the helper may just have created the device.
    ma_device_info *playback_list = nullptr;
    ma_device_info *capture_list = nullptr;
    ma_uint32 playback_count = 0;
    ma_uint32 capture_count = 0;
    if (!g_lifecycle.context_ready ||
        ma_context_get_devices(&g_lifecycle.context, &playback_list, &playback_count,
                               &capture_list, &capture_count) != MA_SUCCESS) {
        log_msg("warning: cannot enumerate devices to resolve routing names; "
                "audio may use the default endpoints");
        // Monitor capture would open the server's default source unchecked,
        // usually a microphone. Loopback capture records an output device
        // and does not use this name.
        if (!g_lifecycle.capture_loopback) {
            log_msg("error: cannot check that the default capture device is a system-output monitor; "
                    "refusing to open audio");
            return -1;
        }
        return 0;
    }

    int i = find_device(capture_list, capture_count, capture_name, &g_lifecycle.capture_id);
    if (i >= 0) {
        g_lifecycle.capture_selected = 1;
        log_msg("routed capture device: %s", capture_list[i].name);
    } else {
        log_msg("warning: routed capture source \"%s\" not found yet", capture_name);
        // The capture then opens as the server's default source. That is
        // right when the helper made its monitor the default before the name
        // was listed, and wrong when the default is a microphone.
        const char *fallback = default_capture_name(capture_list, capture_count);
        if (!g_lifecycle.capture_loopback && !is_system_output_name(fallback)) {
            log_msg("error: the default capture device \"%s\" is not a system-output monitor either; "
                    "refusing to capture a microphone",
                    fallback);
            return -1;
        }
    }

    if (playback_name[0] != '\0') {
        i = find_device(playback_list, playback_count, playback_name, &g_lifecycle.playback_id);
        if (i >= 0) {
            g_lifecycle.playback_selected = 1;
            log_msg("routed playback device: %s", playback_list[i].name);
        } else {
            log_msg("warning: routed playback device \"%s\" not found; using the default output",
                    playback_name);
        }
    }
    return 0;
}
