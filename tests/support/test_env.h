// Shared helpers for the tests: paths, free ports, child processes.
#pragma once
#include <functional>
#include <string>
#include <vector>

// ../shared beside the project, or BRIDGE_SHARED_DIR: the speech files and
// the broken models.
std::string shared_dir();
// A file under shared_dir(); the test is skipped-with-failure message when
// missing is reported by the caller via file_exists().
std::string shared_file(const std::string &relative);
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
