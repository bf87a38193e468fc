// The audio context and its connection to the sound server.
//
// Threads: the main thread at start-up and at exit; a Start (the thread of a
// control request) under g_controlLock. Never while a device is initialised
// on the context, and never from a device thread.
//
// miniaudio's PulseAudio backend keeps one connection of its own in the
// context, and looks devices up through it when it opens them. That
// connection does not come back when the server restarts: every device
// opened through it afterwards fails. Its state is only updated while its
// main loop runs, which nothing does between Starts, so the check below runs
// the loop once, without blocking, before reading it.
#include "bridge/sound_context.h"

#include <pulse/context.h>
#include <pulse/mainloop.h>

#include "bridge/devices.h"
#include "bridge/log.h"

// The backend of the context that lost its server, and whether a reopen on
// it is still owed because the last attempt failed.
static ma_backend g_contextBackend;
static int g_contextReopenDue;

static int open_with(const ma_backend *backends, ma_uint32 count)
{
    if (ma_context_init(backends, count, NULL, &g_lifecycle.context) != MA_SUCCESS)
        return -1;
    g_lifecycle.context_ready = 1;
    ma_log_register_callback(ma_context_get_log(&g_lifecycle.context),
                             ma_log_callback_init(miniaudio_log_callback, NULL));
    return 0;
}

int sound_context_open(void)
{
    g_contextReopenDue = 0;
    return open_with(NULL, 0);
}

void sound_context_close(void)
{
    if (g_lifecycle.context_ready) {
        ma_context_uninit(&g_lifecycle.context);
        g_lifecycle.context_ready = 0;
    }
}

// Non-zero when the context's own connection to the sound server has ended.
static int connection_lost(void)
{
    if (g_lifecycle.context.backend != ma_backend_pulseaudio)
        return 0;
    pa_mainloop *loop = (pa_mainloop *)g_lifecycle.context.pulse.pMainLoop;
    pa_context *conn = (pa_context *)g_lifecycle.context.pulse.pPulseContext;
    if (loop == NULL || conn == NULL)
        return 0;
    // Dispatches what is pending (a hang-up included) and returns at once.
    for (int i = 0; i < 16 && pa_mainloop_iterate(loop, 0, NULL) > 0; i++)
        ;
    return !PA_CONTEXT_IS_GOOD(pa_context_get_state(conn));
}

int sound_context_ensure(void)
{
    if (g_lifecycle.context_ready) {
        if (!connection_lost())
            return 0;
        log_msg("note: the audio context lost its connection to the sound server; connecting again");
        g_contextBackend = g_lifecycle.context.backend;
        sound_context_close();
        g_contextReopenDue = 1;
    } else if (!g_contextReopenDue) {
        return -1;
    }
    // The same backend only: falling back to another one (ALSA's default
    // device is a microphone) while the sound server is away would open
    // devices the user never chose.
    ma_backend backend = g_contextBackend;
    if (open_with(&backend, 1) != 0)
        return -1;
    g_contextReopenDue = 0;
    log_msg("audio context connected to the sound server again");
    return 0;
}
