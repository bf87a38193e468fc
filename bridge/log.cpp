// The log. Any thread may write; g_logLock is the innermost lock and is held
// only for the three writes and the flush of one line, never while formatting.
#include "bridge/log.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

pthread_mutex_t g_logLock = PTHREAD_MUTEX_INITIALIZER;

void log_msg(const char *fmt, ...)
{
    // 1024 bytes on the caller's stack: no allocation, and vsnprintf cuts a
    // longer text after 1023 bytes and always terminates it.
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);

    pthread_mutex_lock(&g_logLock);
    fputs("[bridge] ", stderr);
    fputs(line, stderr);
    fputc('\n', stderr);
    fflush(stderr);
    pthread_mutex_unlock(&g_logLock);
}

static const char *level_name(uint32_t level)
{
    switch (level) {
    case 4: return "DEBUG";
    case 3: return "INFO";
    case 2: return "WARNING";
    default: return "ERROR";
    }
}

void miniaudio_log_callback(void *user_data, uint32_t level, const char *message)
{
    (void)user_data;
    if (message == NULL)
        return;
    size_t len = strlen(message);
    while (len > 0 && (message[len - 1] == '\n' || message[len - 1] == '\r'))
        len--;
    log_msg("[ma %s] %.*s", level_name(level), (int)len, message);
}
