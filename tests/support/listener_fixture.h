// The real WebSocket listener (ws_server_thread) on a free port, in-process,
// over freshly initialised client slots, with the log captured: what main
// sets up around the listener, for tests of the slots and of the connection
// threads behind them.
#pragma once
#include <pthread.h>
#include <stdint.h>

#include <string>

#include <gtest/gtest.h>

#include "support/stderr_capture.h"

// A consistent copy of one slot, read under its locks one after the other.
struct slot_view {
    int fd;
    int in_use;
    int streaming;
    uint32_t generation;
    int thread_started;
};
slot_view read_slot(int i);
// Slots with in_use / streaming set, counted under g_clientsLock.
int count_in_use();
int count_streaming();

class ListenerTest : public ::testing::Test {
protected:
    // clients_init, g_running 1, a free port in g_listenPort, log captured.
    // The listener is not started yet.
    void SetUp() override;
    // Ends the listener as main does, then clients_shutdown; destroys the
    // slot locks; prints the log of a failed test.
    void TearDown() override;
    // Starts ws_server_thread and waits for its listening line.
    void start_listener();
    // What main does at shutdown, in its order: clear g_running, join the
    // listener, close its socket. Idempotent.
    void stop_listener();
    std::string log_text();
    // Lines of the log equal to line.
    int log_count(const std::string &line);

    pthread_t listener_{};
    bool listener_running_ = false;
    stderr_capture log_;
    int port_ = 0;
};
