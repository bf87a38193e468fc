/*
 * Turns the test program into a recorder of how it was executed. A static initialiser runs
 * record_if_asked before main; when BRIDGE_TEST_RECORD names a file, it appends one record and
 * exits. exec_recorder_link makes a symbolic link to this program so a test can run it under
 * another name. exec_recorder_read parses the appended records back into exec_record values, and
 * escape and unescape keep each value on one line of the file.
 */
#include "support/exec_recorder.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sstream>

#include "support/test_env.h"

// Records are lines "key=value" with C-style escapes for \n, \\ and bytes
// below 0x20, ended by "end".
static std::string escape(const std::string &s)
{
    // For example, "a\nb" becomes "a\x0ab"; a backslash is doubled so that unescape can tell it
    // from an escape.
    std::string out;
    for (unsigned char ch : s) {
        if (ch == '\\') {
            out += "\\\\";
        } else if (ch < 0x20) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02x", ch);
            out += buf;
        } else {
            out += (char)ch;
        }
    }
    return out;
}

static std::string unescape(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        // Reverses escape: a doubled backslash gives one backslash, and "\x" with two hex digits
        // gives that byte; anything else is copied as it is.
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\\') {
            out += '\\';
            i++;
        } else if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
            out += (char)strtol(s.substr(i + 2, 2).c_str(), nullptr, 16);
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

static std::vector<std::string> own_argv()
{
    std::vector<std::string> args;
    // The command line separates arguments with NUL and ends each one with NUL, so every argument,
    // argument 0 included, is pushed at its terminator.
    std::string all = read_file("/proc/self/cmdline");
    size_t start = 0;
    for (size_t i = 0; i < all.size(); i++) {
        if (all[i] == '\0') {
            args.push_back(all.substr(start, i - start));
            start = i + 1;
        }
    }
    return args;
}

static int record_if_asked()
{
    const char *file = getenv("BRIDGE_TEST_RECORD");
    if (file == nullptr || file[0] == '\0')
        return 0;
    // The probe first, before anything here opens a descriptor.
    bool probe = fcntl(EXEC_RECORDER_PROBE_FD, F_GETFD) != -1;
    std::string rec;
    std::vector<std::string> args = own_argv();
    rec += "argc=" + std::to_string(args.size()) + "\n";
    for (const auto &a : args)
        rec += "arg=" + escape(a) + "\n";
    for (int fd = 0; fd < 3; fd++) {
        char path[64], target[PATH_MAX];
        snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        // One byte of target is kept free; a descriptor that cannot be read as a link is recorded
        // as "(closed)".
        ssize_t n = readlink(path, target, sizeof target - 1);
        std::string t = n > 0 ? std::string(target, (size_t)n) : "(closed)";
        rec += "fd" + std::to_string(fd) + "=" + escape(t) + "\n";
    }
    std::string in;
    char buf[4096];
    // A single read, so at most 4096 bytes, and only what the first read returns.
    ssize_t n = read(0, buf, sizeof buf);
    if (n > 0)
        in.assign(buf, (size_t)n);
    rec += "stdin=" + escape(in) + "\n";
    rec += std::string("probe=") + (probe ? "open" : "closed") + "\n";
    rec += "end\n";
    // O_APPEND lets several runs add their records to the same file one after another.
    int out = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out >= 0) {
        ssize_t w = write(out, rec.data(), rec.size());
        (void)w;
        close(out);
    }
    const char *code = getenv("BRIDGE_TEST_RECORD_EXIT");
    // _exit ends the process here, so main never runs and no exit handlers or static destructors
    // run.
    _exit(code ? atoi(code) : 0);
}

// Initialised before main, which is what makes the check run when the program starts.
static int g_recorded = record_if_asked();

std::string exec_recorder_link(const std::string &dir, const std::string &name)
{
    (void)g_recorded;
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return "";
    self[n] = '\0';
    std::string path = dir + "/" + name;
    // An old entry of the same name is removed first, since symlink fails on an existing path.
    unlink(path.c_str());
    if (symlink(self, path.c_str()) != 0)
        return "";
    return path;
}

std::vector<exec_record> exec_recorder_read(const std::string &file)
{
    std::vector<exec_record> out;
    std::stringstream ss(read_file(file));
    std::string line;
    exec_record cur;
    while (std::getline(ss, line)) {
        size_t eq = line.find('=');
        std::string key = line.substr(0, eq);
        // A line without '=' gives an empty value; "argc" has no branch below and is skipped.
        std::string value = eq == std::string::npos ? "" : unescape(line.substr(eq + 1));
        if (key == "arg")
            cur.argv.push_back(value);
        else if (key == "fd0" || key == "fd1" || key == "fd2")
            cur.fd[key[2] - '0'] = value;
        else if (key == "stdin")
            cur.stdin_text = value;
        else if (key == "probe")
            cur.probe_open = value == "open";
        else if (key == "end") {
            // "end" completes a record; fields written after the last "end" never reach the
            // result.
            out.push_back(cur);
            cur = exec_record();
        }
    }
    return out;
}
