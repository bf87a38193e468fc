// Process start-up, configuration and shutdown.
//
// Lock order of the whole system (each line: outer before inner):
//   a slot's send_lock  before g_clientsLock
//   g_controlLock       before g_denLock before g_playbackLock
//   g_controlLock       before g_pulseRouteLock
//   g_logLock           last, always
#pragma once
#include <atomic>
#include <pthread.h>

// Written by handle_signal and the main thread; polled by the broadcast
// thread and both listener threads, which end once it is 0.
extern std::atomic<int> g_running;

// Set once by the main thread before the threads that read them start.
extern int g_listenPort;              // PORT, default 8765
extern int g_httpPort;                // WEBUI_PORT, default 8766
extern char g_webuiDir[4096];         // WEBUI_DIR with a trailing "/", or ""
// g_httpPort while the bridge's own web-page listener holds that port (set by
// http_server_thread once it has bound it, cleared by the shutdown), else 0.
// The Origin check admits pages from this port only then: a port that another
// program holds, or that nothing of ours listens on, serves pages that are
// not ours.
extern std::atomic<int> g_webuiHttpPort;

// Parses a port setting: a base-10 integer 1..65535 as strtol reads it,
// consuming the whole text. Returns 0 and stores it, or -1. Pure.
int parse_port_value(const char *text, int *out);

// Reads PORT, WEBUI_DIR and WEBUI_PORT into g_listenPort, g_httpPort and
// g_webuiDir with their warnings. Main thread, before the threads start.
void read_network_settings(void);

// SIGINT/SIGTERM handler: stores 0 in g_running, nothing else.
void handle_signal(int sig);

// Frees both ring buffers and destroys the 32 slot locks. Last step of every
// exit after the rings exist. Main thread, after every other thread ended.
void bridge_cleanup(void);

// The whole life of the process; returns the exit status (0 or 1).
int bridge_main(void);
