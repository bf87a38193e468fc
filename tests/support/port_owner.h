// Who holds a TCP port of this machine, read from /proc: for tests that need
// a fixed port and must say what took it when they cannot have it.
#pragma once
#include <sys/types.h>

#include <string>

struct port_owner {
    bool found = false;     // a socket on the port (not in TIME_WAIT) exists
    bool listening = false; // that socket listens
    uid_t uid = 0;          // the socket's owner
    pid_t pid = -1;         // a process holding it, -1 when none is visible
    std::string command;    // that process's arguments, joined by blanks
    std::string exe;        // that process's executable, when readable
};

// The socket bound to port on any local address (IPv4 or IPv6), a listening
// one first. Any thread; reads /proc only.
port_owner port_find_owner(int port);
// "pid 123 (/path/bridge), uid 1000, listening", for messages.
std::string port_owner_text(const port_owner &o);

// The lock that every test of this project on this machine holds while it
// uses the default ports 8765/8766, whichever checkout and whichever ctest
// run it belongs to (CTest's RESOURCE_LOCK covers one run only). The path is
// DEFAULT_PORTS_LOCK; the JavaScript test takes it with flock(1).
// Blocks until the lock is held (the descriptor to close to release it) or
// timeout_ms have passed (-1). Any thread.
int default_ports_lock(int timeout_ms);
