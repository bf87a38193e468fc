// Reading 16-bit PCM WAV files for tests and benchmarks.
#pragma once
#include <stdint.h>
#include <string>
#include <vector>

// Reads a mono signed 16-bit PCM WAV file. Returns false (with *error set when
// non-null) when the file is missing or not in that format.
bool wav_read_s16_mono(const std::string &path, std::vector<int16_t> *samples, int *sample_rate,
                       std::string *error = nullptr);
