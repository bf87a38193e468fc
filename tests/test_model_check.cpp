// The model check's wait, in-process, against real child processes writing
// into a real pipe: it relays each line the child writes into the log, gives
// the child's verdict, and returns by its bound whatever the child does,
// killing a child that outlives it - a silent one, and one that writes
// without pause and so never leaves the pipe empty.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/model_check.h"
#include "support/stderr_capture.h"
#include "support/test_env.h"

namespace {

// How long a child that outlives the bound would go on by itself. A wait
// that missed its bound returns only about this late, well past the margin.
const long long kChildLifeMs = 30000;

void write_text(int fd, const char *text)
{
    size_t len = strlen(text);
    while (len > 0) {
        ssize_t n = write(fd, text, len);
        if (n <= 0)
            return;
        text += n;
        len -= (size_t)n;
    }
}

// Writes short lines as fast as the pipe takes them, for kChildLifeMs, then
// exits 0: a verdict of success that comes only to a wait past its bound.
// Each write is whole lines within PIPE_BUF, so the writers' lines never mix.
void *write_lines(void *arg)
{
    int fd = *(int *)arg;
    std::string block;
    for (int i = 0; block.size() < 4000; i++)
        block += "chatter " + std::to_string(i) + "\n";
    const long long end = now_ms() + kChildLifeMs;
    while (now_ms() < end)
        write_text(fd, block.c_str());
    return NULL;
}

// Several writers and a large pipe, so that the pipe stays full even while
// a writer waits for a processor: a reader that only stops when the pipe is
// empty never stops.
void write_without_pause(int fd)
{
    fcntl(fd, F_SETPIPE_SZ, 1 << 20);
    pthread_t more[3];
    for (pthread_t &t : more)
        pthread_create(&t, NULL, write_lines, &fd);
    write_lines(&fd);
    _exit(0);
}

void hang_silently(int)
{
    struct timespec ts = {kChildLifeMs / 1000, 0};
    nanosleep(&ts, NULL);
}

void explain_and_refuse(int fd)
{
    write_text(fd, "first reason\n\r\n\nsecond reason\r\nlast words without a newline");
    _exit(1);
}

void load_quietly(int)
{
    _exit(0);
}

void die_by_abort(int fd)
{
    write_text(fd, "terminate called\n");
    signal(SIGABRT, SIG_DFL);
    abort();
}

// A child running body with its standard error in the write end of a pipe,
// as the check forks it; *err_fd gets the non-blocking read end.
pid_t start_child(void (*body)(int), int *err_fd)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 2);
        close(p[0]);
        body(2);
        _exit(0);
    }
    close(p[1]);
    if (pid < 0) {
        close(p[0]);
        return -1;
    }
    fcntl(p[0], F_SETFL, O_NONBLOCK);
    *err_fd = p[0];
    return pid;
}

struct wait_case {
    const char *label;
    void (*body)(int);
    long long bound_ms;
    int result;
    bool outlives_bound;
    std::vector<std::string> lines;   // the log, exactly (unchecked for the writer)
};

TEST(ModelCheckWait, VerdictRelayAndBound)
{
    const long long margin_ms = 10000;
    const wait_case cases[] = {
        {"writes without pause", write_without_pause, 300, -1, true, {}},
        {"hangs silently", hang_silently, 300, -1, true, {}},
        {"explains and refuses", explain_and_refuse, 20000, -1, false,
         {"[bridge] first reason", "[bridge] second reason", "[bridge] last words without a newline"}},
        {"ends by abort", die_by_abort, 20000, -1, false, {"[bridge] terminate called"}},
        {"loads", load_quietly, 20000, 0, false, {}},
    };
    for (const wait_case &c : cases) {
        SCOPED_TRACE(c.label);
        stderr_capture cap;
        ASSERT_TRUE(stderr_capture_begin(&cap));
        int err_fd = -1;
        pid_t pid = start_child(c.body, &err_fd);
        ASSERT_GT(pid, 0) << strerror(errno);

        long long began = now_ms();
        int result = model_check_wait(pid, err_fd, c.bound_ms);
        long long took = now_ms() - began;
        errno = 0;
        bool fd_closed = fcntl(err_fd, F_GETFD) == -1 && errno == EBADF;
        errno = 0;
        bool reaped = waitpid(pid, NULL, WNOHANG) == -1 && errno == ECHILD;
        std::vector<std::string> lines = stderr_capture_lines(&cap);
        stderr_capture_end(&cap);

        EXPECT_EQ(result, c.result);
        EXPECT_TRUE(fd_closed);
        EXPECT_TRUE(reaped) << "the child was left running or unreaped";
        if (c.outlives_bound) {
            EXPECT_GE(took, c.bound_ms);
            EXPECT_LT(took, c.bound_ms + margin_ms) << "the wait did not return by its bound";
        } else {
            EXPECT_LT(took, c.bound_ms) << "the wait did not return when the child ended";
        }
        if (c.body == write_without_pause) {
            ASSERT_FALSE(lines.empty()) << "nothing of the child's output reached the log";
            EXPECT_EQ(lines[0], "[bridge] chatter 0");
            // The line the child was writing when it was killed comes last, cut short.
            for (size_t i = 0; i + 1 < lines.size(); i++)
                ASSERT_EQ(lines[i].rfind("[bridge] chatter ", 0), 0u) << lines[i];
            EXPECT_EQ(lines.back().rfind("[bridge] ", 0), 0u) << lines.back();
        } else {
            EXPECT_EQ(lines, c.lines);
        }
    }
}

}  // namespace
