// The part of sherpa-onnx's flat C interface (version 1.13.4) that the bridge
// uses. The library ships no header; these declarations follow its ABI.
#pragma once
#include <stdint.h>

extern "C" {

struct SherpaOnnxModelPath {
    const char *model;
};

// The library reads this struct by offset, so the fields must keep exactly this order and these
// types; inserting or reordering one would shift provider, dpdfnet and the rest.
struct SherpaOnnxOnlineSpeechDenoiserModelConfig {
    SherpaOnnxModelPath gtcrn;
    int32_t num_threads;
    int32_t debug;
    const char *provider;
    SherpaOnnxModelPath dpdfnet;
};

struct SherpaOnnxOnlineSpeechDenoiserConfig {
    SherpaOnnxOnlineSpeechDenoiserModelConfig model;
};

// A block of n float samples at sample_rate; SherpaOnnxDestroyDenoisedAudio is the only function
// here that takes this type, so it is the way to release one.
struct SherpaOnnxDenoisedAudio {
    const float *samples;
    int32_t n;
    int32_t sample_rate;
};

// SherpaOnnxLinearResamplerResampleFree is the only function here that takes this type, so it is
// the way to release one.
struct SherpaOnnxResampleOut {
    const float *samples;
    int32_t n;
};

// Opaque: declared but never defined, so callers can hold only pointers and cannot allocate or
// inspect either type.
struct SherpaOnnxOnlineSpeechDenoiser;
struct SherpaOnnxLinearResampler;

// The creators return const pointers, and every other function here takes them const, so no cast
// is needed anywhere.
const SherpaOnnxOnlineSpeechDenoiser *SherpaOnnxCreateOnlineSpeechDenoiser(
    const SherpaOnnxOnlineSpeechDenoiserConfig *config);
void SherpaOnnxDestroyOnlineSpeechDenoiser(const SherpaOnnxOnlineSpeechDenoiser *p);
int32_t SherpaOnnxOnlineSpeechDenoiserGetSampleRate(const SherpaOnnxOnlineSpeechDenoiser *p);
int32_t SherpaOnnxOnlineSpeechDenoiserGetFrameShiftInSamples(const SherpaOnnxOnlineSpeechDenoiser *p);
const SherpaOnnxDenoisedAudio *SherpaOnnxOnlineSpeechDenoiserRun(
    const SherpaOnnxOnlineSpeechDenoiser *p, const float *samples, int32_t n, int32_t sample_rate);
const SherpaOnnxDenoisedAudio *SherpaOnnxOnlineSpeechDenoiserFlush(const SherpaOnnxOnlineSpeechDenoiser *p);
void SherpaOnnxOnlineSpeechDenoiserReset(const SherpaOnnxOnlineSpeechDenoiser *p);
void SherpaOnnxDestroyDenoisedAudio(const SherpaOnnxDenoisedAudio *p);

const SherpaOnnxLinearResampler *SherpaOnnxCreateLinearResampler(
    int32_t samp_rate_in_hz, int32_t samp_rate_out_hz, float filter_cutoff_hz, int32_t num_zeros);
void SherpaOnnxDestroyLinearResampler(const SherpaOnnxLinearResampler *p);
void SherpaOnnxLinearResamplerReset(const SherpaOnnxLinearResampler *p);
const SherpaOnnxResampleOut *SherpaOnnxLinearResamplerResample(
    const SherpaOnnxLinearResampler *p, const float *input, int32_t input_dim, int32_t flush);
void SherpaOnnxLinearResamplerResampleFree(const SherpaOnnxResampleOut *p);

const char *SherpaOnnxGetVersionStr(void);

}  // extern "C"
