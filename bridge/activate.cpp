// Audio Start and Stop.
//
// Threads: the thread of a control request (start, stop), the device watch
// (stop, when a device went away) and the main thread at shutdown (stop),
// always holding g_controlLock, so Start and Stop never overlap. Inside, in
// this order only: g_denLock (denoiser reset and flush, with g_playbackLock
// under it for the flushed tail), g_pulseRouteLock (the routing helper),
// g_logLock last (see bridge/service.h for the whole order).
// The device threads run capture_callback and playback_callback between
// ma_device_start and the release of their device; nothing here touches the
// ring buffers, which keep their contents across Stop and Start.
//
// Invariant outside a Start or a Stop: either both devices are initialised
// and running with g_audioActive 1, or neither is initialised. A failed Start
// restores it by releasing what it opened and running the helper's "down".
#include "bridge/activate.h"

#include "bridge/audio_path.h"
#include "bridge/channel_map.h"
#include "bridge/denoise.h"
#include "bridge/devices.h"
#include "bridge/log.h"
#include "bridge/route.h"
#include "bridge/sound_context.h"
#include "bridge/unmute.h"

std::atomic<int> g_audioActive{0};
std::atomic<unsigned> g_audioRun{0};
ma_device g_captureDevice;
ma_device g_playbackDevice;
std::atomic<int> g_captureDeviceInitialized{0};
std::atomic<int> g_playbackDeviceInitialized{0};

// Runs the helper's "down" when one is configured (read afresh) and, if it
// started, waits for it. Started or not, the next helper may run only after
// this one has been reaped, which route_wait does unless it times out.
static void route_down(void)
{
    const char *helper = route_helper();
    if (helper == NULL)
        return;
    if (route_invoke(helper, "down", route_sink_name()) != 0)
        return;
    if (route_wait() != 1)
        log_msg("warning: audio routing could not be fully restored");
}

// Undoes a failed Start. The devices are released without a stop (the
// release alone ends a started device), in the reverse order of opening. The
// helper's "down" is started before the releases, so the helper works while
// the devices close, and is waited for afterwards.
static int start_rollback(void)
{
    const char *helper = route_helper();
    int down_started = 0;
    if (helper != NULL)
        down_started = route_invoke(helper, "down", route_sink_name()) == 0;
    if (g_playbackDeviceInitialized.load()) {
        ma_device_uninit(&g_playbackDevice);
        g_playbackDeviceInitialized.store(0);
    }
    if (g_captureDeviceInitialized.load()) {
        ma_device_uninit(&g_captureDevice);
        g_captureDeviceInitialized.store(0);
    }
    if (down_started && route_wait() != 1)
        log_msg("warning: audio routing could not be fully restored");
    return -1;
}

// 16 kHz mono s16 on both sides; everything else (periods, share mode,
// channel map, resampling) stays the library's default.
static ma_device_config capture_config(void)
{
    ma_device_config cfg =
        ma_device_config_init(g_lifecycle.capture_loopback ? ma_device_type_loopback : ma_device_type_capture);
    cfg.sampleRate = BRIDGE_SAMPLE_RATE;
    cfg.capture.format = ma_format_s16;
    cfg.capture.channels = 1;
    cfg.dataCallback = capture_callback;
    cfg.pUserData = NULL;
    // A loopback device records an output device, which miniaudio takes in
    // the capture side's identifier.
    if (g_lifecycle.capture_loopback)
        cfg.capture.pDeviceID = g_lifecycle.loopback_selected ? &g_lifecycle.loopback_id : NULL;
    else
        cfg.capture.pDeviceID = g_lifecycle.capture_selected ? &g_lifecycle.capture_id : NULL;
    return cfg;
}

static ma_device_config playback_config(void)
{
    ma_device_config cfg = ma_device_config_init(ma_device_type_playback);
    cfg.sampleRate = BRIDGE_SAMPLE_RATE;
    cfg.playback.format = ma_format_s16;
    cfg.playback.channels = 1;
    cfg.dataCallback = playback_callback;
    cfg.pUserData = NULL;
    cfg.playback.pDeviceID = g_lifecycle.playback_selected ? &g_lifecycle.playback_id : NULL;
    return cfg;
}

int bridge_activate(void)
{
    if (g_audioActive.load())
        return 0;
    if (g_denReady.load(std::memory_order_acquire))
        denoise_reset();
    // A context whose sound server went away (it died, or restarted since)
    // is opened again here; without one, nothing below could open a device.
    if (sound_context_ensure() != 0) {
        log_msg("error: audio context is unavailable; cannot start audio");
        return -1;
    }

    const char *helper = route_helper();
    if (helper != NULL) {
        if (route_invoke(helper, "up", route_sink_name()) != 0)
            return start_rollback();
        if (route_wait() != 1) {
            log_msg("error: audio routing setup failed; not starting audio");
            return start_rollback();
        }
        // The map rewrites the capture and playback choice of g_lifecycle.
        if (read_channel_map() != 0)
            return start_rollback();
    }

    set_stream_properties();

    ma_device_config cfg = capture_config();
    ma_result r = ma_device_init(&g_lifecycle.context, &cfg, &g_captureDevice);
    if (r != MA_SUCCESS) {
        log_msg("failed to initialise capture device: %s", ma_result_description(r));
        return start_rollback();
    }
    g_captureDeviceInitialized.store(1);

    // Only a monitor stream is a source output of the sound server that the
    // stream properties may have left muted.
    if (!g_lifecycle.capture_loopback)
        unmute_capture_stream();

    cfg = playback_config();
    r = ma_device_init(&g_lifecycle.context, &cfg, &g_playbackDevice);
    if (r != MA_SUCCESS) {
        log_msg("failed to initialise playback device: %s", ma_result_description(r));
        return start_rollback();
    }
    g_playbackDeviceInitialized.store(1);

    r = ma_device_start(&g_captureDevice);
    if (r != MA_SUCCESS) {
        log_msg("failed to start capture device: %s", ma_result_description(r));
        return start_rollback();
    }
    r = ma_device_start(&g_playbackDevice);
    if (r != MA_SUCCESS) {
        log_msg("failed to start playback device: %s", ma_result_description(r));
        return start_rollback();
    }

    unsigned run = g_audioRun.load() + 1;
    g_audioRun.store(run != 0 ? run : 1);
    // Last, so the broadcast thread feeds the playback path only once both
    // devices run.
    g_audioActive.store(1);
    log_msg("audio started (capture %s, playback %s)", g_lifecycle.capture_loopback ? "loopback" : "monitor",
            g_lifecycle.playback_selected ? "selected device" : "default device");
    return 0;
}

int bridge_deactivate(void)
{
    // First, so the broadcast thread stops feeding before the flush below
    // and before either device stops.
    g_audioActive.store(0);

    // The flushed tail reaches the playback ring while the device still runs.
    if (g_denReady.load(std::memory_order_acquire)) {
        denoise_flush();
        denoise_reset();
    }
    if (g_playbackDeviceInitialized.load()) {
        ma_device_stop(&g_playbackDevice);
        ma_device_uninit(&g_playbackDevice);
        g_playbackDeviceInitialized.store(0);
    }
    if (g_captureDeviceInitialized.load()) {
        ma_device_stop(&g_captureDevice);
        ma_device_uninit(&g_captureDevice);
        g_captureDeviceInitialized.store(0);
    }
    route_down();
    log_msg("audio stopped; all audio changes reversed");
    return 0;
}

int bridge_is_active(void)
{
    return g_audioActive.load() != 0 ? 1 : 0;
}
