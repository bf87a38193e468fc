// Audio-device listing and the start-up choice of the capture mode and
// devices. list_devices and select_devices run on the main thread before any
// other thread exists; the record they fill is read later by Start under
// g_controlLock. find_device and is_system_output_name are pure and serve
// the routed Start's channel-map resolution too. No lock.
//
// The one rule this file enforces is that the bridge records the system's
// output and never a microphone: every path that cannot prove a named capture
// device is a monitor or loopback source refuses to start.
#include "bridge/devices.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "bridge/log.h"

lifecycle_state g_lifecycle;

// Non-zero when word occurs at some position of text, ASCII case ignored.
static int contains_nocase(const char *text, const char *word)
{
    size_t n = strlen(word);
    for (const char *p = text; *p != '\0'; p++) {
        if (strncasecmp(p, word, n) == 0)
            return 1;
    }
    return 0;
}

// "Set" for every device variable means present and non-empty.
static const char *env_set(const char *name)
{
    const char *v = getenv(name);
    return (v != NULL && v[0] != '\0') ? v : NULL;
}

int find_device(const ma_device_info *list, ma_uint32 count, const char *needle,
                ma_device_id *out_id)
{
    if (count == 0)
        return -1;
    if (needle[0] == '\0') {
        *out_id = list[0].id;
        return 0;
    }
    // First record in enumeration order wins, even over a later exact match:
    // the order is the one LIST_DEVICES shows the user.
    for (ma_uint32 i = 0; i < count; i++) {
        if (contains_nocase(list[i].name, needle)) {
            *out_id = list[i].id;
            return (int)i;
        }
    }
    return -1;
}

int is_system_output_name(const char *name)
{
    return contains_nocase(name, "monitor") || contains_nocase(name, "loopback");
}

static void list_rows(const ma_device_info *list, ma_uint32 count)
{
    for (ma_uint32 i = 0; i < count; i++)
        log_msg("  [%u]%s %s", i, list[i].isDefault ? " *" : "", list[i].name);
}

void list_devices(void)
{
    ma_device_info *playback = NULL, *capture = NULL;
    ma_uint32 nplayback = 0, ncapture = 0;
    if (ma_context_get_devices(&g_lifecycle.context, &playback, &nplayback, &capture, &ncapture) !=
        MA_SUCCESS) {
        log_msg("ma_context_get_devices() failed");
        return;
    }
    log_msg("playback devices (%u):", nplayback);
    list_rows(playback, nplayback);
    log_msg("capture devices (%u):  <-- CAPTURE_DEVICE matches these", ncapture);
    list_rows(capture, ncapture);
    log_msg("PLAYBACK_DEVICE matches the playback list; LOOPBACK_DEVICE too");
}

// Looks the capture name up and checks that it names a system-output source.
// 0 = capture_selected set; -1 = refused (error lines logged).
static int select_capture(const ma_device_info *capture, ma_uint32 ncapture, const char *want)
{
    int idx = find_device(capture, ncapture, want, &g_lifecycle.capture_id);
    if (idx < 0) {
        log_msg("error: CAPTURE_DEVICE \"%s\" matches no capture device; refusing to fall back to the "
                "default microphone", want);
        log_msg("hint: run with LIST_DEVICES=1 to see the real device names");
        return -1;
    }
    const char *name = capture[idx].name;
    if (!is_system_output_name(name)) {
        log_msg("error: CAPTURE_DEVICE \"%s\" matched \"%s\", which is not an identifiable system-output "
                "monitor/loopback source; refusing to capture a microphone", want, name);
        log_msg("hint: point CAPTURE_DEVICE at a monitor/loopback source, e.g. CAPTURE_DEVICE=\"Monitor "
                "of\" (PulseAudio/PipeWire), or use CAPTURE_LOOPBACK=1; run with LIST_DEVICES=1 to see "
                "the real names");
        log_msg("note: this check follows the device-name convention and is not a hardware-level "
                "guarantee");
        return -1;
    }
    g_lifecycle.capture_selected = 1;
    log_msg("capture device: %s", name);
    return 0;
}

int select_devices(void)
{
    const char *want_playback = env_set("PLAYBACK_DEVICE");
    const char *want_capture = env_set("CAPTURE_DEVICE");
    const char *want_loopback = env_set("LOOPBACK_DEVICE");
    const char *loopback_mode = env_set("CAPTURE_LOOPBACK");
    g_lifecycle.capture_loopback = (loopback_mode != NULL && strcmp(loopback_mode, "0") != 0) ? 1 : 0;

    ma_device_info *playback = NULL, *capture = NULL;
    ma_uint32 nplayback = 0, ncapture = 0;
    ma_result r = ma_context_get_devices(&g_lifecycle.context, &playback, &nplayback, &capture, &ncapture);
    if (r != MA_SUCCESS) {
        // Without the lists a named capture device cannot be verified, and
        // opening it unverified could mean the default microphone. Loopback
        // capture and the routing helper name nothing that is checked here
        // (the helper's names are checked at each Start), so they may go on
        // with the default output devices.
        if (want_capture != NULL) {
            log_msg("error: cannot enumerate audio devices to check the capture source; refusing to start");
            log_msg("hint: the audio library reported \"%s\"; check the sound server, then run with "
                    "LIST_DEVICES=1 to see the real device names", ma_result_description(r));
            return -1;
        }
        log_msg("warning: cannot enumerate audio devices (%s); device names are not matched and the "
                "default devices will be used", ma_result_description(r));
    } else {
        if (want_playback != NULL) {
            int idx = find_device(playback, nplayback, want_playback, &g_lifecycle.playback_id);
            if (idx >= 0) {
                g_lifecycle.playback_selected = 1;
                log_msg("playback device: %s", playback[idx].name);
            } else {
                log_msg("warning: no playback device matches \"%s\"", want_playback);
            }
        }
        if (want_capture != NULL && select_capture(capture, ncapture, want_capture) != 0)
            return -1;
        if (want_loopback != NULL) {
            int idx = find_device(playback, nplayback, want_loopback, &g_lifecycle.loopback_id);
            if (idx >= 0) {
                g_lifecycle.loopback_selected = 1;
                log_msg("loopback source: %s", playback[idx].name);
            } else {
                log_msg("warning: no playback device matches LOOPBACK_DEVICE \"%s\"", want_loopback);
            }
        }
    }

    if (g_lifecycle.capture_loopback && want_capture != NULL) {
        log_msg("error: CAPTURE_LOOPBACK and CAPTURE_DEVICE are both set; select exactly one system-audio "
                "capture mode");
        return -1;
    }
    if (g_lifecycle.capture_loopback || want_capture != NULL)
        return 0;
    if (env_set("BRIDGE_ROUTE_HELPER") != NULL) {
        log_msg("audio capture source will be chosen by the routing helper on Start (BRIDGE_ROUTE_HELPER set)");
        return 0;
    }
    log_msg("error: no system-audio capture mode selected; refusing to fall back to the default microphone");
    log_msg("hint: set CAPTURE_LOOPBACK=1 (optionally LOOPBACK_DEVICE=\"<substring>\") or "
            "CAPTURE_DEVICE=\"<substring>\" such as \"Monitor of\"; run with LIST_DEVICES=1 to see device names");
    return -1;
}
