// What a running process holds, read from /proc: for the soak and fault
// tests and the benchmarks, which watch the real bridge process from outside.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

struct proc_usage {
    int fds = -1;           // entries of /proc/<pid>/fd
    int threads = -1;       // entries of /proc/<pid>/task
    long rss_kb = -1;       // VmRSS
    long hwm_kb = -1;       // VmHWM (peak resident size)
    double cpu_s = -1;      // user + system time so far, seconds
};

// A snapshot of pid; fields it could not read stay -1.
proc_usage proc_read_usage(pid_t pid);
// Every process whose parent is pid (zombies included), as "pid state comm".
std::vector<std::string> proc_children(pid_t pid);
// Readlink of every open descriptor of pid, "<fd> -> <target>", for messages.
std::vector<std::string> proc_fd_targets(pid_t pid);
// State letter of /proc/<pid>/stat ('Z' for a zombie), or 0 when the process
// is gone (reaped).
char proc_state(pid_t pid);
// Waits until pid has ended (a zombie not yet reaped counts as ended), without
// reaping it: its end can be timed even while something else (a grandchild
// holding its output pipe) keeps the rest of the clean-up waiting. False
// after timeout_ms.
bool proc_wait_ended(pid_t pid, int timeout_ms);
