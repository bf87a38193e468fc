// Speech denoiser stage: accumulate 16 kHz frames, run the model once per
// frame shift, resample to 16 kHz, apply gain with a tanh soft clip, push.
#pragma once
#include <atomic>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include "bridge/sherpa_onnx_c.h"

#define DENOISE_ACCUM_MAX 65536

// After set-up, every use of the handles and the accumulator holds g_denLock
// (order: g_controlLock, g_denLock, g_playbackLock).
extern pthread_mutex_t g_denLock;
extern const SherpaOnnxOnlineSpeechDenoiser *g_denoiser;
extern const SherpaOnnxLinearResampler *g_denResampler;
extern float g_denAccum[DENOISE_ACCUM_MAX];
extern size_t g_denAccumLen;
extern int32_t g_denFrameShift;
extern int32_t g_denOutRate;
extern float g_denGain;
// Release-stored last by denoise_setup; read with acquire.
extern std::atomic<int> g_denReady;

// Loads the model (MODEL_PATH, else <webui dir>/dpdfnet2.onnx) and reads
// DENOISE_GAIN. Never fails the process. Main thread, once.
void denoise_setup(void);
// One 320-sample frame while g_denReady. Broadcast thread; takes g_denLock.
void denoise_feed(const int16_t *frame);
// Resample (if needed), gain, soft clip, push. Caller holds g_denLock.
void denoise_emit(const float *samples, int32_t count, int flush);
// Start: empty accumulator, reset denoiser and resampler. Takes g_denLock.
void denoise_reset(void);
// Stop: push the denoiser's remaining output, drop held input. Takes g_denLock.
void denoise_flush(void);
// Exit: destroy the handles. Main thread, after the users have ended.
void denoise_teardown(void);

// Pure helpers, exposed for tests.
// DENOISE_GAIN text -> gain; 0 and *out set, or -1 (invalid: keep default).
int denoise_parse_gain(const char *text, float *out);
// Non-zero when the base name of path contains "gtcrn" in any letter case.
int denoise_is_gtcrn(const char *path);
// tanh(gain*x)*32767 rounded half away from zero, limited to int16.
int16_t denoise_soft_clip(float x, float gain);
