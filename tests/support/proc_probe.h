// What a running process holds, read from /proc: for the soak and fault
// tests and the benchmarks, which watch the real bridge process from outside.
#pragma once
#include <stddef.h>
#include <stdint.h>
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
// The process at rest: a connection thread may still be closing its socket
// when its reply arrives, so the snapshot is taken again every 100 ms until
// descriptors and threads read the same twice in a row (at most 3 s).
proc_usage proc_settled_usage(pid_t pid);
// Every process whose parent is pid (zombies included), as "pid state comm".
std::vector<std::string> proc_children(pid_t pid);
// Readlink of every open descriptor of pid, "<fd> -> <target>", for messages.
std::vector<std::string> proc_fd_targets(pid_t pid);
// What descriptor fd of pid refers to ("socket:[123]", "pipe:[45]", a path),
// "" when it is not open.
std::string proc_fd_target(pid_t pid, int fd);
// State letter of /proc/<pid>/stat ('Z' for a zombie), or 0 when the process
// is gone (reaped).
char proc_state(pid_t pid);
// Waits until pid has ended (a zombie not yet reaped counts as ended), without
// reaping it: its end can be timed even while something else (a grandchild
// holding its output pipe) keeps the rest of the clean-up waiting. False
// after timeout_ms.
bool proc_wait_ended(pid_t pid, int timeout_ms);

// Run-time address of a global variable of pid's executable, found by its
// symbol (nm on /proc/<pid>/exe) and where the executable is mapped; 0 when
// the symbol or the mapping is not found.
uintptr_t proc_symbol_address(pid_t pid, const std::string &symbol);
// The system call that thread tid of pid is blocked in, as the kernel
// reports it (/proc/<pid>/task/<tid>/syscall): its number and its first two
// arguments. False while the thread runs, waits outside a system call, or
// has ended.
bool proc_thread_syscall(pid_t pid, pid_t tid, long *nr, unsigned long long *arg1, unsigned long long *arg2);
// Threads of pid asleep in a futex wait on a word inside [addr, addr + size),
// as the kernel reports each thread's current system call
// (/proc/<pid>/task/<tid>/syscall): with addr and size those of a mutex, the
// threads queued for it. -1 when the tasks cannot be read.
int proc_futex_waiters(pid_t pid, uintptr_t addr, size_t size);
// One row of a /proc/net TCP table: addresses as the kernel prints them (hex
// of the raw network-order value; 32 bits in tcp, 128 in tcp6), ports and
// state as numbers (state 0x0A listening, 0x06 TIME_WAIT).
struct proc_tcp_socket {
    std::string local_addr, remote_addr;
    unsigned local_port = 0, remote_port = 0;
    unsigned state = 0;
    uid_t uid = 0;
    unsigned long inode = 0;   // 0: no socket of a process (yet)
};
// The rows of table ("/proc/net/tcp" or "/proc/net/tcp6"); empty when it
// cannot be read.
std::vector<proc_tcp_socket> proc_tcp_sockets(const char *table);
// True once the server end of the loopback TCP connection client_fd (the
// client's socket) has been accepted: a connection still in the listen queue
// has no socket inode in /proc/net/tcp yet.
bool proc_tcp_accepted(int client_fd);
