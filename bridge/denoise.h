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

// Starts the check of the model file in a child process (the library ends or
// aborts the whole process on some bad model files, so it is first loaded in
// a throw-away child). Call from the main thread after g_webuiDir is set and
// before any other thread is started; denoise_setup collects the result.
// Optional: without it denoise_setup runs the check itself. No result; logs
// nothing (the child's standard error is held in a pipe for denoise_setup).
void denoise_probe_start(void);
// Loads the model (MODEL_PATH, else <webui dir>/dpdfnet2.onnx, once a child
// process has loaded it successfully) and reads DENOISE_GAIN. Logs what the
// library wrote on the check's standard error, one log line per line, then
// the ready line or why it runs without denoising; never fails the process.
// Main thread, once; blocks while the model is checked (at most 60 s).
void denoise_setup(void);
// One 320-sample frame while g_denReady. Broadcast thread; takes g_denLock.
void denoise_feed(const int16_t *frame);
// Resample (if needed), gain, soft clip, push. Caller holds g_denLock.
void denoise_emit(const float *samples, int32_t count, int flush);
// Start: empty accumulator, reset denoiser and resampler. Takes g_denLock.
void denoise_reset(void);
// Stop: push the denoiser's remaining output, drop held input. Takes g_denLock.
void denoise_flush(void);
// Exit: destroy the handles (and end a model check never collected). Main
// thread, after the users have ended; takes g_denLock.
void denoise_teardown(void);

// Pure helpers, exposed for tests.
// Model path: model_path_env when non-empty (cut to size-1), else
// "<webui_dir>dpdfnet2.onnx" with "./webui/" for an empty or null webui_dir.
// 0, or -1 (out emptied) when the default path does not fit in size.
int denoise_model_path(const char *model_path_env, const char *webui_dir, char *out, size_t size);
// DENOISE_GAIN text -> gain: strtof, whole text consumed, clamped to 0..16.
// 0 and *out set, or -1 (no number, trailing text, or NaN: keep default).
int denoise_parse_gain(const char *text, float *out);
// Non-zero when the base name of path contains "gtcrn" in any letter case.
int denoise_is_gtcrn(const char *path);
// The library's configuration for the model at path: the GTCRN field when
// denoise_is_gtcrn, else the DPDFNet one; one thread, CPU. cfg points at path.
void denoise_config(const char *path, SherpaOnnxOnlineSpeechDenoiserConfig *cfg);
// tanh(gain*x)*32767 rounded half away from zero, limited to int16.
int16_t denoise_soft_clip(float x, float gain);
