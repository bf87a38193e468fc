// The whole bridge process for a test, set up one way: a private sound
// server's environment, a capture device (a fixed monitor, or the routing
// helper of the tests), its own free ports, the web directory when asked for,
// the real model when asked for, and a stand-in browser launcher first on
// PATH, so that no test ever opens a real browser. The rest of the test's
// environment passes through (the sanitizers' options among it); only the
// bridge's own variables are cleared first (bridge_start).
#pragma once
#include <string>
#include <vector>

#include "support/child_process.h"

struct pulse_server;
struct route_stub;

struct bridge_options {
    pulse_server *pulse = nullptr;   // null: pulse_shared()
    int port = 0;                    // PORT; 0: a free port
    bool web = false;                // WEBUI_DIR = the project's webui/, and WEBUI_PORT
    int web_port = 0;                // WEBUI_PORT when web; 0: a free port other than port
    bool model = false;              // MODEL_PATH = test_model_path()
    // The routing helper's environment (route_stub_env) in place of
    // CAPTURE_DEVICE=Monitor of SystemOutput.
    const route_stub *route = nullptr;
    std::vector<std::string> env;    // applied last: "K=V" sets, "-K" removes
    std::string binary = BRIDGE_BINARY;
    bool wait_ready = true;          // bridge_process_start waits for k_ready_line
    int ready_timeout_ms = 30000;
};

struct bridge_process {
    child_process child;
    std::string dir;           // the launcher and its record; made on first start
    int port = 0, web_port = 0;   // as given to the process (web_port 0 without web)
    std::string failure;       // why the last bridge_process_start failed, for messages

    bridge_process() = default;
    bridge_process(const bridge_process &) = delete;
    bridge_process &operator=(const bridge_process &) = delete;
    ~bridge_process();   // bridge_process_stop
};

// Starts the bridge as o says; a process b still runs from an earlier start
// is killed and reaped first (b's directory is kept). With o.wait_ready, also
// waits for the ready line. False when the process could not be started, no
// private sound server could be had, or the ready line did not come; then
// b->failure says which, with the process's output.
bool bridge_process_start(bridge_process *b, const bridge_options &o = bridge_options());
// SIGKILL if still running, reap, remove the directory. Idempotent.
void bridge_process_stop(bridge_process *b);
// "state" as a GET, anything else as a POST, to /control/<what> on b's port;
// the whole reply ("" when none came within timeout_ms).
std::string bridge_control(bridge_process *b, const std::string &what, int timeout_ms = 30000);
// Every address the stand-in launcher was run with, one per line ("" when it
// never ran).
std::string bridge_browser_opened(const bridge_process *b);
