// A connected TCP pair on 127.0.0.1 for tests that play both ends of a
// connection: the bridge's side and its client's.
#pragma once

struct tcp_pair {
    int server = -1;   // the accepted side
    int client = -1;   // the connecting side
};

// Connects a fresh pair through a listener of its own, closed again before
// returning. client_rcvbuf > 0 is set as the client's SO_RCVBUF before it
// connects, so the window it offers is small from the first byte on. On
// failure the side that could not be made is -1.
tcp_pair tcp_pair_open(int client_rcvbuf = 0);
