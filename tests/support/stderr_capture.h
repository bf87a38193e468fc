// Captures what this process writes to standard error (the bridge's log),
// for in-process tests: fd 2 is pointed at a temporary file until the end.
#pragma once
#include <string>
#include <vector>

struct stderr_capture {
    int saved_fd = -1;
    std::string path;
};

// Starts capturing; returns false when it could not.
bool stderr_capture_begin(stderr_capture *c);
// What was written since begin, so far (capturing goes on).
std::string stderr_capture_text(stderr_capture *c);
// The captured lines, without their newlines.
std::vector<std::string> stderr_capture_lines(stderr_capture *c);
// The captured lines of the bridge itself, without the audio library's
// passed-through "[bridge] [ma ...]" lines.
std::vector<std::string> stderr_capture_own_lines(stderr_capture *c);
// Restores standard error and returns everything captured.
std::string stderr_capture_end(stderr_capture *c);
