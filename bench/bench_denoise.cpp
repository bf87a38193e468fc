// Cost of the speech denoiser inside the bridge path (denoise_feed per 20 ms
// frame: conversion, model runs, gain and soft clip, push into the playback
// ring) next to the bare library on the same model and input (one
// SherpaOnnxOnlineSpeechDenoiserRun per 256-sample hop). Prints figures,
// asserts nothing.
//
//   bench_denoise [model.onnx]     (else BRIDGE_TEST_MODEL, else models/gtcrn_simple.onnx)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bridge/audio_path.h"
#include "bridge/denoise.h"
#include "support/stderr_capture.h"
#include "support/test_env.h"
#include "support/wav_file.h"

static double now_s()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

struct stats {
    double median, p99, max, total;
};

static stats summarise(std::vector<double> v)
{
    stats s{};
    if (v.empty())
        return s;
    for (double x : v)
        s.total += x;
    std::sort(v.begin(), v.end());
    s.median = v[v.size() / 2];
    s.p99 = v[std::min(v.size() - 1, (size_t)(v.size() * 0.99))];
    s.max = v.back();
    return s;
}

static void drain_playback()
{
    int16_t sink[4096];
    for (;;) {
        pthread_mutex_lock(&g_playbackLock);
        ma_uint32 n = ma_pcm_rb_available_read(&g_playbackRb);
        pthread_mutex_unlock(&g_playbackLock);
        if (n == 0)
            return;
        playback_callback(nullptr, sink, nullptr, n < 4096 ? n : 4096);
    }
}

int main(int argc, char **argv)
{
    std::string model = argc > 1 ? argv[1] : test_model_path();
    std::string wav = test_data_file("noisy_speech_16k.wav");
    if (!file_exists(model)) {
        fprintf(stderr, "bench_denoise: model missing: %s (argument or BRIDGE_TEST_MODEL)\n",
                model.c_str());
        return 1;
    }
    std::vector<int16_t> speech;
    int rate = 0;
    std::string err;
    if (!wav_read_s16_mono(wav, &speech, &rate, &err) || rate != 16000) {
        fprintf(stderr, "bench_denoise: %s\n", err.empty() ? "input is not 16 kHz" : err.c_str());
        return 1;
    }

    // The recording looped to at least 30 s, cut to whole frames.
    const double min_seconds = 30.0;
    std::vector<int16_t> input;
    while (input.size() < (size_t)(min_seconds * 16000))
        input.insert(input.end(), speech.begin(), speech.end());
    const size_t frames = input.size() / BRIDGE_FRAME_SAMPLES;
    const double audio_s = frames * BRIDGE_FRAME_SAMPLES / 16000.0;

    printf("model: %s\n", model.c_str());
    printf("input: %s looped, %zu frames of 20 ms = %.1f s\n", wav.c_str(), frames, audio_s);

    // Both sides in one loop, frame by frame: denoise_feed of a frame, then
    // the bare library's runs for the hops that same frame completes, so that
    // both see the same machine load. A short untimed library run first, so
    // that neither side alone pays for the first touches of code and caches.
    if (audio_ring_init(&g_playbackRb) != MA_SUCCESS) {
        fprintf(stderr, "bench_denoise: playback ring\n");
        return 1;
    }
    setenv("MODEL_PATH", model.c_str(), 1);
    unsetenv("DENOISE_GAIN");
    stderr_capture cap;
    stderr_capture_begin(&cap);
    double t0 = now_s();
    denoise_setup();
    double setup_s = now_s() - t0;
    std::string log = stderr_capture_end(&cap);
    if (!g_denReady.load()) {
        fprintf(stderr, "bench_denoise: denoiser not ready:\n%s", log.c_str());
        return 1;
    }

    SherpaOnnxOnlineSpeechDenoiserConfig cfg;
    memset(&cfg, 0, sizeof cfg);
    if (denoise_is_gtcrn(model.c_str()))
        cfg.model.gtcrn.model = model.c_str();
    else
        cfg.model.dpdfnet.model = model.c_str();
    cfg.model.num_threads = 1;
    cfg.model.provider = "cpu";
    t0 = now_s();
    const SherpaOnnxOnlineSpeechDenoiser *den = SherpaOnnxCreateOnlineSpeechDenoiser(&cfg);
    double create_s = now_s() - t0;
    if (den == nullptr) {
        fprintf(stderr, "bench_denoise: the library refused the model\n");
        return 1;
    }
    const int32_t hop = SherpaOnnxOnlineSpeechDenoiserGetFrameShiftInSamples(den);
    std::vector<float> x(hop > 0 ? hop : 1);
    auto library_run = [&](size_t at) {
        for (int32_t i = 0; i < hop; i++)
            x[i] = input[at + i] / 32768.0f;
        const SherpaOnnxDenoisedAudio *r = SherpaOnnxOnlineSpeechDenoiserRun(den, x.data(), hop, 16000);
        if (r)
            SherpaOnnxDestroyDenoisedAudio(r);
    };
    for (size_t at = 0; hop > 0 && at + hop <= 16000 && at + hop <= input.size(); at += hop)
        library_run(at);   // warm-up, untimed
    SherpaOnnxOnlineSpeechDenoiserReset(den);

    std::vector<double> per_frame, per_hop, library_per_frame;
    per_frame.reserve(frames);
    size_t next_hop = 0;
    for (size_t f = 0; f < frames; f++) {
        double a = now_s();
        denoise_feed(input.data() + f * BRIDGE_FRAME_SAMPLES);
        per_frame.push_back(now_s() - a);
        drain_playback();   // the playback device's part, not timed

        double lib = 0;
        while (hop > 0 && next_hop + hop <= (f + 1) * BRIDGE_FRAME_SAMPLES) {
            a = now_s();
            library_run(next_hop);
            double t = now_s() - a;
            per_hop.push_back(t);
            lib += t;
            next_hop += hop;
        }
        library_per_frame.push_back(lib);
    }
    SherpaOnnxDestroyOnlineSpeechDenoiser(den);
    denoise_teardown();
    ma_pcm_rb_uninit(&g_playbackRb);

    stats b = summarise(per_frame), l = summarise(per_hop), lf = summarise(library_per_frame);
    printf("\n%-36s %12s %12s %12s %10s\n", "", "median", "p99", "max", "RTF");
    printf("%-36s %9.3f ms %9.3f ms %9.3f ms %10.4f\n", "bridge: denoise_feed per 20 ms frame", b.median * 1e3,
           b.p99 * 1e3, b.max * 1e3, b.total / audio_s);
    printf("%-36s %9.3f ms %9.3f ms %9.3f ms %10.4f\n", "library: the same frame's runs", lf.median * 1e3,
           lf.p99 * 1e3, lf.max * 1e3, lf.total / audio_s);
    printf("%-36s %9.3f ms %9.3f ms %9.3f ms\n", "library: one Run per hop", l.median * 1e3, l.p99 * 1e3,
           l.max * 1e3);
    printf("\nbridge overhead over the library: %+.2f%% of the library's total time\n",
           (b.total - lf.total) / lf.total * 100.0);
    printf("frame shift %d samples; real-time budget per frame 20 ms\n", (int)hop);
    printf("set-up: denoise_setup %.3f s (model check in a child, then load); bare create %.3f s\n", setup_s,
           create_s);
    return 0;
}
