// A private PulseAudio server for one test program: its own runtime
// directory, the native protocol on a private socket, and two null sinks:
//   "sysout"   (description "SystemOutput"): stands for the system output;
//              miniaudio lists its monitor as "Monitor of SystemOutput".
//   "speakers" (description "Speakers"): stands for the speakers; the default
//              sink, so a default output device plays here.
// The server is our child with a parent-death signal, so it never outlives
// the test program, whatever happens to it.
#pragma once
#include <string>
#include <vector>

struct pulse_server {
    std::string dir;                 // private runtime dir, home and socket
    std::string socket;              // <dir>/native
    int pid = -1;
};

// extra_modules: additional "-L" module lines, e.g. "module-stream-restore".
bool pulse_start(pulse_server *ps, const std::vector<std::string> &extra_modules = {});
void pulse_stop(pulse_server *ps);   // idempotent; removes the directory
// A new server in the same directory, on the same socket path, after the
// previous one died or was killed (a running one is killed and reaped first):
// what clients see when the sound server restarts under them. False when ps
// was never started or the new server does not come up.
bool pulse_restart(pulse_server *ps, const std::vector<std::string> &extra_modules = {});
bool pulse_running(const pulse_server *ps);
// Environment entries that point a client (the bridge, pactl, paplay) here.
std::vector<std::string> pulse_env(const pulse_server *ps);
// Runs pactl against the server; returns its exit status, output in *out.
int pulse_pactl(const pulse_server *ps, const std::vector<std::string> &args, std::string *out = nullptr);

// A gtest-friendly fixture base: one server for the whole test program.
// Call pulse_shared() from a test; it starts on first use and stops at exit.
pulse_server *pulse_shared();
