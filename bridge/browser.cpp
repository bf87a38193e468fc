// Opening the web page in the desktop's browser, once, at start-up.
//
// Threads: the main thread runs open_browser while the listener and broadcast
// threads already run. A launcher still running after its ~400 ms is handed
// to a small detached thread that blocks in waitpid on that pid alone, so the
// launcher (which may have become the browser itself) is collected whenever
// it ends and never stays a zombie for the rest of the service's life.
//
// Locks: none taken here except g_logLock through log_msg.
//
// Deliberately not done: no waitpid(-1) and no SIGCHLD handler, which could
// collect the routing helper's status before route_reap sees it; no double
// fork, which would hide the launcher's own exit status 127 behind an
// intermediate process.
#include "bridge/browser.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "bridge/child_exec.h"
#include "bridge/log.h"

// The control port webui/monideck.html uses when its address names none.
#define PAGE_DEFAULT_CONTROL_PORT 8765

void page_address(char *out, size_t size, int page_port, int control_port)
{
    // The default ports keep the plain address users already know.
    if (control_port == PAGE_DEFAULT_CONTROL_PORT)
        snprintf(out, size, "http://127.0.0.1:%d/monideck.html", page_port);
    else
        snprintf(out, size, "http://127.0.0.1:%d/monideck.html?port=%d", page_port, control_port);
}

// Runs in the forked child of a multithreaded process: only async-signal-safe
// calls, no lock, no log.
static void exec_launcher(const char *launcher, const char *url)
{
    int fd = open("/dev/null", O_RDWR);
    if (fd >= 0) {
        dup2(fd, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        if (fd > 2)
            close(fd);
    }
    child_prepare_exec();
    execlp(launcher, launcher, url, (char *)nullptr);
    _exit(127);
}

static void *reap_launcher(void *arg)
{
    pid_t pid = (pid_t)(intptr_t)arg;
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return nullptr;
}

// Leaves the still-running launcher pid to be collected when it ends.
static void reap_later(pid_t pid)
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    pthread_create(&t, &attr, reap_launcher, (void *)(intptr_t)pid);
    pthread_attr_destroy(&attr);
}

void open_browser(const char *url)
{
    static const char *const launchers[] = {"xdg-open", "sensible-browser", "x-www-browser"};

    for (const char *launcher : launchers) {
        int status = 0;
        pid_t pid = fork();
        if (pid < 0)
            break;
        if (pid == 0)
            exec_launcher(launcher, url);

        // 40 x 10 ms: long enough for a missing launcher's exec to fail and
        // exit 127, short enough not to hold up the ready line. A launcher
        // that hands off to a running browser usually ends well within it.
        pid_t r = 0;
        for (int i = 0; i < 40; i++) {
            do {
                r = waitpid(pid, &status, WNOHANG);
            } while (r < 0 && errno == EINTR);
            if (r != 0)
                break;
            struct timespec ts = {0, 10 * 1000 * 1000};
            nanosleep(&ts, nullptr);
        }
        if (r == pid && WIFEXITED(status) && WEXITSTATUS(status) == 127)
            continue;
        if (r != pid)
            reap_later(pid);
        log_msg("opened the web page in the default browser: %s", url);
        return;
    }
    log_msg("warning: could not open the web page in the default browser; open %s manually", url);
}
