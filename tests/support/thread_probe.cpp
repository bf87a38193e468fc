/*
 * Reads a thread's current system call through proc_thread_syscall to tell whether it is blocked
 * in a given call.
 */
#include "support/thread_probe.h"

#include <sys/syscall.h>
#include <unistd.h>

#include "support/proc_probe.h"

pid_t thread_id()
{
    return (pid_t)syscall(SYS_gettid);
}

bool thread_blocked_in(pid_t tid, long nr, unsigned long first_lo, unsigned long first_hi)
{
    long got = -1;
    unsigned long long arg = 0, second = 0;
    // got starts at -1, so a failed read can never match a call number.
    return proc_thread_syscall(getpid(), tid, &got, &arg, &second) && got == nr && arg >= first_lo &&
           arg <= first_hi;
}
