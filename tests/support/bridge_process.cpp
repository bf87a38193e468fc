/*
 * Starts and stops the bridge binary as a child process for tests, building its environment from
 * bridge_options and keeping the reason for a failed start in failure. bridge_process_start reuses
 * the child_process and temporary directory held in bridge_process, so a second start kills the
 * earlier process but keeps the directory and its record of opened addresses. bridge_process_stop,
 * which the destructor also runs, kills and reaps the process and removes the directory.
 * bridge_control and bridge_browser_opened read back what the running process did: one over HTTP
 * on its port, the other from the launcher's record file.
 */
#include "support/bridge_process.h"

#include <stdlib.h>

#include "support/net_client.h"
#include "support/pulse_server.h"
#include "support/route_stub.h"
#include "support/test_env.h"

bridge_process::~bridge_process()
{
    bridge_process_stop(this);
}

// The stand-in browser launcher, as dir/xdg-open: it appends its argument to
// dir/opened and exits 0.
static void write_browser_launcher(const std::string &dir)
{
    write_file(dir + "/xdg-open", "#!/bin/sh\necho \"$1\" >> \"$(dirname \"$0\")/opened\"\nexit 0\n", 0755);
}

bool bridge_process_start(bridge_process *b, const bridge_options &o)
{
    // Kills and reaps any process left from an earlier start before the child_process is reused;
    // on a fresh one it does nothing.
    child_stop(&b->child);
    b->failure.clear();
    pulse_server *ps = o.pulse ? o.pulse : pulse_shared();
    if (ps == nullptr) {
        b->failure = "could not start a private PulseAudio server";
        return false;
    }
    // The directory and the launcher are made only on the first start, so addresses recorded
    // before a restart stay readable.
    if (b->dir.empty()) {
        b->dir = make_temp_dir("bridge");
        if (b->dir.empty()) {
            b->failure = "could not make a temporary directory";
            return false;
        }
        write_browser_launcher(b->dir);
    }
    b->port = o.port > 0 ? o.port : free_port();
    b->web_port = 0;
    if (o.web) {
        b->web_port = o.web_port;
        // Loops until the web port is positive and differs from the bridge port: with web_port 0
        // and port 8080, free ports are drawn until one is not 8080.
        while (b->web_port <= 0 || b->web_port == b->port)
            b->web_port = free_port();
    }
    const char *path = getenv("PATH");
    std::vector<std::string> env = pulse_env(ps);
    // The directory goes first on PATH, so the bridge's xdg-open resolves to the script written
    // above.
    env.push_back("PATH=" + b->dir + ":" + (path ? path : "/usr/bin:/bin"));
    env.push_back("PORT=" + std::to_string(b->port));
    if (o.web) {
        env.push_back("WEBUI_DIR=" BRIDGE_SOURCE_DIR "/webui");
        env.push_back("WEBUI_PORT=" + std::to_string(b->web_port));
    }
    if (o.model)
        env.push_back("MODEL_PATH=" + test_model_path());
    if (o.route) {
        std::vector<std::string> routed = route_stub_env(o.route);
        env.insert(env.end(), routed.begin(), routed.end());
    } else {
        env.push_back("CAPTURE_DEVICE=Monitor of SystemOutput");
    }
    // The caller's entries come last, so in child_start they replace or remove anything set above.
    env.insert(env.end(), o.env.begin(), o.env.end());
    if (!bridge_start(&b->child, env, "", o.binary)) {
        b->failure = "could not start " + o.binary;
        return false;
    }
    if (o.wait_ready && child_wait_line(&b->child, k_ready_line, o.ready_timeout_ms) < 0) {
        b->failure = "no ready line within " + std::to_string(o.ready_timeout_ms) + " ms:\n" + child_output(&b->child);
        return false;
    }
    return true;
}

void bridge_process_stop(bridge_process *b)
{
    child_stop(&b->child);
    if (!b->dir.empty()) {
        remove_tree(b->dir);
        b->dir.clear();
    }
}

std::string bridge_control(bridge_process *b, const std::string &what, int timeout_ms)
{
    return http_simple(b->port, what == "state" ? "GET" : "POST", "/control/" + what, "", timeout_ms);
}

std::string bridge_browser_opened(const bridge_process *b)
{
    return read_file(b->dir + "/opened");
}
