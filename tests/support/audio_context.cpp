/*
 * Test helpers that open the bridge's sound context on a PulseAudio server, create its capture and
 * playback rings, and bundle both into an audio_suite. audio_suite_open creates the rings, takes
 * the shared server, loads the given modules with pactl, exports the server's environment and
 * opens the context. audio_suite_close undoes the context and rings, while kill_server and restart
 * act on the server process itself.
 */
#include "support/audio_context.h"

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include "bridge/audio_path.h"
#include "bridge/devices.h"
#include "bridge/sound_context.h"

void pulse_setenv(const pulse_server *ps)
{
    for (const auto &kv : pulse_env(ps)) {
        size_t eq = kv.find('=');
        setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
    }
}

bool audio_context_open()
{
    // Every open starts from a zeroed g_lifecycle. A context that opens on any backend other than
    // PulseAudio counts as a failure and is closed again.
    memset(&g_lifecycle, 0, sizeof g_lifecycle);
    if (sound_context_open() != 0)
        return false;
    if (g_lifecycle.context.backend != ma_backend_pulseaudio) {
        sound_context_close();
        return false;
    }
    return true;
}

void audio_context_close()
{
    sound_context_close();
}

static bool ring_init(ma_pcm_rb *rb)
{
    if (audio_ring_init(rb) == MA_SUCCESS)
        return true;
    // The same ring the start-up creates, for builds whose audio_ring_init
    // is not in place yet.
    return ma_pcm_rb_init_ex(ma_format_s16, 1, BRIDGE_RING_FRAMES, 1, 0, NULL, NULL, rb) == MA_SUCCESS;
}

bool audio_rings_init()
{
    if (!ring_init(&g_captureRb))
        return false;
    // Frees the capture ring on failure, so no ring is left allocated.
    if (!ring_init(&g_playbackRb)) {
        ma_pcm_rb_uninit(&g_captureRb);
        return false;
    }
    return true;
}

void audio_rings_free()
{
    ma_pcm_rb_uninit(&g_playbackRb);
    ma_pcm_rb_uninit(&g_captureRb);
}

pulse_server *audio_context_open_shared()
{
    pulse_server *ps = pulse_shared();
    if (ps == nullptr)
        return nullptr;
    pulse_setenv(ps);
    return audio_context_open() ? ps : nullptr;
}

bool audio_suite_open(audio_suite *s, const std::vector<std::string> &modules)
{
    s->modules = modules;
    s->ok = false;
    s->rings = audio_rings_init();
    // The server is asked for only once both rings exist. s->rings tells audio_suite_close whether
    // to free them.
    s->ps = s->rings ? pulse_shared() : nullptr;
    if (s->ps == nullptr)
        return false;
    for (const std::string &m : modules) {
        // Everything after the first blank stays one argument: "a b c" gives load-module, a, "b
        // c".
        size_t blank = m.find(' ');
        std::vector<std::string> args = {"load-module", m.substr(0, blank)};
        if (blank != std::string::npos)
            args.push_back(m.substr(blank + 1));
        // Returns with the rings still held and s->ok false, so audio_suite_close must still be
        // called.
        if (pulse_pactl(s->ps, args) != 0)
            return false;
    }
    pulse_setenv(s->ps);
    s->ok = audio_context_open();
    return s->ok;
}

void audio_suite_close(audio_suite *s)
{
    audio_context_close();
    if (s->rings)
        audio_rings_free();
    s->rings = false;
    s->ok = false;
}

void audio_suite_kill_server(audio_suite *s)
{
    if (s->ps == nullptr || s->ps->pid <= 0)
        return;
    kill(s->ps->pid, SIGKILL);
    int st;
    // Reaps the killed child. Setting pid to -1 makes a second call return at once.
    waitpid(s->ps->pid, &st, 0);
    s->ps->pid = -1;
}

bool audio_suite_restart(audio_suite *s)
{
    audio_context_close();
    s->ok = s->ps != nullptr && pulse_restart(s->ps, s->modules);
    if (s->ok) {
        pulse_setenv(s->ps);
        s->ok = audio_context_open();
    }
    return s->ok;
}
