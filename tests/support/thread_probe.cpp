#include "support/thread_probe.h"

#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

pid_t thread_id()
{
    return (pid_t)syscall(SYS_gettid);
}

bool thread_blocked_in(pid_t tid, long nr, unsigned long first_lo, unsigned long first_hi)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/syscall", (int)tid);
    FILE *f = fopen(path, "r");
    if (f == NULL)
        return false;
    // "<nr> <arg1> ... <arg6> <sp> <pc>" while the thread is blocked in a
    // system call, "-1 <sp> <pc>" while it is blocked outside one, "running"
    // while it runs.
    long got = 0;
    unsigned long arg = 0;
    int n = fscanf(f, "%ld 0x%lx", &got, &arg);
    fclose(f);
    return n == 2 && got == nr && arg >= first_lo && arg <= first_hi;
}
