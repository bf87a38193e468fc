#include "support/port_owner.h"

#include <dirent.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

const char *const kTcpStateListen = "0A";
const char *const kTcpStateTimeWait = "06";

// Finds the first socket on port in one /proc/net table; listening sockets
// win over others. Fills *o and the socket's inode.
void scan_table(const char *path, int port, port_owner *o, unsigned long *inode)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);   // column titles
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state, queues, timer, retr;
        unsigned long uid = 0, timeout = 0, ino = 0;
        if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> ino))
            continue;
        size_t colon = local.rfind(':');
        if (colon == std::string::npos || strtol(local.c_str() + colon + 1, NULL, 16) != port)
            continue;
        if (state == kTcpStateTimeWait)
            continue;
        bool listening = state == kTcpStateListen;
        if (o->found && (o->listening || !listening))
            continue;
        o->found = true;
        o->listening = listening;
        o->uid = (uid_t)uid;
        *inode = ino;
    }
}

// The first process with a descriptor on socket inode, or -1.
pid_t holder_of(unsigned long inode)
{
    char want[64];
    snprintf(want, sizeof want, "socket:[%lu]", inode);
    pid_t found = -1;
    DIR *procs = opendir("/proc");
    if (procs == NULL)
        return -1;
    struct dirent *p;
    while (found < 0 && (p = readdir(procs)) != NULL) {
        char *end;
        long pid = strtol(p->d_name, &end, 10);
        if (*end != '\0' || pid <= 0)
            continue;
        std::string dir = std::string("/proc/") + p->d_name + "/fd";
        DIR *fds = opendir(dir.c_str());
        if (fds == NULL)
            continue;   // another user's process, or gone
        struct dirent *d;
        while ((d = readdir(fds)) != NULL) {
            char target[PATH_MAX];
            ssize_t n = readlink((dir + "/" + d->d_name).c_str(), target, sizeof target - 1);
            if (n <= 0)
                continue;
            target[n] = '\0';
            if (strcmp(target, want) == 0) {
                found = (pid_t)pid;
                break;
            }
        }
        closedir(fds);
    }
    closedir(procs);
    return found;
}

}  // namespace

port_owner port_find_owner(int port)
{
    port_owner o;
    unsigned long inode = 0;
    scan_table("/proc/net/tcp", port, &o, &inode);
    scan_table("/proc/net/tcp6", port, &o, &inode);
    if (!o.found)
        return o;
    o.pid = holder_of(inode);
    if (o.pid < 0)
        return o;
    std::string base = "/proc/" + std::to_string(o.pid);
    std::ifstream cmd(base + "/cmdline");
    std::string arg;
    while (std::getline(cmd, arg, '\0'))
        o.command += (o.command.empty() ? "" : " ") + arg;
    char exe[PATH_MAX];
    ssize_t n = readlink((base + "/exe").c_str(), exe, sizeof exe - 1);
    if (n > 0)
        o.exe.assign(exe, (size_t)n);
    return o;
}

std::string port_owner_text(const port_owner &o)
{
    if (!o.found)
        return "no open socket (only connections that are closing)";
    std::string s = o.pid > 0 ? "pid " + std::to_string(o.pid) + " (" + o.command + ")"
                              : std::string("a socket of no process visible here");
    s += ", uid " + std::to_string(o.uid);
    s += o.listening ? ", listening" : ", not listening";
    return s;
}
