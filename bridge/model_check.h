// Model check: the speech model is first loaded in a throw-away child process
// (the library ends or aborts the whole process on some bad model files); the
// child's standard error is relayed into the log while the bridge waits for
// its verdict, for a bounded time.
#pragma once
#include <sys/types.h>

#include "bridge/sherpa_onnx_c.h"

// How long the start-up waits for the check's verdict.
#define MODEL_CHECK_TIMEOUT_MS 60000

// Forks the check of the model at path, configured by cfg, and keeps it for
// model_check_verdict. Main thread, before any other thread is started (a fork
// of a single-threaded process has no hazards). No result; logs nothing: the
// child's standard error waits in a pipe. Does nothing while a check is kept.
void model_check_start(const char *path, const SherpaOnnxOnlineSpeechDenoiserConfig *cfg);
// The verdict for path: collects the kept check when it checked this same
// path (a kept check of another path is thrown away), else forks one now;
// logs the child's standard error, then waits at most MODEL_CHECK_TIMEOUT_MS
// in all. 0 when the model loads in the child, -1 when it was refused, the
// child outlived the bound (it is killed) or no child could be started (logged
// here). Main thread; takes no lock of its own (log_msg takes g_logLock).
int model_check_verdict(const char *path, const SherpaOnnxOnlineSpeechDenoiserConfig *cfg);
// Throws the kept check away, if any: kills and reaps the child, closes its
// pipe, logs nothing. Main thread.
void model_check_drop(void);

// Forks one check as model_check_start and model_check_verdict do: the child
// has a core limit of 0, its standard error in a pipe, no descriptor above 2
// but what the library opens, and loads the model once; it exits 0 only when
// the model loads (an exception the library lets out aborts it, an exit() of
// the library's runs none of the parent's exit handlers). The child's id, or -1
// (errno set) when fork failed; *err_fd is the pipe's non-blocking read end
// for model_check_wait, or -1 when no pipe could be made (the child then
// writes to our standard error). Any thread; the caller collects the child.
pid_t model_check_fork(const SherpaOnnxOnlineSpeechDenoiserConfig *cfg, int *err_fd);
// Waits for the check's child pid for at most bound_ms, logging each line of
// its standard error from err_fd (-1: none; non-blocking) as it comes; a child
// that is still running at the bound, writing or not, is killed with SIGKILL
// and reaped. Always closes err_fd. 0 when the child exited with status 0,
// else -1. Returns within about bound_ms plus the time to log what a dead
// child left in the pipe. Any thread that is the child's parent.
int model_check_wait(pid_t pid, int err_fd, long long bound_ms);
