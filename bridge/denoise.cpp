// Speech denoiser stage.
//
// Threads that come here:
//   - the main thread: denoise_probe_start (before the service threads
//     exist), denoise_setup (while they already run), denoise_teardown (after
//     they have ended), and denoise_reset/denoise_flush when the shutdown
//     stops audio;
//   - the broadcast thread: denoise_feed for every frame while audio runs and
//     g_denReady is 1, and the denoise_emit calls it makes;
//   - a control request's thread: denoise_reset at Start, denoise_flush then
//     denoise_reset at Stop, holding g_controlLock.
//
// Locks: g_denLock guards both library handles and the accumulator after the
// set-up; denoise_emit pushes into the playback ring, so g_playbackLock nests
// inside g_denLock (order: g_controlLock, g_denLock, g_playbackLock). The
// set-up itself takes no lock: nothing else touches the state until the
// release store of g_denReady publishes it.
//
// The model is checked in a child process before the bridge loads it
// (bridge/model_check.h): denoise_probe_start starts that check early,
// setup_with collects its verdict, denoise_teardown throws away one never
// collected.
//
// Deliberately not done: no allocation per frame (one 1024-sample stack
// buffer per emit; the library allocates its results), no second attempt
// after a failed set-up.
#include "bridge/denoise.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bridge/audio_path.h"
#include "bridge/log.h"
#include "bridge/model_check.h"
#include "bridge/service.h"

pthread_mutex_t g_denLock = PTHREAD_MUTEX_INITIALIZER;
const SherpaOnnxOnlineSpeechDenoiser *g_denoiser;
const SherpaOnnxLinearResampler *g_denResampler;
float g_denAccum[DENOISE_ACCUM_MAX];
size_t g_denAccumLen;
int32_t g_denFrameShift;
int32_t g_denOutRate;
float g_denGain = 2.0f;
std::atomic<int> g_denReady{0};

#define DENOISE_PATH_MAX 4096
#define DENOISE_EMIT_CHUNK 1024

// The chosen model path stays in its buffer for the life of the process:
// the library's configuration points at it.
static char envPath[DENOISE_PATH_MAX];
static char linuxPath[DENOISE_PATH_MAX];

// MODEL_PATH and DENOISE_GAIN as they stood before the service threads
// started (null: unset). A Start puts the PulseAudio properties into the
// environment with setenv, which may move the environment while another
// thread reads it, and denoise_setup runs on the main thread while control
// requests are already served; so it reads these copies when they were taken.
static int g_envTaken;
static char *g_envModelPath;
static char *g_envGain;

static char *copy_env(const char *name)
{
    const char *v = getenv(name);
    return v != NULL ? strdup(v) : NULL;
}

static void release_env_copies(void)
{
    free(g_envModelPath);
    free(g_envGain);
    g_envModelPath = g_envGain = NULL;
    g_envTaken = 0;
}

int denoise_model_path(const char *model_path_env, const char *webui_dir, char *out, size_t size)
{
    if (out == NULL || size == 0)
        return -1;
    if (model_path_env != NULL && model_path_env[0] != '\0') {
        snprintf(out, size, "%s", model_path_env);   // a longer value is cut
        return 0;
    }
    const char *dir = (webui_dir != NULL && webui_dir[0] != '\0') ? webui_dir : "./webui/";
    int n = snprintf(out, size, "%sdpdfnet2.onnx", dir);
    if (n < 0 || (size_t)n >= size) {
        out[0] = '\0';
        return -1;
    }
    return 0;
}

int denoise_is_gtcrn(const char *path)
{
    if (path == NULL)
        return 0;
    const char *slash = strrchr(path, '/');
    const char *base = slash != NULL ? slash + 1 : path;
    static const char needle[] = "gtcrn";
    size_t nlen = sizeof needle - 1;
    for (const char *p = base; *p != '\0'; p++) {
        size_t i = 0;
        while (i < nlen && p[i] != '\0' &&
               (p[i] >= 'A' && p[i] <= 'Z' ? p[i] - 'A' + 'a' : p[i]) == needle[i])
            i++;
        if (i == nlen)
            return 1;
    }
    return 0;
}

int denoise_parse_gain(const char *text, float *out)
{
    if (text == NULL || out == NULL)
        return -1;
    char *end = NULL;
    float v = strtof(text, &end);
    if (end == text || *end != '\0')
        return -1;
    // NaN passes neither clamp and would silence every sample (tanh(NaN));
    // it counts as no number. Infinities clamp like any other number.
    if (isnan(v))
        return -1;
    if (v < 0.0f)
        v = 0.0f;
    else if (v > 16.0f)
        v = 16.0f;
    *out = v;
    return 0;
}

int16_t denoise_soft_clip(float x, float gain)
{
    float y = tanhf(gain * x) * 32767.0f;
    // A NaN from the model would round to an arbitrary extreme: a loud click.
    if (isnan(y))
        return 0;
    long r = lroundf(y);
    if (r > 32767)
        r = 32767;
    else if (r < -32768)
        r = -32768;
    return (int16_t)r;
}

void denoise_config(const char *path, SherpaOnnxOnlineSpeechDenoiserConfig *cfg)
{
    memset(cfg, 0, sizeof *cfg);
    if (denoise_is_gtcrn(path))
        cfg->model.gtcrn.model = path;
    else
        cfg->model.dpdfnet.model = path;
    cfg->model.num_threads = 1;
    cfg->model.debug = 0;
    cfg->model.provider = "cpu";
}

void denoise_probe_start(void)
{
    if (g_denReady.load(std::memory_order_acquire))
        return;
    if (!g_envTaken) {
        g_envModelPath = copy_env("MODEL_PATH");
        g_envGain = copy_env("DENOISE_GAIN");
        g_envTaken = 1;
    }
    char path[DENOISE_PATH_MAX];
    if (denoise_model_path(g_envModelPath, g_webuiDir, path, sizeof path) != 0)
        return;   // denoise_setup reports the path
    SherpaOnnxOnlineSpeechDenoiserConfig cfg;
    denoise_config(path, &cfg);
    model_check_start(path, &cfg);
}

static void setup_with(const char *env, const char *gain_text);

void denoise_setup(void)
{
    if (g_denReady.load(std::memory_order_acquire))
        return;
    if (g_envTaken) {
        setup_with(g_envModelPath, g_envGain);
        release_env_copies();
    } else {
        setup_with(getenv("MODEL_PATH"), getenv("DENOISE_GAIN"));
    }
}

// The set-up proper, from the MODEL_PATH and DENOISE_GAIN texts (null: unset).
static void setup_with(const char *env, const char *gain_text)
{
    char *path = (env != NULL && env[0] != '\0') ? envPath : linuxPath;
    if (denoise_model_path(env, g_webuiDir, path, DENOISE_PATH_MAX) != 0) {
        log_msg("warning: speech model not found; running without denoising");
        model_check_drop();
        return;
    }

    SherpaOnnxOnlineSpeechDenoiserConfig cfg;
    denoise_config(path, &cfg);

    if (gain_text != NULL && gain_text[0] != '\0') {
        float gain;
        if (denoise_parse_gain(gain_text, &gain) == 0)
            g_denGain = gain;
        else
            log_msg("warning: invalid DENOISE_GAIN '%s'; using %.2f", gain_text, (double)g_denGain);
    }

    const SherpaOnnxOnlineSpeechDenoiser *den = NULL;
    if (model_check_verdict(path, &cfg) == 0)
        den = SherpaOnnxCreateOnlineSpeechDenoiser(&cfg);
    g_denoiser = den;
    if (den == NULL) {
        log_msg("error: could not create the speech denoiser from %s", path);
        return;
    }

    g_denFrameShift = SherpaOnnxOnlineSpeechDenoiserGetFrameShiftInSamples(den);
    g_denOutRate = SherpaOnnxOnlineSpeechDenoiserGetSampleRate(den);
    if (g_denOutRate != BRIDGE_SAMPLE_RATE) {
        g_denResampler = SherpaOnnxCreateLinearResampler(g_denOutRate, BRIDGE_SAMPLE_RATE, 0.0f, 0);
        if (g_denResampler == NULL)
            log_msg("warning: could not create a %d -> %d resampler; output stays at %d Hz",
                    (int)g_denOutRate, BRIDGE_SAMPLE_RATE, (int)g_denOutRate);
    }
    log_msg("speech denoiser ready: model %s, frame shift %d samples, %d Hz -> %d Hz", path,
            (int)g_denFrameShift, BRIDGE_SAMPLE_RATE, (int)g_denOutRate);
    g_denReady.store(1, std::memory_order_release);
}

void denoise_feed(const int16_t *frame)
{
    pthread_mutex_lock(&g_denLock);
    if (g_denAccumLen + BRIDGE_FRAME_SAMPLES > DENOISE_ACCUM_MAX)
        g_denAccumLen = 0;   // only when the denoiser never runs (bad frame shift)
    float *dst = g_denAccum + g_denAccumLen;
    for (int i = 0; i < BRIDGE_FRAME_SAMPLES; i++)
        dst[i] = (float)frame[i] * (1.0f / 32768.0f);
    g_denAccumLen += BRIDGE_FRAME_SAMPLES;

    const int32_t shift = g_denFrameShift;
    while (g_denoiser != NULL && shift > 0 && g_denAccumLen >= (size_t)shift) {
        const SherpaOnnxDenoisedAudio *out =
            SherpaOnnxOnlineSpeechDenoiserRun(g_denoiser, g_denAccum, shift, BRIDGE_SAMPLE_RATE);
        if (out != NULL) {
            denoise_emit(out->samples, out->n, 0);
            SherpaOnnxDestroyDenoisedAudio(out);
        }
        g_denAccumLen -= (size_t)shift;
        memmove(g_denAccum, g_denAccum + shift, g_denAccumLen * sizeof(float));
    }
    pthread_mutex_unlock(&g_denLock);
}

void denoise_emit(const float *samples, int32_t count, int flush)
{
    if (samples == NULL || count <= 0)
        return;
    const SherpaOnnxResampleOut *rs = NULL;
    if (g_denResampler != NULL) {
        rs = SherpaOnnxLinearResamplerResample(g_denResampler, samples, count, flush);
        if (rs == NULL)
            return;
        if (rs->n <= 0 || rs->samples == NULL) {
            SherpaOnnxLinearResamplerResampleFree(rs);
            return;
        }
        samples = rs->samples;
        count = rs->n;
    }

    int16_t chunk[DENOISE_EMIT_CHUNK];
    for (int32_t off = 0; off < count; off += DENOISE_EMIT_CHUNK) {
        int32_t n = count - off < DENOISE_EMIT_CHUNK ? count - off : DENOISE_EMIT_CHUNK;
        const float gain = g_denGain;
        for (int32_t i = 0; i < n; i++)
            chunk[i] = denoise_soft_clip(samples[off + i], gain);
        playback_push(chunk, (size_t)n * sizeof(int16_t));
    }

    if (rs != NULL)
        SherpaOnnxLinearResamplerResampleFree(rs);
}

void denoise_reset(void)
{
    if (!g_denReady.load(std::memory_order_acquire))
        return;
    pthread_mutex_lock(&g_denLock);
    if (g_denoiser != NULL)
        SherpaOnnxOnlineSpeechDenoiserReset(g_denoiser);
    if (g_denResampler != NULL)
        SherpaOnnxLinearResamplerReset(g_denResampler);
    g_denAccumLen = 0;
    pthread_mutex_unlock(&g_denLock);
}

void denoise_flush(void)
{
    if (!g_denReady.load(std::memory_order_acquire))
        return;
    pthread_mutex_lock(&g_denLock);
    if (g_denoiser != NULL) {
        const SherpaOnnxDenoisedAudio *out = SherpaOnnxOnlineSpeechDenoiserFlush(g_denoiser);
        if (out != NULL) {
            denoise_emit(out->samples, out->n, 1);
            SherpaOnnxDestroyDenoisedAudio(out);
        }
        // Held input, fewer than one frame shift, is dropped unrun.
        g_denAccumLen = 0;
    }
    pthread_mutex_unlock(&g_denLock);
}

void denoise_teardown(void)
{
    model_check_drop();   // start-up ended before denoise_setup collected it
    release_env_copies();
    pthread_mutex_lock(&g_denLock);
    if (g_denResampler != NULL) {
        SherpaOnnxLinearResamplerReset(g_denResampler);
        SherpaOnnxDestroyLinearResampler(g_denResampler);
        g_denResampler = NULL;
    }
    if (g_denoiser != NULL) {
        SherpaOnnxDestroyOnlineSpeechDenoiser(g_denoiser);
        g_denoiser = NULL;
    }
    g_denReady.store(0, std::memory_order_release);
    g_denAccumLen = 0;
    pthread_mutex_unlock(&g_denLock);
}
