// Lets a test program stand in for an external program (a routing helper, a
// browser launcher) and record exactly how it was started: its whole argv
// (argument 0 included, which a script cannot see), where descriptors 0, 1
// and 2 lead, what it could read on its standard input, and whether a probe
// descriptor survived the exec.
//
// Linking this file in arms a check that runs before main: when the process
// was started with BRIDGE_TEST_RECORD=<file> in its environment, it appends
// one record to <file> and ends at once with _exit(BRIDGE_TEST_RECORD_EXIT)
// (default 0), without running any test.
#pragma once
#include <string>
#include <vector>

// Creates dir/name as a symbolic link to this test program and returns its
// path ("" on failure). Run it with the environment variables above set.
std::string exec_recorder_link(const std::string &dir, const std::string &name);

// The descriptor whose survival the record reports as "probe=open|closed".
const int EXEC_RECORDER_PROBE_FD = 200;

// One run, as recorded: argv, readlink of /proc/self/fd/0..2, the stdin text
// (at most 4 KiB) and whether EXEC_RECORDER_PROBE_FD was open.
struct exec_record {
    std::vector<std::string> argv;
    std::string fd[3];
    std::string stdin_text;
    bool probe_open = false;
};
// Every record in file, in order (empty when the file does not exist).
std::vector<exec_record> exec_recorder_read(const std::string &file);
