// Placeholder: replaced by the real implementation.
#include "bridge/denoise.h"

pthread_mutex_t g_denLock = PTHREAD_MUTEX_INITIALIZER;
const SherpaOnnxOnlineSpeechDenoiser *g_denoiser;
const SherpaOnnxLinearResampler *g_denResampler;
float g_denAccum[DENOISE_ACCUM_MAX];
size_t g_denAccumLen;
int32_t g_denFrameShift;
int32_t g_denOutRate;
float g_denGain = 2.0f;
std::atomic<int> g_denReady{0};

void denoise_setup(void)
{
}

void denoise_feed(const int16_t *frame)
{
}

void denoise_emit(const float *samples, int32_t count, int flush)
{
}

void denoise_reset(void)
{
}

void denoise_flush(void)
{
}

void denoise_teardown(void)
{
}

int denoise_parse_gain(const char *text, float *out)
{
    return (int)-1;
}

int denoise_is_gtcrn(const char *path)
{
    return (int)-1;
}

int16_t denoise_soft_clip(float x, float gain)
{
    return (int16_t)-1;
}
