#include "support/proc_probe.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int count_entries(const std::string &dir)
{
    DIR *d = opendir(dir.c_str());
    if (!d)
        return -1;
    int n = 0;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            n++;
    closedir(d);
    return n;
}

static long status_kb(const std::string &text, const char *key)
{
    size_t p = text.find(key);
    if (p == std::string::npos)
        return -1;
    return strtol(text.c_str() + p + strlen(key), nullptr, 10);
}

static std::string slurp(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return "";
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

// Fields of /proc/<pid>/stat after the command name, which may itself hold
// blanks and parentheses: field 3 (state) is element 0.
static std::vector<std::string> stat_fields(const std::string &stat, std::string *comm)
{
    std::vector<std::string> out;
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return out;
    if (comm)
        *comm = stat.substr(open + 1, close - open - 1);
    size_t i = close + 1;
    while (i < stat.size()) {
        while (i < stat.size() && stat[i] == ' ')
            i++;
        size_t j = stat.find(' ', i);
        if (j == std::string::npos)
            j = stat.size();
        if (j > i)
            out.push_back(stat.substr(i, j - i));
        i = j;
    }
    return out;
}

proc_usage proc_read_usage(pid_t pid)
{
    proc_usage u;
    std::string base = "/proc/" + std::to_string(pid);
    u.fds = count_entries(base + "/fd");
    u.threads = count_entries(base + "/task");
    std::string status = slurp(base + "/status");
    u.rss_kb = status_kb(status, "VmRSS:");
    u.hwm_kb = status_kb(status, "VmHWM:");
    std::vector<std::string> f = stat_fields(slurp(base + "/stat"), nullptr);
    // utime and stime are fields 14 and 15 of the whole line.
    if (f.size() > 12) {
        long tick = sysconf(_SC_CLK_TCK);
        u.cpu_s = (strtod(f[11].c_str(), nullptr) + strtod(f[12].c_str(), nullptr)) / (double)tick;
    }
    return u;
}

std::vector<std::string> proc_children(pid_t pid)
{
    std::vector<std::string> out;
    DIR *d = opendir("/proc");
    if (!d)
        return out;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        std::string comm;
        std::vector<std::string> f = stat_fields(slurp(std::string("/proc/") + e->d_name + "/stat"), &comm);
        if (f.size() > 1 && atol(f[1].c_str()) == (long)pid)
            out.push_back(std::string(e->d_name) + " " + f[0] + " " + comm);
    }
    closedir(d);
    return out;
}

std::vector<std::string> proc_fd_targets(pid_t pid)
{
    std::vector<std::string> out;
    std::string base = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(base.c_str());
    if (!d)
        return out;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        char target[512];
        ssize_t n = readlink((base + "/" + e->d_name).c_str(), target, sizeof target - 1);
        target[n > 0 ? n : 0] = '\0';
        out.push_back(std::string(e->d_name) + " -> " + target);
    }
    closedir(d);
    return out;
}

char proc_state(pid_t pid)
{
    std::vector<std::string> f = stat_fields(slurp("/proc/" + std::to_string(pid) + "/stat"), nullptr);
    return f.empty() || f[0].empty() ? 0 : f[0][0];
}

bool proc_wait_ended(pid_t pid, int timeout_ms)
{
    for (int waited = 0;; waited += 5) {
        char state = proc_state(pid);
        if (state == 0 || state == 'Z' || state == 'X')
            return true;
        if (waited >= timeout_ms)
            return false;
        usleep(5000);
    }
}
