/*
 * Runs a private PulseAudio daemon as a child of the test process and tracks it through a
 * pulse_server record. pulse_start makes a temporary directory, and launch forks and execs the
 * daemon with its own run and home subdirectories and a native socket in that directory, then
 * polls until pactl answers. pulse_restart reuses the same directory and socket path, killing and
 * reaping any server still running first. pulse_stop terminates and reaps the server and deletes
 * the directory, while pulse_env and pulse_pactl point clients at the socket. pulse_shared starts
 * one process-wide server on first use and registers its stop with atexit.
 */
#include "support/pulse_server.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/test_env.h"

// Starts the server in ps->dir, which exists already.
static bool launch(pulse_server *ps, const std::vector<std::string> &extra_modules)
{
    // On a restart both subdirectories already exist, so the mkdir calls fail and the existing
    // ones are used.
    std::string run = ps->dir + "/run", home = ps->dir + "/home";
    mkdir(run.c_str(), 0700);
    mkdir(home.c_str(), 0700);
    ps->socket = ps->dir + "/native";

    // "-n" skips the default startup script, so only the modules listed with "-L" load, and an
    // exit idle time of -1 keeps an unused server alive.
    std::vector<std::string> argv = {
        "pulseaudio", "--system=false", "-n", "--daemonize=no", "--exit-idle-time=-1",
        "--disallow-exit=yes", "--disallow-module-loading=no", "--use-pid-file=no",
        "--log-target=file:" + ps->dir + "/pulse.log", "--log-level=info",
        "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + ps->socket,
        "-L", "module-null-sink sink_name=sysout rate=48000 sink_properties=device.description=SystemOutput",
        "-L", "module-null-sink sink_name=speakers rate=48000 sink_properties=device.description=Speakers",
    };
    for (const auto &m : extra_modules) {
        argv.push_back("-L");
        argv.push_back(m);
    }
    // Its runtime directory is its own, whatever the test process's
    // environment names: a runtime path inherited from an earlier server
    // would make it create that server's removed directory again.
    std::vector<std::string> envs = {"XDG_RUNTIME_DIR=" + run, "PULSE_RUNTIME_PATH=" + run, "HOME=" + home};
    // These pointers point into the strings of argv, which must stay unchanged until execvp.
    std::vector<char *> args;
    for (auto &s : argv)
        args.push_back(&s[0]);
    args.push_back(nullptr);
    // The parent's pid is taken before the fork so that the child can tell whether the parent died
    // before the death signal was set.
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        // PR_SET_PDEATHSIG only covers a parent death after this call. If the parent is already
        // gone, the child has been reparented, getppid differs, and the child exits.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(127);
        // putenv keeps pointers to these strings, which live in the child's copy of envs until
        // exec.
        for (auto &e : envs)
            putenv(&e[0]);
        int devnull = open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            dup2(devnull, 0);
            dup2(devnull, 1);
            dup2(devnull, 2);
        }
        // Clears the signal mask inherited from the test process, so that the daemon receives
        // SIGTERM from pulse_stop.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    ps->pid = pid;
    // Waits up to 500 × 10 ms, about 5 s. Readiness needs both the socket file and a successful
    // "pactl info".
    for (int i = 0; i < 500; i++) {
        if (file_exists(ps->socket) && pulse_pactl(ps, {"info"}) == 0) {
            pulse_pactl(ps, {"set-default-sink", "speakers"});
            return true;
        }
        int st;
        // The child already exited, for example with 127 when exec failed, so it is reaped here
        // and the start fails.
        if (waitpid(pid, &st, WNOHANG) == pid) {
            ps->pid = -1;
            return false;
        }
        usleep(10000);
    }
    // On a time-out, pulse_stop kills and reaps the child and also removes the directory.
    pulse_stop(ps);
    return false;
}

bool pulse_start(pulse_server *ps, const std::vector<std::string> &extra_modules)
{
    ps->dir = make_temp_dir("pulse");
    if (ps->dir.empty())
        return false;
    return launch(ps, extra_modules);
}

bool pulse_restart(pulse_server *ps, const std::vector<std::string> &extra_modules)
{
    // A restart needs the directory of an earlier start, which pulse_stop clears.
    if (ps->dir.empty())
        return false;
    if (ps->pid > 0) {
        // SIGKILL gives an abrupt death, with no clean shutdown of the old server.
        kill(ps->pid, SIGKILL);
        int st;
        waitpid(ps->pid, &st, 0);
        ps->pid = -1;
    }
    return launch(ps, extra_modules);
}

bool pulse_running(const pulse_server *ps)
{
    // Signal 0 only checks that the pid can still be signalled.
    return ps->pid > 0 && kill(ps->pid, 0) == 0;
}

void pulse_stop(pulse_server *ps)
{
    if (ps->pid > 0) {
        // Allows 300 × 10 ms, about 3 s, for an orderly exit before falling back to SIGKILL.
        kill(ps->pid, SIGTERM);
        int st;
        for (int i = 0; i < 300; i++) {
            if (waitpid(ps->pid, &st, WNOHANG) == ps->pid) {
                ps->pid = -1;
                break;
            }
            usleep(10000);
        }
        if (ps->pid > 0) {
            kill(ps->pid, SIGKILL);
            waitpid(ps->pid, &st, 0);
            ps->pid = -1;
        }
    }
    // Clearing dir makes a second pulse_stop do nothing.
    if (!ps->dir.empty()) {
        remove_tree(ps->dir);
        ps->dir.clear();
    }
}

std::vector<std::string> pulse_env(const pulse_server *ps)
{
    return {"PULSE_SERVER=unix:" + ps->socket, "XDG_RUNTIME_DIR=" + ps->dir + "/run",
            "PULSE_RUNTIME_PATH=" + ps->dir + "/run"};
}

int pulse_pactl(const pulse_server *ps, const std::vector<std::string> &args, std::string *out)
{
    std::vector<std::string> argv = {"pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv, out, pulse_env(ps));
}

static pulse_server g_shared;
static bool g_sharedStarted;

static void stop_shared(void)
{
    pulse_stop(&g_shared);
}

pulse_server *pulse_shared()
{
    // The flag is set before the start, so a failed start is not retried and later calls get
    // nullptr.
    if (!g_sharedStarted) {
        g_sharedStarted = true;
        if (!pulse_start(&g_shared))
            return nullptr;
        atexit(stop_shared);
    }
    // Returns nullptr once the shared server has been stopped, because pid is then -1.
    return g_shared.pid > 0 ? &g_shared : nullptr;
}
