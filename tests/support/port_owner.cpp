/*
 * Finds which socket and process hold a local TCP port by scanning the kernel's /proc/net tables
 * and then every process's descriptor links for that socket's inode, and words the result for
 * messages. port_find_owner runs scan_table on the IPv4 then the IPv6 table, passes the inode to
 * holder_of, and reads that process's command line and executable. default_ports_lock is a
 * separate machine-wide file lock taken by polling.
 */
#include "support/port_owner.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/proc_probe.h"
#include "support/test_env.h"

namespace {

const unsigned kTcpStateListen = 0x0A;
const unsigned kTcpStateTimeWait = 0x06;

// Finds the first socket on port in one /proc/net table; listening sockets
// win over others. Fills *o and the socket's inode.
void scan_table(const char *path, int port, port_owner *o, unsigned long *inode)
{
    for (const proc_tcp_socket &s : proc_tcp_sockets(path)) {
        if (s.local_port != (unsigned)port || s.state == kTcpStateTimeWait)
            continue;
        bool listening = s.state == kTcpStateListen;
        // Skip when a socket is already kept and either it listens or this one does not: the first
        // socket wins unless a later one listens, in either table.
        if (o->found && (o->listening || !listening))
            continue;
        o->found = true;
        o->listening = listening;
        o->uid = s.uid;
        *inode = s.inode;
    }
}

// The first process with a descriptor on socket inode, or -1.
pid_t holder_of(unsigned long inode)
{
    std::string want = " -> socket:[" + std::to_string(inode) + "]";
    DIR *procs = opendir("/proc");
    if (procs == NULL)
        return -1;
    pid_t found = -1;
    struct dirent *p;
    while (found < 0 && (p = readdir(procs)) != NULL) {
        char *end;
        // Only all-digit names are processes; entries such as self fail the *end check.
        long pid = strtol(p->d_name, &end, 10);
        if (*end != '\0' || pid <= 0)
            continue;
        // Another user's process, or one gone meanwhile, lists nothing.
        for (const std::string &fd : proc_fd_targets((pid_t)pid)) {
            // Matches a line ending in " -> socket:[<inode>]"; requiring the line to be longer
            // ensures a descriptor number precedes it.
            if (fd.size() > want.size() && fd.compare(fd.size() - want.size(), want.size(), want) == 0) {
                found = (pid_t)pid;
                break;
            }
        }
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
    // cmdline holds NUL-separated arguments, so "a\0b\0" becomes "a b".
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

int default_ports_lock(int timeout_ms)
{
    int fd = open(DEFAULT_PORTS_LOCK, O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return -1;
    // Another user's run must be able to open it too, whatever our umask.
    (void)fchmod(fd, 0666);
    // flock with LOCK_NB is retried by wait_until until it succeeds or time runs out; the lock
    // lasts until the returned descriptor is closed.
    bool held = wait_until([fd] { return flock(fd, LOCK_EX | LOCK_NB) == 0; }, timeout_ms);
    if (!held) {
        close(fd);
        return -1;
    }
    return fd;
}
