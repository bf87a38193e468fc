/*
 * Drives the routing helper stub from the test side. Each route_stub owns a temporary directory
 * whose setting files the stub reads at every run and whose "runs" file it appends to. The
 * functions here write those settings, parse the runs back, and clean up. route_stub_env passes
 * the directory, the stub's path and the channel map path to a bridge process. route_stub_undo and
 * route_stub_free kill leftover runs and unload a leftover null-sink module, and free then removes
 * the directory.
 */
#include "support/route_stub.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include "support/test_env.h"

const char *route_stub_program()
{
    return ROUTE_HELPER_STUB;
}

bool route_stub_init(route_stub *s)
{
    s->dir = make_temp_dir("route-stub");
    return !s->dir.empty();
}

void route_stub_undo(const route_stub *s)
{
    // Each recorded pid is checked by route_stub_alive before it is signalled.
    for (const route_run &r : route_stub_runs(s))
        route_stub_kill(r.pid);
    // A sink whose "down" never ran would change the devices of later tests.
    std::string module = read_file(s->dir + "/module");
    // The module file is removed only when the unload succeeds. pactl runs with this process's
    // environment.
    if (!module.empty() && run_command({"pactl", "unload-module", module}) == 0)
        unlink((s->dir + "/module").c_str());
}

void route_stub_free(route_stub *s)
{
    // An empty dir means never initialised or already freed, so there is nothing to do.
    if (s->dir.empty())
        return;
    route_stub_undo(s);
    remove_tree(s->dir);
    s->dir.clear();
}

std::string route_stub_map_path(const route_stub *s)
{
    return s->dir + "/channels";
}

std::vector<std::string> route_stub_env(const route_stub *s)
{
    return {std::string("BRIDGE_ROUTE_HELPER=") + route_stub_program(), "ROUTE_HELPER_DIR=" + s->dir,
            "BRIDGE_CHANNEL_MAP=" + route_stub_map_path(s)};
}

void route_stub_set(const route_stub *s, const std::string &name, const char *value)
{
    if (value)
        write_file(s->dir + "/" + name, value);
    else
        unlink((s->dir + "/" + name).c_str());
}

std::vector<route_run> route_stub_runs(const route_stub *s)
{
    std::vector<route_run> runs;
    std::string text = read_file(s->dir + "/runs");
    size_t pos = 0;
    // Only complete, newline-ended lines are parsed.
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            break;   // a run still writing its line
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        // "<verb> <sink> <pid>": the sink may hold blanks or be empty.
        size_t first = line.find(' '), last = line.rfind(' ');
        // Lines with fewer than two spaces are skipped.
        if (first == std::string::npos || last == first)
            continue;
        route_run r;
        r.verb = line.substr(0, first);
        r.sink = line.substr(first + 1, last - first - 1);
        r.pid = atol(line.c_str() + last + 1);
        runs.push_back(r);
    }
    return runs;
}

std::vector<std::string> route_stub_calls(const route_stub *s)
{
    std::vector<std::string> calls;
    for (const route_run &r : route_stub_runs(s))
        calls.push_back(r.verb + " " + r.sink);
    return calls;
}

bool route_stub_alive(long pid)
{
    if (pid <= 0)
        return false;
    // argv[0] is the helper as the bridge was given it: the program's path.
    std::string cmd = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::string program = route_stub_program();
    // The comparison includes the terminating NUL, so a path that merely begins with the program's
    // path does not match. A pid whose cmdline cannot be read gives "" and fails.
    return cmd.compare(0, program.size() + 1, program + '\0') == 0;
}

void route_stub_kill(long pid)
{
    if (route_stub_alive(pid))
        kill((pid_t)pid, SIGKILL);
}
