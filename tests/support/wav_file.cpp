/*
 * Walks a RIFF/WAVE file chunk by chunk with little-endian field readers. It checks fmt for mono
 * 16-bit PCM and copies the first data chunk found after fmt. Any failure leaves a message in
 * *error.
 */
#include "support/wav_file.h"

#include <string.h>

#include "support/test_env.h"

static uint32_t le32(const std::string &b, size_t at)
{
    // Each byte goes through uint8_t so values from 0x80 up do not sign-extend. Example: 0x10 0x27
    // 0 0 gives 10000.
    return (uint32_t)(uint8_t)b[at] | (uint32_t)(uint8_t)b[at + 1] << 8 |
           (uint32_t)(uint8_t)b[at + 2] << 16 | (uint32_t)(uint8_t)b[at + 3] << 24;
}

static uint16_t le16(const std::string &b, size_t at)
{
    return (uint16_t)((uint8_t)b[at] | (uint8_t)b[at + 1] << 8);
}

bool wav_read_s16_mono(const std::string &path, std::vector<int16_t> *samples, int *sample_rate,
                       std::string *error)
{
    std::string err;
    std::string b = file_exists(path) ? read_file(path) : "";
    bool have_fmt = false;
    // file_exists only picks the message; a missing file reads as "" and fails the size test.
    if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) {
        err = file_exists(path) ? "not a RIFF/WAVE file: " + path : "missing file: " + path;
    } else {
        size_t at = 12;
        while (at + 8 <= b.size()) {
            std::string id = b.substr(at, 4);
            size_t len = le32(b, at + 4);
            size_t body = at + 8;
            // A size field past the end, as from a stopped recorder, is cut to the bytes present.
            if (body + len > b.size())
                len = b.size() - body;
            if (id == "fmt " && len >= 16) {
                // WAV fmt fields: audio format at 0 (1 is PCM), channels at 2, sample rate at 4,
                // bits per sample at 14.
                if (le16(b, body) != 1 || le16(b, body + 2) != 1 || le16(b, body + 14) != 16) {
                    err = "not mono 16-bit PCM: " + path;
                    break;
                }
                *sample_rate = (int)le32(b, body + 4);
                have_fmt = true;
            } else if (id == "data" && have_fmt) {
                // An odd byte count drops its last byte: 7 bytes give 3 samples.
                samples->resize(len / 2);
                memcpy(samples->data(), b.data() + body, samples->size() * 2);
                return true;
            }
            // Chunks are padded to even length: a 5-byte body puts the next header 6 bytes on.
            at = body + len + (len & 1);
        }
        if (err.empty())
            err = "no fmt/data chunk: " + path;
    }
    if (error)
        *error = err;
    return false;
}
