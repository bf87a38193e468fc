// Model check in a child process.
//
// Threads that come here: only the main thread. model_check_start runs before
// the service threads exist; model_check_verdict and model_check_drop run
// while they do (the set-up) or after they have ended (the teardown). The
// kept check's state below is the main thread's alone, so no lock guards it;
// the only lock taken is log_msg's g_logLock, per relayed line.
//
// Why a child: sherpa-onnx does not report every bad model file by returning
// null. A GTCRN network without its metadata (or any model put in the wrong
// family's field) makes it end the process with status 255, and a file that
// is not an ONNX model at all makes it throw through the C interface, which
// aborts. Either would take the whole bridge down, so the model is first
// loaded in a forked child that only reports whether creation succeeded; the
// bridge creates its own denoiser only after the child exited 0. Main starts
// that child before any thread exists (a fork of a single-threaded process
// has no hazards, and the child inherits no client socket); the set-up
// collects it, or forks it itself when no check was started.
//
// The library explains a refused model on standard error, and the child
// cannot write our log itself (log_msg takes g_logLock, which a thread of the
// parent may have held at the fork). So the child's standard error is the
// write end of a pipe, and the main thread reads the other end while it
// waits for the child: each line goes into the log through log_msg, with the
// log's prefix, trailing CR/LF removed and cut at the log's 1023 bytes (the
// rest of a longer line is dropped, not logged as a line of its own); blank
// lines are skipped, and a last line without a newline is logged all the
// same. The lines come before the set-up's own verdict. The pipe is
// non-blocking on the read side and the reader looks at the clock between
// reads, so neither a child that writes without pause nor a hung one holds
// the start-up past the bound: at the bound the child is killed. Both ends
// are close-on-exec, and the read end is closed whenever the check ends, is
// collected or is thrown away.
//
// Deliberately not done: no second attempt after a refused or timed-out
// check, no lookup of the model file before the library's.
#include "bridge/model_check.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "bridge/log.h"
#include "net/xn.h"

#define CHECK_PATH_MAX 4096
// How often the wait looks at the child while its pipe is quiet.
#define CHECK_POLL_MS 10

// The check started by model_check_start: child's id (-1: none), the read
// end of its standard error (-1: none) and the path it loads. Main thread only.
static pid_t g_checkPid = -1;
static int g_checkErrFd = -1;
static char g_checkPath[CHECK_PATH_MAX];

// Registered by the check's child just before it loads the model. The
// library ends the missing-metadata case with _Exit, but it also calls exit()
// on other paths; atexit handlers run newest first, so on such a path this
// one runs before any handler the parent had registered (a test harness's
// clean-up, static destructors): the child ends without touching anything
// outside its own memory, and without flushing copies of the parent's stdio
// buffers a second time.
static void check_child_exit(void)
{
    _exit(1);
}

// The load itself. noexcept: an exception the library lets out (a file that
// is not a model) ends the child through std::terminate, with the library's
// message on standard error, instead of unwinding into the caller's frames,
// where a catch-all (a test harness) would carry on as a copy of the parent.
static int check_load(const SherpaOnnxOnlineSpeechDenoiserConfig *cfg) noexcept
{
    return SherpaOnnxCreateOnlineSpeechDenoiser(cfg) != NULL ? 0 : -1;
}

// Forks the model check. The child calls only what it must: no lock of ours,
// no log line. This is safe enough even when other threads run (the fork in
// model_check_verdict): glibc's fork takes the malloc arenas' and stdio's
// locks around the fork and resets them in the child, so the library can
// allocate and print its own error message; every other lock a thread of ours
// might have held (g_logLock, g_denLock, slot locks) is simply never touched
// by the child. If the child hangs all the same, the parent's bound kills it.
pid_t model_check_fork(const SherpaOnnxOnlineSpeechDenoiserConfig *cfg, int *err_fd)
{
    int pipefd[2];
    *err_fd = -1;
    if (pipe2(pipefd, O_CLOEXEC) != 0)
        pipefd[0] = pipefd[1] = -1;
    pid_t pid = fork();
    if (pid != 0) {
        if (pipefd[0] >= 0) {
            int err = errno;
            close(pipefd[1]);
            if (pid > 0) {
                (void)fcntl(pipefd[0], F_SETFL, O_NONBLOCK);
                *err_fd = pipefd[0];
            } else {
                close(pipefd[0]);
            }
            errno = err;
        }
        return pid;
    }

    // A file that is not a model ends the child with SIGABRT: no core file.
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    // Standard error becomes the pipe; the original ends go, so that the
    // parent sees the end of the pipe when this child ends.
    if (pipefd[1] >= 0) {
        dup2(pipefd[1], 2);
        if (pipefd[0] != 2)
            close(pipefd[0]);
        if (pipefd[1] != 2)
            close(pipefd[1]);
    }
    // Drop the inherited sockets and files, so that a client's connection or
    // a listening port is not kept open by the child while the model loads.
    // Descriptors 0 to 2 stay: standard error is the pipe now.
    if (close_range(3, ~0U, 0) != 0) {
        for (int fd = 3; fd < 1024; fd++)
            close(fd);
    }
    atexit(check_child_exit);
    _exit(check_load(cfg) == 0 ? 0 : 1);
}

// The child's standard error being put together into lines: text holds the
// first 1023 bytes of the current line, as much as a log line carries; the
// rest of a longer line is dropped up to its newline.
struct check_lines {
    char text[1024];
    size_t len;
};

static void check_line_end(check_lines *cl)
{
    while (cl->len > 0 && (cl->text[cl->len - 1] == '\r' || cl->text[cl->len - 1] == '\n'))
        cl->len--;
    if (cl->len > 0)
        log_msg("%.*s", (int)cl->len, cl->text);
    cl->len = 0;
}

// Reads what the child has written so far and logs every completed line,
// until the pipe is empty, deadline (xn_now_ms scale) has passed, or budget
// bytes have been read. The clock is looked at between reads: a child that
// writes as fast as we read never leaves the pipe empty. Returns 1 while the
// pipe may bring more, 0 at its end or on a read error (the unfinished line
// is then logged too).
static int check_read_lines(int fd, check_lines *cl, long long deadline, size_t budget)
{
    char buf[4096];
    while (budget > 0) {
        ssize_t n = read(fd, buf, budget < sizeof buf ? budget : sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return 1;
        if (n <= 0) {
            check_line_end(cl);
            return 0;
        }
        budget -= (size_t)n;
        for (ssize_t i = 0; i < n; i++) {
            if (buf[i] == '\n')
                check_line_end(cl);
            else if (cl->len < sizeof cl->text - 1)
                cl->text[cl->len++] = buf[i];
        }
        if (xn_now_ms() >= deadline)
            return 1;
    }
    return 1;
}

static void sleep_ms(long ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}

static void check_kill(pid_t pid)
{
    int status;
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Ends a check whose verdict nobody will read: the child is killed and
// reaped, the read end of its pipe closed, its output dropped.
static void check_discard(pid_t pid, int err_fd)
{
    if (pid > 0)
        check_kill(pid);
    if (err_fd >= 0)
        close(err_fd);
}

int model_check_wait(pid_t pid, int err_fd, long long bound_ms)
{
    check_lines cl;
    cl.len = 0;
    int reading = err_fd >= 0;   // until the end of the pipe
    int result = -1;
    const long long deadline = xn_now_ms() + bound_ms;
    for (;;) {
        int status;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            result = (WIFEXITED(status) && WEXITSTATUS(status) == 0) ? 0 : -1;
            break;
        }
        if (r < 0 && errno != EINTR)
            break;
        long long left = deadline - xn_now_ms();
        if (left <= 0) {
            check_kill(pid);
            break;
        }
        long wait = left < CHECK_POLL_MS ? (long)left : CHECK_POLL_MS;
        if (!reading) {
            sleep_ms(wait);
            continue;
        }
        // Wakes for the child's output at once, else after one poll interval.
        struct pollfd pfd = {err_fd, POLLIN, 0};
        (void)poll(&pfd, 1, (int)wait);
        reading = check_read_lines(err_fd, &cl, deadline, (size_t)-1);
    }
    // The child has ended: whatever it wrote is in the pipe now. Only that
    // much is read, so a grandchild that kept the write end open and writes
    // on cannot hold this read.
    if (reading) {
        int queued = 0;
        if (ioctl(err_fd, FIONREAD, &queued) != 0 || queued < 0)
            queued = 0;
        if (check_read_lines(err_fd, &cl, LLONG_MAX, (size_t)queued) != 0)
            check_line_end(&cl);
    }
    if (err_fd >= 0)
        close(err_fd);
    return result;
}

void model_check_start(const char *path, const SherpaOnnxOnlineSpeechDenoiserConfig *cfg)
{
    if (g_checkPid > 0)
        return;
    snprintf(g_checkPath, sizeof g_checkPath, "%s", path);
    g_checkPid = model_check_fork(cfg, &g_checkErrFd);
}

int model_check_verdict(const char *path, const SherpaOnnxOnlineSpeechDenoiserConfig *cfg)
{
    pid_t pid = g_checkPid;
    int err_fd = g_checkErrFd;
    g_checkPid = -1;
    g_checkErrFd = -1;
    if (pid > 0 && strcmp(g_checkPath, path) != 0) {
        check_discard(pid, err_fd);
        pid = -1;
    }
    if (pid <= 0) {
        pid = model_check_fork(cfg, &err_fd);
        if (pid < 0) {
            int err = errno;
            log_msg("warning: could not start a process to check the speech model: %s", strerror(err));
            return -1;
        }
    }
    return model_check_wait(pid, err_fd, MODEL_CHECK_TIMEOUT_MS);
}

void model_check_drop(void)
{
    check_discard(g_checkPid, g_checkErrFd);
    g_checkPid = -1;
    g_checkErrFd = -1;
}
