// Sound files and signal comparison for the end-to-end sound tests and the
// audio benchmark: 16-bit PCM WAV reading and writing, and alignment of two
// recordings by cross-correlation.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

// Reads a 16-bit PCM WAV file. Interleaved samples into *samples, channel
// count and rate into *channels / *rate (either may be null). A data chunk
// whose size field is unset or too large (a recorder that was stopped) is
// read to the end of the file. False when the file is not 16-bit PCM WAV.
bool wav_read_s16(const std::string &path, std::vector<int16_t> *samples, int *channels, int *rate);
// Writes mono or interleaved 16-bit PCM. False on an I/O error.
bool wav_write_s16(const std::string &path, const std::vector<int16_t> &samples, int channels, int rate);

// Every channel-th sample from first: one channel of an interleaved buffer,
// as float in [-1, 1).
std::vector<float> channel_of(const std::vector<int16_t> &interleaved, int channels, int first);
std::vector<float> to_float(const std::vector<int16_t> &samples);

// The lag k in [min_lag, max_lag] that maximises sum_i a[i] * b[i + k]
// (b delayed against a by k samples), computed with an FFT. The plain,
// unnormalised correlation: use it to align, then judge with norm_corr.
long best_lag(const std::vector<float> &a, const std::vector<float> &b, long min_lag, long max_lag);

// Normalised correlation (cosine similarity) of a[i] and b[i + lag] for i in
// [from, from + count), cut to where both exist. 0 when either is silent.
double norm_corr(const std::vector<float> &a, const std::vector<float> &b, long lag, long from = 0,
                 long count = -1);
// Root mean square of x[from, from + count), cut to x's end.
double rms(const std::vector<float> &x, long from = 0, long count = -1);

// want aligned with out window by window: for each window of want (window
// samples from every multiple of window; a last partial window is left
// out), the lag in [0, max_lag] at which out matches it best, the normalised
// correlation there, the level of out against want (rms ratio) and want's
// own rms (windows of near silence say nothing about a match). The lag may
// change from window to window: a path that inserts silence (an underrun)
// or loses samples moves it.
struct window_match {
    long start;
    long lag;
    double corr;
    double level;
    double want_rms;
};
std::vector<window_match> match_windows(const std::vector<float> &want, const std::vector<float> &out, long window,
                                        long max_lag);
