/*
 * Reads what a live process holds from its /proc entries: descriptor and thread counts, memory and
 * CPU use, children, descriptor targets, run state, a symbol's run-time address, and which threads
 * wait in a futex on an address, plus the rows of the kernel's TCP tables. slurp reads a whole
 * file and stat_fields splits /proc/<pid>/stat past the command name; several probes build on
 * these two. proc_symbol_address combines nm output, the executable's ELF program headers and
 * /proc/<pid>/maps, and proc_futex_waiters reads each thread's current call through
 * proc_thread_syscall.
 */
#include "support/proc_probe.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <elf.h>
#include <linux/futex.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sstream>

#include "support/test_env.h"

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
    // strtol skips the blanks after the key, so "VmRSS:\t  1234 kB" gives 1234, in the kB the file
    // prints; a missing key or unreadable file gives -1.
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
    // rfind takes the last ')', so a name with its own parentheses stays whole: "42 (a) b) S 1"
    // gives comm "a) b", out[0] = "S" and out[1] = "1", the parent pid.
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
        // Ticks to seconds: 250 user plus 50 system ticks at 100 ticks per second give 3.0.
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
        // f[1] is field 4, the parent's pid.
        if (f.size() > 1 && atol(f[1].c_str()) == (long)pid)
            out.push_back(std::string(e->d_name) + " " + f[0] + " " + comm);
    }
    closedir(d);
    return out;
}

std::string proc_fd_target(pid_t pid, int fd)
{
    char target[512];
    std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, (size_t)n) : "";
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
        // The descriptor number comes from the entry name; a descriptor closed meanwhile shows an
        // empty target.
        out.push_back(std::string(e->d_name) + " -> " + proc_fd_target(pid, atoi(e->d_name)));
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
    // Polls every 5 ms; a stat that can no longer be read (state 0) counts as ended, like a zombie
    // ('Z') or dead ('X') one.
    for (int waited = 0;; waited += 5) {
        char state = proc_state(pid);
        if (state == 0 || state == 'Z' || state == 'X')
            return true;
        if (waited >= timeout_ms)
            return false;
        usleep(5000);
    }
}

proc_usage proc_settled_usage(pid_t pid)
{
    proc_usage u = proc_read_usage(pid);
    // Starts from one read and rereads; a process that never settles returns its 31st snapshot
    // after about 3 s.
    for (int i = 0; i < 30; i++) {
        usleep(100 * 1000);
        proc_usage v = proc_read_usage(pid);
        bool same = v.fds == u.fds && v.threads == u.threads;
        u = v;
        if (same)
            break;
    }
    return u;
}

// Where the executable's first loadable segment asks to be placed: 0 for a
// position-independent one as linkers lay them out, the fixed address
// otherwise. False when the file is not a 64-bit ELF.
static bool first_load_vaddr(const std::string &exe, bool *fixed, uint64_t *vaddr)
{
    FILE *f = fopen(exe.c_str(), "rb");
    if (!f)
        return false;
    Elf64_Ehdr eh;
    bool ok = fread(&eh, sizeof eh, 1, f) == 1 && memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 &&
              eh.e_ident[EI_CLASS] == ELFCLASS64;
    bool found = false;
    // Walks the program headers at e_phoff, each e_phentsize apart, stopping at the first PT_LOAD;
    // a failed seek or read ends the walk with false.
    for (int i = 0; ok && !found && i < eh.e_phnum; i++) {
        Elf64_Phdr ph;
        ok = fseeko(f, (off_t)(eh.e_phoff + (uint64_t)i * eh.e_phentsize), SEEK_SET) == 0 &&
             fread(&ph, sizeof ph, 1, f) == 1;
        // The address is rounded down to the page: p_vaddr 0x401040 with 4096-byte pages gives
        // 0x401000.
        if (ok && ph.p_type == PT_LOAD) {
            *fixed = eh.e_type == ET_EXEC;
            *vaddr = ph.p_vaddr & ~(uint64_t)(sysconf(_SC_PAGESIZE) - 1);
            found = true;
        }
    }
    fclose(f);
    return found;
}

uintptr_t proc_symbol_address(pid_t pid, const std::string &symbol)
{
    std::string base = "/proc/" + std::to_string(pid);
    char target[4096];
    ssize_t n = readlink((base + "/exe").c_str(), target, sizeof target - 1);
    if (n <= 0)
        return 0;
    target[n] = '\0';
    std::string exe = target;

    std::string syms;
    if (run_command({"nm", "--defined-only", base + "/exe"}, &syms) != 0)
        return 0;
    uint64_t value = 0;
    bool found = false;
    std::stringstream lines(syms);
    std::string line;
    while (!found && std::getline(lines, line)) {
        std::stringstream words(line);
        std::string addr, type, name;
        // nm prints "<hex address> <type> <name>"; lines with fewer words fail the extraction, and
        // the first exact name match wins.
        if (words >> addr >> type >> name && name == symbol) {
            value = strtoull(addr.c_str(), nullptr, 16);
            found = true;
        }
    }
    bool fixed = false;
    uint64_t vaddr = 0;
    if (!found || !first_load_vaddr(base + "/exe", &fixed, &vaddr))
        return 0;
    // A fixed-address executable runs where nm says, so the symbol's value needs no shift.
    if (fixed)
        return (uintptr_t)value;

    // A position-independent executable: its mapping of file offset 0 is
    // where that first segment landed.
    std::stringstream maps(slurp(base + "/maps"));
    while (std::getline(maps, line)) {
        unsigned long long start = 0, offset = 0;
        char path[4096] = "";
        // The mapping of file offset 0 whose path equals the executable's: start minus the
        // segment's vaddr is the load bias, so start 0x7f0000, vaddr 0 and symbol 0x4010 give
        // 0x7f4010.
        if (sscanf(line.c_str(), "%llx-%*x %*s %llx %*s %*s %4095[^\n]", &start, &offset, path) == 3 &&
            offset == 0 && exe == path)
            return (uintptr_t)(start - vaddr + value);
    }
    return 0;
}

bool proc_thread_syscall(pid_t pid, pid_t tid, long *nr, unsigned long long *arg1, unsigned long long *arg2)
{
    // "<nr> <arg1> ... <arg6> <sp> <pc>" while in a system call,
    // "-1 <sp> <pc>" or "running" otherwise.
    std::string call = slurp("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall");
    // Requiring three numbers and nr >= 0 rejects both forms that are not a call; the arguments
    // are read as hex.
    return sscanf(call.c_str(), "%ld %llx %llx", nr, arg1, arg2) == 3 && *nr >= 0;
}

int proc_futex_waiters(pid_t pid, uintptr_t addr, size_t size)
{
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(tasks.c_str());
    if (!d)
        return -1;
    int n = 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        long nr = -1;
        unsigned long long word = 0, op = 0;
        if (!proc_thread_syscall(pid, (pid_t)atoi(e->d_name), &nr, &word, &op) || nr != SYS_futex)
            continue;
        // FUTEX_CMD_MASK drops the private and clock flags, so private waits count too; the first
        // argument is the futex word's address.
        int cmd = (int)(op & FUTEX_CMD_MASK);
        if ((cmd == FUTEX_WAIT || cmd == FUTEX_WAIT_BITSET) && word >= addr && word < addr + size)
            n++;
    }
    closedir(d);
    return n;
}

std::vector<proc_tcp_socket> proc_tcp_sockets(const char *table)
{
    // Lines of "sl local rem st queues timer retransmits uid timeout inode",
    // each address "<hex address>:<hex port>", after one line of titles.
    std::vector<proc_tcp_socket> rows;
    std::stringstream text(slurp(table));
    std::string line;
    std::getline(text, line);
    while (std::getline(text, line)) {
        char local[64], remote[64];
        proc_tcp_socket s;
        unsigned long uid = 0;
        // The skipped fields are the slot number, the two queue sizes, the timer, the retransmits
        // and the timeout; a row not yielding all 7 values is left out.
        if (sscanf(line.c_str(), " %*d: %63[0-9A-Fa-f]:%x %63[0-9A-Fa-f]:%x %x %*x:%*x %*x:%*x %*x %lu %*d %lu",
                   local, &s.local_port, remote, &s.remote_port, &s.state, &uid, &s.inode) != 7)
            continue;
        s.local_addr = local;
        s.remote_addr = remote;
        s.uid = (uid_t)uid;
        rows.push_back(s);
    }
    return rows;
}

bool proc_tcp_accepted(int client_fd)
{
    sockaddr_in self{}, peer{};
    socklen_t len = sizeof self;
    if (getsockname(client_fd, (sockaddr *)&self, &len) != 0 || self.sin_family != AF_INET)
        return false;
    len = sizeof peer;
    if (getpeername(client_fd, (sockaddr *)&peer, &len) != 0)
        return false;
    // The server end has the client's address as its remote one; the kernel
    // prints an IPv4 address as the hex of its raw 32-bit value.
    char self_addr[16], peer_addr[16];
    snprintf(self_addr, sizeof self_addr, "%08X", (unsigned)self.sin_addr.s_addr);
    snprintf(peer_addr, sizeof peer_addr, "%08X", (unsigned)peer.sin_addr.s_addr);
    for (const proc_tcp_socket &s : proc_tcp_sockets("/proc/net/tcp")) {
        // Only the IPv4 table is searched, in line with the AF_INET check above; the server end's
        // row has the ends swapped.
        if (s.local_addr == peer_addr && s.local_port == ntohs(peer.sin_port) && s.remote_addr == self_addr &&
            s.remote_port == ntohs(self.sin_port))
            return s.inode != 0;
    }
    return false;
}
