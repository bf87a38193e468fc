// The model check's wait, in-process, against real child processes writing
// into a real pipe: it relays each line the child writes into the log, gives
// the child's verdict, and returns by its bound whatever the child does,
// killing a child that outlives it - a silent one, and one that writes
// without pause and so never leaves the pipe empty. Then the check's child
// as the bridge forks it, loading real model files: one that hangs in the
// library, and ones the library refuses by throwing or by ending the process.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/denoise.h"
#include "bridge/model_check.h"
#include "net/xn.h"
#include "support/proc_probe.h"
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

// A whole line of write_lines as logged: "[bridge] chatter <n>".
bool is_chatter(const std::string &line)
{
    const std::string start = "[bridge] chatter ";
    return line.size() > start.size() && line.compare(0, start.size(), start) == 0 &&
           line.find_first_not_of("0123456789", start.size()) == std::string::npos;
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
            // Whole lines, one per log line, the last one too: the pipe only
            // ever holds whole lines (each write is whole lines within
            // PIPE_BUF), and once the child is killed the wait reads what it
            // left, so the line the relay had begun when the bound came is
            // completed.
            for (const std::string &l : lines)
                ASSERT_TRUE(is_chatter(l)) << "line " << (&l - &lines[0]) << " of " << lines.size() << ": " << l;
        } else {
            EXPECT_EQ(lines, c.lines);
        }
    }
}

// The targets of pid's descriptors above 2, by number.
std::vector<std::pair<int, std::string>> fds_above_2(pid_t pid)
{
    std::vector<std::pair<int, std::string>> out;
    for (const std::string &entry : proc_fd_targets(pid)) {
        int fd = atoi(entry.c_str());
        if (fd > 2)
            out.push_back({fd, entry.substr(entry.find(" -> ") + 4)});
    }
    return out;
}

// "<soft> <hard>" of the core file size in /proc/<pid>/limits.
std::string core_limit(pid_t pid)
{
    std::string limits = read_file("/proc/" + std::to_string(pid) + "/limits");
    size_t at = limits.find("Max core file size");
    if (at == std::string::npos)
        return "";
    char soft[32], hard[32];
    if (sscanf(limits.c_str() + at + strlen("Max core file size"), "%31s %31s", soft, hard) != 2)
        return "";
    return std::string(soft) + " " + hard;
}

// A child that hangs in the library, silently: the model file carries a
// write lease of this process, so the library's open of it waits for the
// lease to be given up (up to the kernel's lease-break time, 45 s by
// default). The wait returns by its bound and kills and reaps the child.
// While it hangs, the child holds none of this process's descriptors (a
// listening socket among them), its standard error is the pipe the wait
// reads, and it may not write a core file.
TEST(ModelCheckFork, ChildHungInTheLibraryIsKilledAtTheBoundAndHoldsNothingOfOurs)
{
    const long long bound_ms = 300, margin_ms = 3000;
    std::string model = test_model_path();
    ASSERT_TRUE(file_exists(model)) << model;
    std::string dir = make_temp_dir("model_check");
    ASSERT_FALSE(dir.empty());
    std::string leased = dir + "/leased_gtcrn.onnx";
    write_file(leased, read_file(model));

    // The lease holder is told of the open by SIGIO, whose default ends it.
    struct sigaction ignore {}, old_sigio {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGIO, &ignore, &old_sigio);
    int lease_fd = open(leased.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lease_fd, 0) << strerror(errno);
    if (fcntl(lease_fd, F_SETLEASE, F_WRLCK) != 0) {
        int err = errno;
        close(lease_fd);
        sigaction(SIGIO, &old_sigio, nullptr);
        remove_tree(dir);
        GTEST_SKIP() << "no file lease can be taken here (" << strerror(err) << "), so no child hangs";
    }
    int listener = xn_listen_tcp("127.0.0.1", 0, 4);
    ASSERT_GE(listener, 0);
    std::string listening = proc_fd_target(getpid(), listener);
    stderr_capture cap;
    ASSERT_TRUE(stderr_capture_begin(&cap));
    // Everything above 2 this process holds when the child is forked.
    std::set<std::string> ours;
    for (const auto &fd : fds_above_2(getpid()))
        ours.insert(fd.second);
    SherpaOnnxOnlineSpeechDenoiserConfig cfg;
    denoise_config(leased.c_str(), &cfg);
    int err_fd = -1;
    pid_t pid = model_check_fork(&cfg, &err_fd);
    ASSERT_GT(pid, 0) << strerror(errno);
    ASSERT_GE(err_fd, 0);
    std::string pipe_read_end = proc_fd_target(getpid(), err_fd);

    // The library's open has reached the lease: the lease is being broken.
    bool hung = wait_until([&] { return fcntl(lease_fd, F_GETLEASE) != F_WRLCK; }, 10000);
    std::vector<std::pair<int, std::string>> child_fds = fds_above_2(pid);
    std::string child_stderr = proc_fd_target(pid, 2), child_core = core_limit(pid);

    // A wait that missed its bound is cut short here by letting the open
    // through: the child then loads the model and exits 0.
    std::atomic<bool> returned{false};
    std::thread watchdog([&] {
        long long give_up = now_ms() + bound_ms + margin_ms;
        while (!returned.load() && now_ms() < give_up)
            usleep(10000);
        if (!returned.load())
            fcntl(lease_fd, F_SETLEASE, F_UNLCK);
    });
    long long began = now_ms();
    int result = model_check_wait(pid, err_fd, bound_ms);
    long long took = now_ms() - began;
    returned = true;
    watchdog.join();
    errno = 0;
    bool reaped = waitpid(pid, NULL, WNOHANG) == -1 && errno == ECHILD;
    std::vector<std::string> lines = stderr_capture_lines(&cap);
    stderr_capture_end(&cap);
    close(lease_fd);
    xn_close(listener);
    sigaction(SIGIO, &old_sigio, nullptr);
    remove_tree(dir);

    ASSERT_TRUE(hung) << "the child never opened the model";
    EXPECT_EQ(result, -1);
    EXPECT_GE(took, bound_ms);
    EXPECT_LT(took, bound_ms + margin_ms) << "the wait did not return by its bound";
    EXPECT_TRUE(reaped) << "the child was left running or unreaped";
    EXPECT_EQ(lines, std::vector<std::string>{}) << "a silent child, and nothing else, logged";

    EXPECT_EQ(child_stderr, pipe_read_end) << "the child's standard error is not the check's pipe";
    EXPECT_EQ(pipe_read_end.rfind("pipe:", 0), 0u) << pipe_read_end;
    for (const auto &fd : child_fds) {
        EXPECT_EQ(ours.count(fd.second), 0u) << "the child holds descriptor " << fd.first << " -> " << fd.second
                                             << " of the process that forked it";
        EXPECT_NE(fd.second, listening) << "the child holds the listening socket";
    }
    EXPECT_EQ(child_core, "0 0") << "core file size of the child (soft, hard)";
}

// Handlers a test program registers for its own exit (a harness's clean-up)
// must not run in the check's child, which the library may end with exit().
// This one says so on standard error, which in the child is the check's pipe.
pid_t g_testPid = getpid();
void exit_handler_of_the_test_program(void)
{
    static const char line[] = "an exit handler of the test program ran in the model check's child\n";
    if (getpid() != g_testPid)
        (void)!write(2, line, sizeof line - 1);
}

struct fork_case {
    const char *label;
    std::string model;                // written to a file of its own, "" for the real model
    int result;
    std::vector<std::string> lines;   // the log, exactly; <path> stands for the model's path
};

// The real model with its metadata's window type changed to one the
// library does not know: it ends the process with exit().
std::string model_with_unknown_window()
{
    std::string bytes = read_file(test_model_path());
    size_t at = bytes.rfind("hann_sqrt");
    if (at == std::string::npos)
        return "";
    bytes[at + 8] = 'X';
    return bytes;
}

// Models the library refuses, each its own way, and the real one: the
// child's verdict, and on its standard error only the library's words, each
// line relayed with the log's prefix. A library exception ends the child
// through std::terminate (not unwinding into the test program, which would
// carry on as a copy of it), and the library's exit() runs none of the test
// program's exit handlers.
TEST(ModelCheckFork, VerdictAndOnlyTheLibrarysWordsWhateverWayTheChildEnds)
{
    static bool registered = atexit(exit_handler_of_the_test_program) == 0;
    ASSERT_TRUE(registered);
    ASSERT_TRUE(file_exists(test_model_path())) << test_model_path();
    std::string unknown_window = model_with_unknown_window();
    ASSERT_FALSE(unknown_window.empty()) << "the model has no window type to change";
    std::string dir = make_temp_dir("model_check");
    ASSERT_FALSE(dir.empty());
    const fork_case cases[] = {
        {"not a model: the library throws", std::string(3000, '\x5a') + "not an onnx model", -1,
         {"[bridge] terminate called after throwing an instance of 'Ort::Exception'",
          "[bridge]   what():  Load model from <path> failed:Protobuf parsing failed."}},
        {"unknown window type: the library calls exit()", unknown_window, -1,
         {"[bridge] Invalid window type 'hann_sqrX'"}},
        {"the real model loads", "", 0, {}},
    };
    int n = 0;
    for (const fork_case &c : cases) {
        SCOPED_TRACE(c.label);
        std::string path = test_model_path();
        if (!c.model.empty()) {
            path = dir + "/model" + std::to_string(n++) + "_gtcrn.onnx";
            write_file(path, c.model);
        }
        std::vector<std::string> want = c.lines;
        for (std::string &w : want) {
            size_t at = w.find("<path>");
            if (at != std::string::npos)
                w.replace(at, 6, path);
        }
        stderr_capture cap;
        ASSERT_TRUE(stderr_capture_begin(&cap));
        SherpaOnnxOnlineSpeechDenoiserConfig cfg;
        denoise_config(path.c_str(), &cfg);
        int err_fd = -1;
        pid_t pid = model_check_fork(&cfg, &err_fd);
        int result = pid > 0 ? model_check_wait(pid, err_fd, 30000) : -2;
        std::vector<std::string> lines = stderr_capture_lines(&cap);
        stderr_capture_end(&cap);
        ASSERT_GT(pid, 0) << strerror(errno);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(joined(lines), joined(want));
    }
    remove_tree(dir);
}

}  // namespace
