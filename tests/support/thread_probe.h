// What a thread of this process is doing in the kernel, read from
// /proc/self/task/<tid>/syscall: for tests that must know a thread is
// really blocked in a given call (waiting for a lock, for a socket) before
// they act on it. Needs nothing from the thread itself beyond its id.
#pragma once
#include <sys/types.h>

// The calling thread's kernel id.
pid_t thread_id();

// True when thread tid of this process is blocked in system call nr (a
// SYS_... number from <sys/syscall.h>) and that call's first argument is in
// [first_lo, first_hi]. False when the thread runs, waits in another call,
// has ended, or the file cannot be read.
bool thread_blocked_in(pid_t tid, long nr, unsigned long first_lo, unsigned long first_hi);
