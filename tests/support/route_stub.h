// The routing helper of the tests: one program (route_helper_stub, built
// from support/route_helper_stub/), its behaviour chosen per test by setting
// files in a directory of the test's own, which it reads afresh at every run
// (so they may change between runs, also while a bridge process runs):
//
//   route_stub_set(s, "up.exit", "1")        "up" exits 1 and does nothing
//   route_stub_set(s, "down.delay_ms", "60000")  "down" outlives any wait
//   route_stub_set(s, "up.hold", "go")       "up" waits until the file "go"
//                                            exists: route_stub_set(s, "go", "")
//   route_stub_set(s, "map", "CAPTURE_DEVICE=...\n")  what "up" writes into
//                                            the channel map ("down" removes it)
//   route_stub_set(s, "null-sink", "Routed_x")  "up" creates a null sink named
//                                            after the sink argument with this
//                                            description, "down" removes it
//
// Every run is recorded as "<verb> <sink> <pid>" (route_stub_runs).
#pragma once
#include <string>
#include <vector>

struct route_stub {
    std::string dir;   // settings and records; empty until route_stub_init
};

// The program itself, for a helper path given to a process by hand.
const char *route_stub_program();
// Makes a fresh settings directory; false on failure.
bool route_stub_init(route_stub *s);
// Undoes what runs left behind: kills every recorded run still alive and
// unloads a null sink that no "down" removed (pactl with this process's
// environment, so the server the test points at).
void route_stub_undo(const route_stub *s);
// route_stub_undo, then removes the directory. Idempotent.
void route_stub_free(route_stub *s);
// The bridge's environment for it: BRIDGE_ROUTE_HELPER, ROUTE_HELPER_DIR and
// BRIDGE_CHANNEL_MAP (route_stub_map_path) as "K=V".
std::vector<std::string> route_stub_env(const route_stub *s);
std::string route_stub_map_path(const route_stub *s);
// Writes the setting name with value, or removes it when value is null.
void route_stub_set(const route_stub *s, const std::string &name, const char *value);

struct route_run {
    std::string verb, sink;
    long pid = 0;
};
// Every run so far, in order.
std::vector<route_run> route_stub_runs(const route_stub *s);
// The runs as "<verb> <sink>", in order.
std::vector<std::string> route_stub_calls(const route_stub *s);
// True while pid is a run of the stand-in that has not been reaped (a
// process that reused the number is not one).
bool route_stub_alive(long pid);
// SIGKILLs pid if it is still a run of the stand-in; never another process.
void route_stub_kill(long pid);
