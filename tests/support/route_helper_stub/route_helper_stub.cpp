// The routing helper that the tests give the bridge: run as
// "<program> <verb> <sink>", it does what the files in $ROUTE_HELPER_DIR say,
// read afresh at every run, so a test may change them between runs, also
// while the bridge runs (support/route_stub.h writes and reads them):
//
//   runs             appended first: one line "<verb> <sink> <pid>" per run
//   <verb>.delay_ms  the run waits this long before it acts; the process
//                    itself waits, so the recorded pid is the one to signal,
//                    and a killed run leaves no child behind
//   <verb>.hold      after its delay, the run waits until the file this
//                    setting names (in the same directory) exists: a test
//                    holds it as long as it needs and lets it go by writing
//                    that file
//   <verb>.exit      the run's exit status (default 0); a failing run acts
//                    on nothing
//   map              "up" copies it to $BRIDGE_CHANNEL_MAP; "down" removes
//                    that file
//   null-sink        "up" creates a null sink named <sink> with this text as
//                    its description and keeps the module's index in the
//                    file "module"; "down" unloads that module. A pactl
//                    that fails ends the run with status 2 (up) or 3 (down).
//
// Without ROUTE_HELPER_DIR the run ends with status 64 and does nothing.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

static std::string g_dir;

static bool read_setting(const char *name, std::string *out)
{
    std::string path = g_dir + "/" + name;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == NULL)
        return false;
    out->clear();
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out->append(buf, n);
    fclose(f);
    return true;
}

static long setting_number(const std::string &verb, const char *suffix, long fallback)
{
    std::string text;
    if (!read_setting((verb + suffix).c_str(), &text))
        return fallback;
    return strtol(text.c_str(), NULL, 10);
}

static bool write_whole(const std::string &path, const std::string &text, int flags)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
    if (fd < 0)
        return false;
    // One write, so that runs appended at the same time never interleave.
    bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    close(fd);
    return ok;
}

static void wait_ms(long ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Runs pactl with args; true when it exits 0. Its first output line goes to
// *first_line (the module index of a load-module).
static bool pactl(const std::vector<std::string> &args, std::string *first_line)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return false;
    pid_t pid = fork();
    if (pid < 0) {
        close(p[0]);
        close(p[1]);
        return false;
    }
    if (pid == 0) {
        dup2(p[1], 1);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>("pactl"));
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(NULL);
        execvp("pactl", argv.data());
        _exit(127);
    }
    close(p[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            out.append(buf, (size_t)n);
    close(p[0]);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (first_line)
        *first_line = out.substr(0, out.find_first_of("\r\n"));
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

static int route_up(const std::string &sink)
{
    std::string description, module;
    if (read_setting("null-sink", &description)) {
        if (!pactl({"load-module", "module-null-sink", "sink_name=" + sink,
                    "sink_properties=device.description=" + description},
                   &module) ||
            !write_whole(g_dir + "/module", module, O_TRUNC))
            return 2;
    }
    std::string map;
    const char *map_path = getenv("BRIDGE_CHANNEL_MAP");
    if (read_setting("map", &map) && map_path != NULL && !write_whole(map_path, map, O_TRUNC))
        return 2;
    return 0;
}

static int route_down()
{
    const char *map_path = getenv("BRIDGE_CHANNEL_MAP");
    std::string unused, module;
    if (read_setting("map", &unused) && map_path != NULL)
        unlink(map_path);
    if (read_setting("module", &module)) {
        if (!pactl({"unload-module", module}, NULL))
            return 3;
        unlink((g_dir + "/module").c_str());
    }
    return 0;
}

int main(int argc, char **argv)
{
    const char *dir = getenv("ROUTE_HELPER_DIR");
    if (dir == NULL || dir[0] == '\0')
        return 64;
    g_dir = dir;
    std::string verb = argc > 1 ? argv[1] : "", sink = argc > 2 ? argv[2] : "";
    write_whole(g_dir + "/runs", verb + " " + sink + " " + std::to_string((long)getpid()) + "\n", O_APPEND);

    long delay = setting_number(verb, ".delay_ms", 0);
    if (delay > 0)
        wait_ms(delay);
    std::string hold;
    if (read_setting((verb + ".hold").c_str(), &hold)) {
        std::string release = g_dir + "/" + hold;
        while (access(release.c_str(), F_OK) != 0)
            wait_ms(10);
    }
    int status = (int)setting_number(verb, ".exit", 0);
    if (status != 0)
        return status;
    if (verb == "up")
        return route_up(sink);
    if (verb == "down")
        return route_down();
    return 0;
}
