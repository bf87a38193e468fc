// A child process with its standard error (and output) collected line by
// line, for driving the real bridge and sound tools from tests.
#pragma once
#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct child_process {
    pid_t pid = -1;
    int out_fd = -1;
    std::thread reader;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> lines;   // every line printed so far
    bool eof = false;
    int status = -1;                  // exit status, or 128+signal, once reaped
};

// Starts argv with the current environment plus env ("K=V"; "K=" sets empty,
// "-K" removes K), in cwd when non-empty. stdin is /dev/null, stdout and
// stderr both go to the collected lines. The child gets SIGKILL if the test
// process dies. Returns false when it could not start.
bool child_start(child_process *c, const std::vector<std::string> &argv,
                 const std::vector<std::string> &env = {}, const std::string &cwd = "");
// Waits until a line containing needle appears (counting from line index
// from). Returns its index, or -1 after timeout_ms or at end of output.
int child_wait_line(child_process *c, const std::string &needle, int timeout_ms, size_t from = 0);
// Copy of the lines so far / number of lines containing needle / index of
// the first line containing needle (-1: none yet).
std::vector<std::string> child_lines(child_process *c);
int child_count_lines(child_process *c, const std::string &needle);
int child_line_of(child_process *c, const std::string &needle);
// The lines from index from on, joined (all of them by default).
std::string child_output(child_process *c, size_t from = 0);
void child_signal(child_process *c, int sig);
// Waits for exit; returns the status, or -1 on time-out (child left running).
int child_wait_exit(child_process *c, int timeout_ms);
// Kills (SIGKILL) if still running, reaps, joins the reader. Idempotent.
void child_stop(child_process *c);

// The bridge's ready line, whole, as it stands in its output.
extern const char k_ready_line[];

// The bridge binary under test (or another build of it, binary), started
// with env on top of a clean base (no PORT/WEBUI_*/device variables from the
// caller's environment).
bool bridge_start(child_process *c, const std::vector<std::string> &env, const std::string &cwd = "",
                  const std::string &binary = BRIDGE_BINARY);
