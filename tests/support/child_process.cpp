/*
 * Runs a program with its stdout and stderr merged into one pipe and collects its output as lines.
 * child_start forks and execs, then starts reader_loop on a thread that splits the pipe's bytes
 * into c->lines under c->lock and wakes c->changed. The waiting and query functions read those
 * lines under the same lock. child_wait_exit reaps the child and records its status, and
 * child_stop kills, reaps, joins the reader and closes the pipe, in that order. bridge_start is
 * child_start with the bridge's own variables removed before the caller's are applied.
 */
#include "support/child_process.h"

#include "support/test_env.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

// Runs on the reader thread until a read returns end of output or fails with anything but EINTR.
static void reader_loop(child_process *c)
{
    std::string partial;
    char buf[4096];
    for (;;) {
        ssize_t n = read(c->out_fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        partial.append(buf, n);
        size_t pos;
        // Complete lines are moved out under the lock; an unterminated tail stays in partial for
        // the next read.
        std::lock_guard<std::mutex> g(c->lock);
        while ((pos = partial.find('\n')) != std::string::npos) {
            c->lines.push_back(partial.substr(0, pos));
            partial.erase(0, pos + 1);
        }
        c->changed.notify_all();
    }
    // At end of output, a tail without a newline still counts as a line, and eof lets waiters stop
    // waiting.
    std::lock_guard<std::mutex> g(c->lock);
    if (!partial.empty())
        c->lines.push_back(partial);
    c->eof = true;
    c->changed.notify_all();
}

bool child_start(child_process *c, const std::vector<std::string> &argv,
                 const std::vector<std::string> &env, const std::string &cwd)
{
    int pipefd[2];
    // O_CLOEXEC keeps both pipe ends out of the exec'd program; the dup2 copies on 1 and 2 below
    // do not carry the flag, so those two survive the exec.
    if (pipe2(pipefd, O_CLOEXEC) != 0)
        return false;
    // Everything the child needs is prepared before fork: the parent may have
    // threads, so the child only calls async-signal-safe functions.
    std::vector<std::string> envs;
    for (char **e = environ; *e; e++)
        envs.push_back(*e);
    for (const auto &kv : env) {
        // Each entry first removes every existing KEY=, so later entries win: with "PORT=1" then
        // "PORT=2" only PORT=2 remains, and "-PORT" removes it and adds nothing. The match
        // includes the '=', so "PORTX=..." is kept.
        std::string key = kv[0] == '-' ? kv.substr(1) : kv.substr(0, kv.find('='));
        for (size_t i = 0; i < envs.size();) {
            if (envs[i].compare(0, key.size() + 1, key + "=") == 0)
                envs.erase(envs.begin() + i);
            else
                i++;
        }
        if (kv[0] != '-')
            envs.push_back(kv);
    }
    std::vector<char *> envp, args;
    for (auto &s : envs)
        envp.push_back(&s[0]);
    envp.push_back(nullptr);
    std::vector<std::string> argcopy = argv;
    for (auto &s : argcopy)
        args.push_back(&s[0]);
    args.push_back(nullptr);
    // Taken before fork so the child can tell whether its parent exited before the death signal
    // was armed.
    pid_t parent = getpid();

    pid_t pid = fork();
    if (pid < 0) {
        close(pipefd[0]);
        close(pipefd[1]);
        return false;
    }
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent has already gone, PR_SET_PDEATHSIG would never fire, so the child ends at
        // once with 127.
        if (getppid() != parent)
            _exit(127);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0)
            dup2(devnull, 0);
        dup2(pipefd[1], 1);
        dup2(pipefd[1], 2);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(127);
        // Signals the test blocked or ignored must not leak into the child.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        execvpe(args[0], args.data(), envp.data());
        _exit(127);
    }
    // The parent keeps only the read end; with its write end closed, the reader sees end of output
    // once the child's copies are closed.
    close(pipefd[1]);
    c->pid = pid;
    c->out_fd = pipefd[0];
    c->eof = false;
    c->status = -1;
    c->lines.clear();
    c->reader = std::thread(reader_loop, c);
    return true;
}

int child_wait_line(child_process *c, const std::string &needle, int timeout_ms, size_t from)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock<std::mutex> g(c->lock);
    size_t i = from;
    for (;;) {
        for (; i < c->lines.size(); i++)
            if (c->lines[i].find(needle) != std::string::npos)
                return (int)i;
        if (c->eof)
            return -1;
        // After a time-out, lines that arrived since the last scan are still checked once before
        // giving up.
        if (c->changed.wait_until(g, deadline) == std::cv_status::timeout) {
            for (; i < c->lines.size(); i++)
                if (c->lines[i].find(needle) != std::string::npos)
                    return (int)i;
            return -1;
        }
    }
}

std::vector<std::string> child_lines(child_process *c)
{
    std::lock_guard<std::mutex> g(c->lock);
    return c->lines;
}

int child_count_lines(child_process *c, const std::string &needle)
{
    std::lock_guard<std::mutex> g(c->lock);
    return lines_containing(c->lines, needle);
}

int child_line_of(child_process *c, const std::string &needle)
{
    std::lock_guard<std::mutex> g(c->lock);
    return line_index(c->lines, needle);
}

const char k_ready_line[] =
    "[bridge] ready: press Start in the web page to begin audio (POST /control/start), Stop to restore everything";

std::string child_output(child_process *c, size_t from)
{
    std::lock_guard<std::mutex> g(c->lock);
    if (from >= c->lines.size())
        return "";
    return joined(std::vector<std::string>(c->lines.begin() + from, c->lines.end()));
}

void child_signal(child_process *c, int sig)
{
    if (c->pid > 0 && c->status < 0)
        kill(c->pid, sig);
}

int child_wait_exit(child_process *c, int timeout_ms)
{
    if (c->pid <= 0)
        return c->status;
    if (c->status >= 0)
        return c->status;
    // The time-out counts 10 ms sleeps rather than clock time: 10000 ms allows about 1000 polls.
    long long waited = 0;
    for (;;) {
        int st = 0;
        pid_t r = waitpid(c->pid, &st, WNOHANG);
        if (r == c->pid) {
            // A death by signal maps to 128 plus the signal number, so SIGKILL gives 137.
            c->status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            if (c->reader.joinable())
                c->reader.join();
            return c->status;
        }
        if (r < 0 && errno != EINTR)
            return -1;
        if (waited >= timeout_ms)
            return -1;
        usleep(10000);
        waited += 10;
    }
}

void child_stop(child_process *c)
{
    if (c->pid > 0 && c->status < 0) {
        kill(c->pid, SIGKILL);
        child_wait_exit(c, 10000);
    }
    // The reader is joined before out_fd is closed, so it never reads a descriptor that was closed
    // under it.
    if (c->reader.joinable())
        c->reader.join();
    if (c->out_fd >= 0) {
        close(c->out_fd);
        c->out_fd = -1;
    }
}

bool bridge_start(child_process *c, const std::vector<std::string> &env, const std::string &cwd,
                  const std::string &binary)
{
    // The removals come first, so the caller's env, appended after them, can set any of these
    // again.
    std::vector<std::string> full = {
        "-PORT", "-WEBUI_DIR", "-WEBUI_PORT", "-LIST_DEVICES", "-PLAYBACK_DEVICE",
        "-CAPTURE_DEVICE", "-LOOPBACK_DEVICE", "-CAPTURE_LOOPBACK", "-MODEL_PATH",
        "-DENOISE_GAIN", "-BRIDGE_ROUTE_HELPER", "-BRIDGE_SINK_NAME", "-BRIDGE_CHANNEL_MAP",
        "-PULSE_PROP_application.name", "-PULSE_PROP_application.process.id",
        "-PULSE_PROP_media.role", "-PULSE_PROP_mute", "-PULSE_SOURCE_OUTPUT_INDEX",
    };
    full.insert(full.end(), env.begin(), env.end());
    return child_start(c, {binary}, full, cwd);
}
