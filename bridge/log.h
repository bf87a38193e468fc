// The service's one log: lines on standard error, each "[bridge] " + text.
#pragma once
#include <pthread.h>
#include <stdint.h>

// Guards the writing of one line. Innermost lock of the system: nothing else
// is taken while it is held.
extern pthread_mutex_t g_logLock;

// Formats one line (at most 1023 bytes of text; a longer text is cut) and
// writes "[bridge] ", the text and a newline under g_logLock, then flushes.
// Any thread, any locks held. Not for signal handlers or forked children.
void log_msg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// miniaudio's log callback: passes the library's messages into the log as
// "[ma LEVEL] text" with trailing CR/LF removed. A null message writes nothing.
// Called by the library from any thread, device threads included.
void miniaudio_log_callback(void *user_data, uint32_t level, const char *message);
