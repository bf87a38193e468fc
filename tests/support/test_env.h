// Shared helpers for the tests: paths, free ports, child processes.
#pragma once
#include <functional>
#include <string>
#include <vector>

// The folder of the tests' data files: tests/data in the source tree, or
// BRIDGE_TEST_DATA_DIR, a folder of the same layout (noisy_speech_16k.wav,
// reference_denoised_16k.wav, gtcrn_simple_no_metadata.onnx).
std::string test_data_dir();
// A file in test_data_dir(); callers report a missing one (file_exists).
std::string test_data_file(const std::string &name);
// The real model: BRIDGE_TEST_MODEL, else the project's own
// models/gtcrn_simple.onnx.
std::string test_model_path();
bool file_exists(const std::string &path);
// A fresh directory under $TMPDIR; removed by remove_tree().
std::string make_temp_dir(const char *tag);
void remove_tree(const std::string &path);
void write_file(const std::string &path, const std::string &content, int mode = 0644);
std::string read_file(const std::string &path);
// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();
// Runs argv (argv[0] searched on PATH) with extra environment "K=V" entries;
// returns the exit status (or 128+signal), output collected into *out.
int run_command(const std::vector<std::string> &argv, std::string *out = nullptr,
                const std::vector<std::string> &env = {});
// Text of logs and command output: index of the first line containing
// needle (-1: none), the number of lines containing it, how often needle
// occurs in text (overlaps counted), and lines joined back with a newline
// after each.
int line_index(const std::vector<std::string> &lines, const std::string &needle);
int lines_containing(const std::vector<std::string> &lines, const std::string &needle);
int count_of(const std::string &text, const std::string &needle);
std::string joined(const std::vector<std::string> &lines);
// Milliseconds on a monotonic clock.
long long now_ms();
// Polls cond every 5 ms until it holds (true) or timeout_ms pass (false).
bool wait_until(const std::function<bool()> &cond, int timeout_ms = 5000);
