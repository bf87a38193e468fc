/*
 * Helps tests compare recorded audio with what was expected. It reads and writes 16-bit PCM WAV
 * files and turns interleaved int16 samples into float channels. best_lag finds the delay of b
 * against a by FFT cross-correlation. norm_corr and rms then score the alignment and loudness at
 * that delay. match_windows applies all three to successive fixed-size windows of a wanted signal
 * against an output.
 */
#include "support/signal_match.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <complex>

static uint32_t le32(const unsigned char *p)
{
    // Assembles a little-endian 32-bit value.
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static uint16_t le16(const unsigned char *p)
{
    return (uint16_t)(p[0] | p[1] << 8);
}

bool wav_read_s16(const std::string &path, std::vector<int16_t> *samples, int *channels, int *rate)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    std::vector<unsigned char> all;
    unsigned char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        all.insert(all.end(), buf, buf + n);
    fclose(f);
    // Checks the 12-byte RIFF/WAVE header before walking the chunks.
    if (all.size() < 12 || memcmp(all.data(), "RIFF", 4) != 0 || memcmp(all.data() + 8, "WAVE", 4) != 0)
        return false;
    int ch = 0, sr = 0, bits = 0, fmt = 0;
    size_t pos = 12;
    // Each chunk starts with an 8-byte header holding a four-character id and a 32-bit body size.
    while (pos + 8 <= all.size()) {
        const unsigned char *h = all.data() + pos;
        uint32_t size = le32(h + 4);
        size_t body = pos + 8;
        // The fmt body holds the format tag, channel count and rate, with bits per sample at
        // offset 14.
        if (memcmp(h, "fmt ", 4) == 0 && body + 16 <= all.size()) {
            fmt = le16(all.data() + body);
            ch = le16(all.data() + body + 2);
            sr = (int)le32(all.data() + body + 4);
            bits = le16(all.data() + body + 14);
        } else if (memcmp(h, "data", 4) == 0) {
            // Only PCM (tag 1) at 16 bits is accepted. A data chunk seen before any fmt chunk
            // finds fmt still 0 and fails.
            if (fmt != 1 || bits != 16 || ch <= 0)
                return false;
            size_t avail = all.size() - body;
            // A size of 0 or 0xffffffff, or one beyond the file, means the samples are taken to
            // the end of the file.
            size_t len = (size == 0 || size == 0xffffffffu || size > avail) ? avail : size;
            samples->resize(len / 2);
            for (size_t i = 0; i < len / 2; i++)
                (*samples)[i] = (int16_t)le16(all.data() + body + 2 * i);
            if (channels)
                *channels = ch;
            if (rate)
                *rate = sr;
            return true;
        }
        // Chunk bodies are padded to even length, so a size of 5 puts the next chunk at body + 6.
        pos = body + size + (size & 1);
    }
    return false;
}

static void put32(std::string *s, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        s->push_back((char)(v >> (8 * i)));
}

static void put16(std::string *s, uint16_t v)
{
    s->push_back((char)v);
    s->push_back((char)(v >> 8));
}

bool wav_write_s16(const std::string &path, const std::vector<int16_t> &samples, int channels, int rate)
{
    std::string h = "RIFF";
    // The RIFF size is 36 + data: 4 bytes for "WAVE", 8 + 16 for the fmt chunk and 8 for the data
    // header.
    uint32_t data = (uint32_t)(samples.size() * 2);
    put32(&h, 36 + data);
    h += "WAVEfmt ";
    put32(&h, 16);
    put16(&h, 1);
    put16(&h, (uint16_t)channels);
    put32(&h, (uint32_t)rate);
    // Byte rate, for example 48000 × 2 channels × 2 bytes = 192000, followed by block align, 4 for
    // stereo.
    put32(&h, (uint32_t)(rate * channels * 2));
    put16(&h, (uint16_t)(channels * 2));
    put16(&h, 16);
    h += "data";
    put32(&h, data);
    for (int16_t s : samples)
        put16(&h, (uint16_t)s);
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = fwrite(h.data(), 1, h.size(), f) == h.size();
    // fclose is checked too, because buffered write errors may only show up there.
    return fclose(f) == 0 && ok;
}

std::vector<float> channel_of(const std::vector<int16_t> &interleaved, int channels, int first)
{
    std::vector<float> out;
    // channels must be positive. Samples are scaled by 1/32768, so -32768 becomes -1.0.
    out.reserve(interleaved.size() / channels + 1);
    // For stereo with first = 1, this takes samples 1, 3, 5 and so on, the second channel.
    for (size_t i = first; i < interleaved.size(); i += channels)
        out.push_back(interleaved[i] / 32768.0f);
    return out;
}

std::vector<float> to_float(const std::vector<int16_t> &samples)
{
    return channel_of(samples, 1, 0);
}

typedef std::complex<double> cpx;

// Iterative radix-2 FFT in place. n must be a power of two, and the first loop puts the elements
// in bit-reversed index order. The inverse is not scaled by 1/n, which does not change where a
// maximum lies.
static void fft(std::vector<cpx> &a, bool inverse)
{
    size_t n = a.size();
    for (size_t i = 1, j = 0; i < n; i++) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        // The sign of the twiddle angle is what distinguishes the inverse from the forward
        // transform.
        double ang = 2 * M_PI / (double)len * (inverse ? 1 : -1);
        cpx wl(cos(ang), sin(ang));
        for (size_t i = 0; i < n; i += len) {
            cpx w(1);
            for (size_t k = 0; k < len / 2; k++) {
                cpx u = a[i + k], v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
                w *= wl;
            }
        }
    }
}

long best_lag(const std::vector<float> &a, const std::vector<float> &b, long min_lag, long max_lag)
{
    // n is a power of two at least a.size() + b.size(), so the circular correlation does not wrap
    // for these lags. For example, sizes 480 and 960 give 2048.
    size_t n = 1;
    while (n < a.size() + b.size())
        n <<= 1;
    std::vector<cpx> fa(n), fb(n);
    for (size_t i = 0; i < a.size(); i++)
        fa[i] = a[i];
    for (size_t i = 0; i < b.size(); i++)
        fb[i] = b[i];
    fft(fa, false);
    fft(fb, false);
    for (size_t i = 0; i < n; i++)
        fa[i] = std::conj(fa[i]) * fb[i];
    fft(fa, true);
    // fa[k] now holds sum_i a[i] * b[i + k] (k taken modulo n).
    long best = min_lag;
    double best_v = -1e300;
    for (long k = min_lag; k <= max_lag; k++) {
        // Negative lags wrap to the end of the buffer: k = -3 reads index n - 3.
        double v = fa[(size_t)((k % (long)n + (long)n) % (long)n)].real();
        // The strict comparison keeps the smallest lag among equal peaks.
        if (v > best_v) {
            best_v = v;
            best = k;
        }
    }
    return best;
}

double norm_corr(const std::vector<float> &a, const std::vector<float> &b, long lag, long from, long count)
{
    // A negative count means up to the end of a.
    long end = count < 0 ? (long)a.size() : from + count;
    if (end > (long)a.size())
        end = (long)a.size();
    // Clamps end so that b[i + lag] stays inside b.
    if (end > (long)b.size() - lag)
        end = (long)b.size() - lag;
    // Clamps from so that i + lag never goes below 0.
    if (from < -lag)
        from = -lag;
    double ab = 0, aa = 0, bb = 0;
    for (long i = from; i < end; i++) {
        double x = a[i], y = b[i + lag];
        ab += x * y;
        aa += x * x;
        bb += y * y;
    }
    // Silence in either range gives 0 instead of a division by zero. Other results lie in [-1, 1].
    if (aa <= 0 || bb <= 0)
        return 0;
    return ab / sqrt(aa * bb);
}

double rms(const std::vector<float> &x, long from, long count)
{
    long end = count < 0 ? (long)x.size() : from + count;
    if (end > (long)x.size())
        end = (long)x.size();
    double s = 0;
    long n = 0;
    for (long i = from; i < end; i++, n++)
        s += (double)x[i] * x[i];
    // An empty range gives 0.
    return n > 0 ? sqrt(s / n) : 0;
}

std::vector<window_match> match_windows(const std::vector<float> &want, const std::vector<float> &out, long window,
                                        long max_lag)
{
    std::vector<window_match> result;
    for (long s = 0; s + window <= (long)want.size(); s += window) {
        // The lag search stops at max_lag and where out still holds a full window. hi < s means
        // out is too short for this window, which ends the scan.
        long hi = std::min((long)out.size() - window, s + max_lag);
        if (hi < s)
            break;
        std::vector<float> w(want.begin() + s, want.begin() + s + window);
        // o begins at s, so each lag is measured from the window's own position in out.
        std::vector<float> o(out.begin() + s, out.begin() + hi + window);
        window_match m;
        m.start = s;
        long lag = best_lag(w, o, 0, hi - s);
        m.lag = lag;
        m.corr = norm_corr(w, o, lag);
        m.want_rms = rms(w);
        // The output's RMS over the matched span divided by the wanted RMS: 1.0 means equal level
        // and 0.5 means about 6 dB quieter.
        m.level = m.want_rms > 0 ? rms(o, lag, window) / m.want_rms : 0;
        result.push_back(m);
    }
    return result;
}
