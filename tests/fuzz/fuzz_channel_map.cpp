// Fuzz target: channel_map_parse, the reader of the file a routing helper's
// "up" writes, over the input as an in-memory stream.
//
// Expectations beyond "no crash, no sanitizer report":
//   - both names are NUL-terminated within their 512 bytes (at most 511
//     characters), whatever the buffers held before;
//   - for inputs without NUL bytes whose lines all fit one 1023-byte read,
//     the names equal those of a plain model of the format: lines end at LF,
//     every CR and LF at a line's end is dropped, the last "CAPTURE_DEVICE="
//     and "PLAYBACK_DEVICE=" line of each kind wins (even when empty), and a
//     value keeps its first 511 characters. (Longer lines are read in pieces
//     and NUL bytes end C strings early; there the model's answer would
//     depend on reading details the format leaves open, so only the first
//     expectation is checked.)
#include <vector>

#include "bridge/channel_map.h"
#include "fuzz_support.h"

namespace fuzz_channel_map {

// Several times the 1023-byte read, so long lines split into pieces.
static const size_t k_input_max = 16384;
static const size_t k_line_read_max = 1023;

struct model_names {
    std::string capture;
    std::string playback;
};

// Whether every line, its LF included, fits one read of the parser and no
// NUL byte is present: then the model below is the format's only reading.
static bool model_applies(const uint8_t *data, size_t size)
{
    size_t line_len = 0;
    for (size_t i = 0; i < size; i++) {
        if (data[i] == '\0')
            return false;
        line_len++;
        if (line_len > k_line_read_max)
            return false;
        if (data[i] == '\n')
            line_len = 0;
    }
    return true;
}

static model_names model(const uint8_t *data, size_t size)
{
    static const char k_capture[] = "CAPTURE_DEVICE=";
    static const char k_playback[] = "PLAYBACK_DEVICE=";
    model_names m;
    size_t start = 0;
    while (start < size) {
        size_t end = start;
        while (end < size && data[end] != '\n')
            end++;
        std::string line((const char *)data + start, end - start);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
            line.pop_back();
        if (line.compare(0, sizeof k_capture - 1, k_capture) == 0)
            m.capture = line.substr(sizeof k_capture - 1, CHANNEL_MAP_NAME_MAX - 1);
        else if (line.compare(0, sizeof k_playback - 1, k_playback) == 0)
            m.playback = line.substr(sizeof k_playback - 1, CHANNEL_MAP_NAME_MAX - 1);
        start = end + 1;
    }
    return m;
}

static int one_input(const uint8_t *data, size_t size)
{
    if (size > k_input_max)
        size = k_input_max;
    // A heap copy of exactly the input, so that the stream's buffer ends where
    // the input does; one spare byte keeps fmemopen's pointer valid at size 0.
    std::vector<char> buf(data, data + size);
    buf.push_back('\0');
    FILE *f = fmemopen(buf.data(), size, "rb");
    if (f == NULL) {
        fuzz_support::fail("fmemopen: %s", strerror(errno));
        return 0;
    }
    // Exactly 512 bytes each, filled with non-NUL bytes: a name that is not
    // terminated inside its buffer reads past the allocation.
    char *capture = (char *)malloc(CHANNEL_MAP_NAME_MAX);
    char *playback = (char *)malloc(CHANNEL_MAP_NAME_MAX);
    memset(capture, 'C', CHANNEL_MAP_NAME_MAX);
    memset(playback, 'P', CHANNEL_MAP_NAME_MAX);

    channel_map_parse(f, capture, playback);
    fclose(f);

    bool terminated = true;
    if (memchr(capture, '\0', CHANNEL_MAP_NAME_MAX) == NULL) {
        fuzz_support::fail("capture name not NUL-terminated within %d bytes", CHANNEL_MAP_NAME_MAX);
        terminated = false;
    }
    if (memchr(playback, '\0', CHANNEL_MAP_NAME_MAX) == NULL) {
        fuzz_support::fail("playback name not NUL-terminated within %d bytes", CHANNEL_MAP_NAME_MAX);
        terminated = false;
    }
    if (terminated && model_applies(data, size)) {
        model_names want = model(data, size);
        if (want.capture != capture)
            fuzz_support::fail("capture name \"%s\", want \"%s\"",
                               fuzz_support::escaped(capture, strlen(capture)).c_str(),
                               fuzz_support::escaped(want.capture.data(), want.capture.size()).c_str());
        if (want.playback != playback)
            fuzz_support::fail("playback name \"%s\", want \"%s\"",
                               fuzz_support::escaped(playback, strlen(playback)).c_str(),
                               fuzz_support::escaped(want.playback.data(), want.playback.size()).c_str());
    }
    free(capture);
    free(playback);
    return 0;
}

}  // namespace fuzz_channel_map

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz_channel_map::one_input(data, size);
}
