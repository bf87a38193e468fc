/*
 * Gives the tests their data and model paths, each overridable by a non-empty environment
 * variable. Also makes temporary folders and files, finds free loopback ports and runs child
 * processes with their output collected. The rest is monotonic timing, polling, and searching and
 * counting in log lines.
 */
#include "support/test_env.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

std::string test_data_dir()
{
    const char *e = getenv("BRIDGE_TEST_DATA_DIR");
    // An empty variable counts as unset.
    if (e && *e)
        return e;
    return std::string(BRIDGE_SOURCE_DIR) + "/tests/data";
}

std::string test_data_file(const std::string &name)
{
    return test_data_dir() + "/" + name;
}

std::string test_model_path()
{
    const char *e = getenv("BRIDGE_TEST_MODEL");
    if (e && *e)
        return e;
    return std::string(BRIDGE_SOURCE_DIR) + "/models/gtcrn_simple.onnx";
}

bool file_exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string make_temp_dir(const char *tag)
{
    const char *base = getenv("TMPDIR");
    // An empty TMPDIR falls back to /tmp, as an unset one does.
    std::string templ = std::string(base && *base ? base : "/tmp") + "/bridge-" + tag + "-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    // mkdtemp rewrites the XXXXXX in place, so it needs this writable, NUL-terminated copy; ""
    // reports failure.
    if (!mkdtemp(buf.data()))
        return "";
    return buf.data();
}

void remove_tree(const std::string &path)
{
    // Keeps a failed make_temp_dir's "" or the root from reaching rm -rf.
    if (path.empty() || path == "/")
        return;
    run_command({"rm", "-rf", path});
}

void write_file(const std::string &path, const std::string &content, int mode)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
    f.close();
    // chmod after writing sets exactly mode, whatever the umask made of the file at creation.
    chmod(path.c_str(), mode);
}

std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    // Port 0 lets the kernel choose a free port, read back by getsockname. Closing frees it again,
    // so another process may take it before the caller binds.
    if (bind(fd, (sockaddr *)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    socklen_t len = sizeof a;
    getsockname(fd, (sockaddr *)&a, &len);
    close(fd);
    return ntohs(a.sin_port);
}

int run_command(const std::vector<std::string> &argv, std::string *out,
                const std::vector<std::string> &env)
{
    int pipefd[2];
    // O_CLOEXEC keeps the pipe out of other programs; the child's dup2 copies onto 1 and 2 do not
    // carry the flag, so those survive exec.
    if (pipe2(pipefd, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        dup2(pipefd[1], 1);
        dup2(pipefd[1], 2);
        // Standard input from /dev/null, so the child never waits on the test's terminal.
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0)
            dup2(devnull, 0);
        for (const auto &kv : env)
            putenv(strdup(kv.c_str()));
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // 127 when argv[0] cannot be run. _exit skips the atexit handlers and stdio buffers copied
        // from the parent.
        _exit(127);
    }
    // Closing the parent's write end lets read see end of file once the child and its descendants
    // close theirs.
    close(pipefd[1]);
    std::string collected;
    char buf[4096];
    ssize_t n;
    // Draining before waitpid keeps a child with more output than the pipe holds from blocking
    // forever.
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0)
        collected.append(buf, n);
    close(pipefd[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (out)
        *out = collected;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // A killed child maps to 128 plus the signal number, e.g. SIGKILL (9) gives 137.
    return 128 + WTERMSIG(status);
}

long long now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Example: 3 s and 250000000 ns give 3250 ms.
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

bool wait_until(const std::function<bool()> &cond, int timeout_ms)
{
    long long deadline = now_ms() + timeout_ms;
    // cond is checked before the clock, so one that already holds returns true even with a timeout
    // of 0. After the deadline, false comes without a last check.
    while (!cond()) {
        if (now_ms() >= deadline)
            return false;
        usleep(5000);
    }
    return true;
}

int line_index(const std::vector<std::string> &lines, const std::string &needle)
{
    for (size_t i = 0; i < lines.size(); i++)
        if (lines[i].find(needle) != std::string::npos)
            return (int)i;
    return -1;
}

int lines_containing(const std::vector<std::string> &lines, const std::string &needle)
{
    int n = 0;
    for (const std::string &l : lines)
        n += l.find(needle) != std::string::npos;
    return n;
}

int count_of(const std::string &text, const std::string &needle)
{
    int n = 0;
    // Searching again from at + 1 counts overlaps: "aa" occurs 3 times in "aaaa".
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

std::string joined(const std::vector<std::string> &lines)
{
    std::string s;
    for (const auto &l : lines)
        s += l + "\n";
    return s;
}
