// The routing helper: one external program at a time, run with "up" or
// "down" and the sink name, and collected by non-blocking polls.
//
// Threads: the control-request thread running a Start or a Stop (it holds
// g_controlLock, so g_controlLock comes before g_pulseRouteLock), and the
// main thread at shutdown, which polls route_reap after control is disabled.
//
// Locks: g_pulseRouteLock guards g_routePid and g_routePending and nothing
// else. route_invoke holds it from the test of g_routePid through the fork to
// the recording of the child, so no reader ever sees a created helper
// unrecorded. waitpid and every log line run with the lock released.
//
// Deliberately not done: no SIGCHLD handler and no waitpid(-1). Every wait
// here names the helper's own pid, so the browser launcher's children (and
// anything a test forks) are never collected by mistake, and the helper's
// status is never taken by anyone else.
#include "bridge/route.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "bridge/child_exec.h"
#include "bridge/log.h"

pthread_mutex_t g_pulseRouteLock = PTHREAD_MUTEX_INITIALIZER;
int g_routePid;
int g_routePending;

const char *route_helper(void)
{
    const char *helper = getenv("BRIDGE_ROUTE_HELPER");
    return (helper && helper[0]) ? helper : nullptr;
}

const char *route_sink_name(void)
{
    // Present-but-empty is a real choice: the helper then gets an empty
    // second argument, so only absence takes the default.
    const char *sink = getenv("BRIDGE_SINK_NAME");
    return sink ? sink : "bridge_sink";
}

// Runs in the forked child of a multithreaded process: only async-signal-safe
// calls, no lock (the parent's g_pulseRouteLock is held in this copy), no log.
static void exec_helper(const char *helper, const char *verb, const char *arg)
{
    int fd = open("/dev/null", O_RDONLY);
    if (fd >= 0) {
        dup2(fd, 0);
        if (fd > 2)
            close(fd);
    }
    child_prepare_exec();
    execlp(helper, helper, verb, arg, (char *)nullptr);
    _exit(127);
}

int route_invoke(const char *helper, const char *verb, const char *arg)
{
    if (arg == nullptr)
        arg = "";
    // For the log lines only: "up bridge_sink", or "up" when the sink is empty.
    char label[1024];
    if (arg[0])
        snprintf(label, sizeof label, "%s %s", verb, arg);
    else
        snprintf(label, sizeof label, "%s", verb);

    if (helper == nullptr || helper[0] == '\0') {
        log_msg("warning: could not run routing helper %s", label);
        return -1;
    }

    // A helper that outlived an earlier wait may have ended since: collect it
    // first, so that one slow helper does not refuse every later Start and
    // Stop. Only one that still runs makes this invocation wait its turn.
    pthread_mutex_lock(&g_pulseRouteLock);
    int pending = g_routePid != 0;
    pthread_mutex_unlock(&g_pulseRouteLock);
    if (pending)
        route_reap();

    pthread_mutex_lock(&g_pulseRouteLock);
    if (g_routePid != 0) {
        pthread_mutex_unlock(&g_pulseRouteLock);
        log_msg("warning: a previous routing helper is still running; ignoring this one");
        return -1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        pthread_mutex_unlock(&g_pulseRouteLock);
        log_msg("warning: could not run routing helper %s", label);
        return -1;
    }
    if (pid == 0)
        exec_helper(helper, verb, arg);
    g_routePid = (int)pid;
    g_routePending = 1;
    pthread_mutex_unlock(&g_pulseRouteLock);
    log_msg("routing helper %s started (pid %ld)", label, (long)pid);
    return 0;
}

int route_reap(void)
{
    pthread_mutex_lock(&g_pulseRouteLock);
    int pid = g_routePid;
    int pending = g_routePending;
    pthread_mutex_unlock(&g_pulseRouteLock);
    if (pid == 0 || pending == 0)
        return 0;

    int status = 0;
    if (waitpid((pid_t)pid, &status, WNOHANG) != (pid_t)pid)
        return 0;

    pthread_mutex_lock(&g_pulseRouteLock);
    g_routePid = 0;
    g_routePending = 0;
    pthread_mutex_unlock(&g_pulseRouteLock);

    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        log_msg("routing helper %ld finished", (long)pid);
        return 1;
    }
    // execlp failing in the child and a helper exiting 127 itself are
    // indistinguishable here; both read as "not found", as shells do.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
        log_msg("warning: routing helper not found");
        return -1;
    }
    // The raw status on purpose: exit 3 shows as 768, SIGKILL as 9.
    log_msg("warning: routing helper %ld failed (status %d)", (long)pid, status);
    return -1;
}

int route_wait(void)
{
    // 300 x 50 ms: about 15 s for a helper that reconfigures the sound
    // server, while g_controlLock keeps every other control request waiting.
    for (int i = 0; i < 300; i++) {
        int r = route_reap();
        if (r != 0)
            return r;
        // A sleep that a signal cuts short is not resumed: the bound is the
        // number of polls.
        struct timespec ts = {0, 50 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    return 0;
}
