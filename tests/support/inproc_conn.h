// One real loopback connection whose server end is handled in this process:
// a handler such as handle_connection runs on its own thread against the
// accepted socket, exactly as a connection thread of the bridge would, and
// the test talks to it through the client end.
#pragma once
#include <string>
#include <thread>

struct inproc_conn {
    int client_fd = -1;          // the test's end
    int server_fd = -1;          // the handler's end; closed after the handler
    std::thread server;
    int result = -2;             // the handler's result once it returned
};

// Connects client and server ends over 127.0.0.1 and starts
// handler(server_fd) on a thread; recv_timeout_ms (>0) is set on the server
// end first, as the connection threads do. Returns false on a socket error.
bool inproc_open(inproc_conn *c, int (*handler)(int), int recv_timeout_ms = 5000);
// Joins the handler (it closes server_fd afterwards) and returns its result.
int inproc_finish(inproc_conn *c);
// Closes the client end if still open (after inproc_finish).
void inproc_close(inproc_conn *c);

struct inproc_reply {
    std::string bytes;           // everything the server sent until it closed
    int result = -2;             // handler result
};
// Sends raw in one piece, optionally half-closes, reads until the server
// closes, and returns the handler's result with the reply bytes.
inproc_reply inproc_exchange(int (*handler)(int), const std::string &raw, bool shut_write = false,
                             int recv_timeout_ms = 5000);
