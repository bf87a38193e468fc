// Speech denoiser stage.
//
// Threads that come here:
//   - the main thread: denoise_probe_start (before the service threads
//     exist), denoise_setup (while they already run), denoise_teardown (after
//     they have ended), and denoise_reset/denoise_flush when the shutdown
//     stops audio;
//   - the broadcast thread: denoise_feed for every frame while audio runs and
//     g_denReady is 1, and the denoise_emit calls it makes;
//   - a control request's thread: denoise_reset at Start, denoise_flush then
//     denoise_reset at Stop, holding g_controlLock.
//
// Locks: g_denLock guards both library handles and the accumulator after the
// set-up; denoise_emit pushes into the playback ring, so g_playbackLock nests
// inside g_denLock (order: g_controlLock, g_denLock, g_playbackLock). The
// set-up itself takes no lock: nothing else touches the state until the
// release store of g_denReady publishes it.
//
// Model check in a child process: sherpa-onnx does not report every bad model
// file by returning null. A GTCRN network without its metadata (or any model
// put in the wrong family's field) makes it end the process with status 255,
// and a file that is not an ONNX model at all makes it throw through the C
// interface, which aborts. Either would take the whole bridge down, so the
// model is first loaded in a forked child that only reports whether creation
// succeeded; the bridge creates its own denoiser only after the child exited
// 0. Main starts that child with denoise_probe_start before any thread exists
// (a fork of a single-threaded process has no hazards, and the child inherits
// no client socket); denoise_setup collects it, or forks it itself when no
// check was started.
//
// The library explains a refused model on standard error, and the child
// cannot write our log itself (log_msg takes g_logLock, which a thread of the
// parent may have held at the fork). So the child's standard error is the
// write end of a pipe, and the main thread reads the other end while it
// waits for the child: each line goes into the log through log_msg, with the
// log's prefix, trailing CR/LF removed and cut at the log's 1023 bytes (the
// rest of a longer line is dropped, not logged as a line of its own); blank
// lines are skipped, and a last line without a newline is logged all the
// same. The lines come before the set-up's own verdict. The pipe is
// non-blocking on the read side, so neither a chatty child (which only waits
// when the pipe is full) nor a hung one (killed at the time-out) can hold the
// reader; both ends are close-on-exec, and the read end is closed whenever
// the check ends, is collected or is thrown away.
//
// Deliberately not done: no allocation per frame (one 1024-sample stack
// buffer per emit; the library allocates its results), no second attempt
// after a failed set-up, no lookup of the model file before the library's.
#include "bridge/denoise.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "bridge/audio_path.h"
#include "bridge/log.h"
#include "bridge/service.h"
#include "net/xn.h"

pthread_mutex_t g_denLock = PTHREAD_MUTEX_INITIALIZER;
const SherpaOnnxOnlineSpeechDenoiser *g_denoiser;
const SherpaOnnxLinearResampler *g_denResampler;
float g_denAccum[DENOISE_ACCUM_MAX];
size_t g_denAccumLen;
int32_t g_denFrameShift;
int32_t g_denOutRate;
float g_denGain = 2.0f;
std::atomic<int> g_denReady{0};

#define DENOISE_PATH_MAX 4096
#define DENOISE_EMIT_CHUNK 1024

// The chosen model path stays in its buffer for the life of the process:
// the library's configuration points at it.
static char envPath[DENOISE_PATH_MAX];
static char linuxPath[DENOISE_PATH_MAX];

// The model check started by denoise_probe_start: child's id (-1: none), the
// read end of its standard error (-1: none) and the path it loads. Main
// thread only.
static pid_t g_probePid = -1;
static int g_probeErrFd = -1;
static char g_probePath[DENOISE_PATH_MAX];

// MODEL_PATH and DENOISE_GAIN as they stood before the service threads
// started (null: unset). A Start puts the PulseAudio properties into the
// environment with setenv, which may move the environment while another
// thread reads it, and denoise_setup runs on the main thread while control
// requests are already served; so it reads these copies when they were taken.
static int g_envTaken;
static char *g_envModelPath;
static char *g_envGain;

static char *copy_env(const char *name)
{
    const char *v = getenv(name);
    return v != NULL ? strdup(v) : NULL;
}

static void release_env_copies(void)
{
    free(g_envModelPath);
    free(g_envGain);
    g_envModelPath = g_envGain = NULL;
    g_envTaken = 0;
}

// A large DPDFNet model loads in a few seconds on a slow machine; a check
// that has not finished after a minute is treated as a failed model rather
// than holding the start-up forever.
#define PROBE_TIMEOUT_MS 60000
#define PROBE_POLL_MS 10

int denoise_model_path(const char *model_path_env, const char *webui_dir, char *out, size_t size)
{
    if (out == NULL || size == 0)
        return -1;
    if (model_path_env != NULL && model_path_env[0] != '\0') {
        snprintf(out, size, "%s", model_path_env);   // a longer value is cut
        return 0;
    }
    const char *dir = (webui_dir != NULL && webui_dir[0] != '\0') ? webui_dir : "./webui/";
    int n = snprintf(out, size, "%sdpdfnet2.onnx", dir);
    if (n < 0 || (size_t)n >= size) {
        out[0] = '\0';
        return -1;
    }
    return 0;
}

int denoise_is_gtcrn(const char *path)
{
    if (path == NULL)
        return 0;
    const char *slash = strrchr(path, '/');
    const char *base = slash != NULL ? slash + 1 : path;
    static const char needle[] = "gtcrn";
    size_t nlen = sizeof needle - 1;
    for (const char *p = base; *p != '\0'; p++) {
        size_t i = 0;
        while (i < nlen && p[i] != '\0' &&
               (p[i] >= 'A' && p[i] <= 'Z' ? p[i] - 'A' + 'a' : p[i]) == needle[i])
            i++;
        if (i == nlen)
            return 1;
    }
    return 0;
}

int denoise_parse_gain(const char *text, float *out)
{
    if (text == NULL || out == NULL)
        return -1;
    char *end = NULL;
    float v = strtof(text, &end);
    if (end == text || *end != '\0')
        return -1;
    // NaN passes neither clamp and would silence every sample (tanh(NaN));
    // it counts as no number. Infinities clamp like any other number.
    if (isnan(v))
        return -1;
    if (v < 0.0f)
        v = 0.0f;
    else if (v > 16.0f)
        v = 16.0f;
    *out = v;
    return 0;
}

int16_t denoise_soft_clip(float x, float gain)
{
    float y = tanhf(gain * x) * 32767.0f;
    // A NaN from the model would round to an arbitrary extreme: a loud click.
    if (isnan(y))
        return 0;
    long r = lroundf(y);
    if (r > 32767)
        r = 32767;
    else if (r < -32768)
        r = -32768;
    return (int16_t)r;
}

static void build_config(const char *path, SherpaOnnxOnlineSpeechDenoiserConfig *cfg)
{
    memset(cfg, 0, sizeof *cfg);
    if (denoise_is_gtcrn(path))
        cfg->model.gtcrn.model = path;
    else
        cfg->model.dpdfnet.model = path;
    cfg->model.num_threads = 1;
    cfg->model.debug = 0;
    cfg->model.provider = "cpu";
}

// Registered by the check's child just before it loads the model. The
// library ends the missing-metadata case with _Exit, but it also calls exit()
// on other paths; atexit handlers run newest first, so on such a path this
// one runs before any handler the parent had registered (a test harness's
// clean-up, static destructors): the child ends without touching anything
// outside its own memory, and without flushing copies of the parent's stdio
// buffers a second time.
static void probe_child_exit(void)
{
    _exit(1);
}

// The load itself. noexcept: an exception the library lets out (a file that
// is not a model) ends the child through std::terminate, with the library's
// message on standard error, instead of unwinding into the caller's frames,
// where a catch-all (a test harness) would carry on as a copy of the parent.
static int probe_load(const SherpaOnnxOnlineSpeechDenoiserConfig *cfg) noexcept
{
    return SherpaOnnxCreateOnlineSpeechDenoiser(cfg) != NULL ? 0 : -1;
}

// Forks the model check. The child calls only what it must: no lock of ours,
// no log line. This is safe enough even when other threads run (the fallback
// in denoise_setup): glibc's fork takes the malloc arenas' and stdio's locks
// around the fork and resets them in the child, so the library can allocate
// and print its own error message; every other lock a thread of ours might
// have held (g_logLock, g_denLock, slot locks) is simply never touched by the
// child. If the child hangs all the same, the parent's time-out kills it.
// Returns the child's id, or -1 (errno set) when fork failed; *err_fd is the
// read end of the child's standard error, or -1 when no pipe could be made
// (the child then writes to ours, as it is).
static pid_t probe_fork(const SherpaOnnxOnlineSpeechDenoiserConfig *cfg, int *err_fd)
{
    int pipefd[2];
    *err_fd = -1;
    if (pipe2(pipefd, O_CLOEXEC) != 0)
        pipefd[0] = pipefd[1] = -1;
    pid_t pid = fork();
    if (pid != 0) {
        if (pipefd[0] >= 0) {
            int err = errno;
            close(pipefd[1]);
            if (pid > 0) {
                (void)fcntl(pipefd[0], F_SETFL, O_NONBLOCK);
                *err_fd = pipefd[0];
            } else {
                close(pipefd[0]);
            }
            errno = err;
        }
        return pid;
    }

    // A file that is not a model ends the child with SIGABRT: no core file.
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    // Standard error becomes the pipe; the original ends go, so that the
    // parent sees the end of the pipe when this child ends.
    if (pipefd[1] >= 0) {
        dup2(pipefd[1], 2);
        if (pipefd[0] != 2)
            close(pipefd[0]);
        if (pipefd[1] != 2)
            close(pipefd[1]);
    }
    // Drop the inherited sockets and files, so that a client's connection or
    // a listening port is not kept open by the child while the model loads.
    // Descriptors 0 to 2 stay: standard error is the pipe now.
    if (close_range(3, ~0U, 0) != 0) {
        for (int fd = 3; fd < 1024; fd++)
            close(fd);
    }
    atexit(probe_child_exit);
    _exit(probe_load(cfg) == 0 ? 0 : 1);
}

// The child's standard error being put together into lines: text holds the
// first 1023 bytes of the current line, as much as a log line carries; the
// rest of a longer line is dropped up to its newline.
struct probe_lines {
    char text[1024];
    size_t len;
};

static void probe_line_end(probe_lines *pl)
{
    while (pl->len > 0 && (pl->text[pl->len - 1] == '\r' || pl->text[pl->len - 1] == '\n'))
        pl->len--;
    if (pl->len > 0)
        log_msg("%.*s", (int)pl->len, pl->text);
    pl->len = 0;
}

// Reads what the child has written so far and logs every completed line.
// Returns 1 while the pipe may bring more, 0 at its end or on a read error
// (the unfinished line is then logged too).
static int probe_read_lines(int fd, probe_lines *pl)
{
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return 1;
        if (n <= 0) {
            probe_line_end(pl);
            return 0;
        }
        for (ssize_t i = 0; i < n; i++) {
            if (buf[i] == '\n')
                probe_line_end(pl);
            else if (pl->len < sizeof pl->text - 1)
                pl->text[pl->len++] = buf[i];
        }
    }
}

static void sleep_ms(long ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}

static void probe_kill(pid_t pid)
{
    int status;
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Ends a check whose verdict nobody will read: the child is killed and
// reaped, the read end of its pipe closed, its output dropped.
static void probe_discard(pid_t pid, int err_fd)
{
    if (pid > 0)
        probe_kill(pid);
    if (err_fd >= 0)
        close(err_fd);
}

// Waits for the check's child (bounded), logging its standard error from
// err_fd (-1: none) as it comes; closes err_fd. 0 when the child exited with
// status 0.
static int probe_wait(pid_t pid, int err_fd)
{
    probe_lines pl;
    pl.len = 0;
    int reading = err_fd >= 0;   // until the end of the pipe
    int result = -1;
    const long long deadline = xn_now_ms() + PROBE_TIMEOUT_MS;
    for (;;) {
        int status;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            result = (WIFEXITED(status) && WEXITSTATUS(status) == 0) ? 0 : -1;
            break;
        }
        if (r < 0 && errno != EINTR)
            break;
        long long left = deadline - xn_now_ms();
        if (left <= 0) {
            probe_kill(pid);
            break;
        }
        long wait = left < PROBE_POLL_MS ? (long)left : PROBE_POLL_MS;
        if (!reading) {
            sleep_ms(wait);
            continue;
        }
        // Wakes for the child's output at once, else after one poll interval.
        struct pollfd pfd = {err_fd, POLLIN, 0};
        (void)poll(&pfd, 1, (int)wait);
        reading = probe_read_lines(err_fd, &pl);
    }
    // The child has ended: whatever it wrote is in the pipe now (a grandchild
    // that kept the write end open would not hold this read: it never blocks).
    if (reading && probe_read_lines(err_fd, &pl) != 0)
        probe_line_end(&pl);
    if (err_fd >= 0)
        close(err_fd);
    return result;
}

void denoise_probe_start(void)
{
    if (g_denReady.load(std::memory_order_acquire) || g_probePid > 0)
        return;
    if (!g_envTaken) {
        g_envModelPath = copy_env("MODEL_PATH");
        g_envGain = copy_env("DENOISE_GAIN");
        g_envTaken = 1;
    }
    if (denoise_model_path(g_envModelPath, g_webuiDir, g_probePath, sizeof g_probePath) != 0)
        return;   // denoise_setup reports the path
    SherpaOnnxOnlineSpeechDenoiserConfig cfg;
    build_config(g_probePath, &cfg);
    g_probePid = probe_fork(&cfg, &g_probeErrFd);
}

// The check's verdict for path: collects the child started early when it
// checked this same path, else runs a check now. 0 when the model loads.
static int probe_model(const char *path, const SherpaOnnxOnlineSpeechDenoiserConfig *cfg)
{
    pid_t pid = g_probePid;
    int err_fd = g_probeErrFd;
    g_probePid = -1;
    g_probeErrFd = -1;
    if (pid > 0 && strcmp(g_probePath, path) != 0) {
        probe_discard(pid, err_fd);
        pid = -1;
    }
    if (pid <= 0) {
        pid = probe_fork(cfg, &err_fd);
        if (pid < 0) {
            int err = errno;
            log_msg("warning: could not start a process to check the speech model: %s", strerror(err));
            return -1;
        }
    }
    return probe_wait(pid, err_fd);
}

// Throws away the check started early, if any.
static void probe_drop_early(void)
{
    probe_discard(g_probePid, g_probeErrFd);
    g_probePid = -1;
    g_probeErrFd = -1;
}

static void setup_with(const char *env, const char *gain_text);

void denoise_setup(void)
{
    if (g_denReady.load(std::memory_order_acquire))
        return;
    if (g_envTaken) {
        setup_with(g_envModelPath, g_envGain);
        release_env_copies();
    } else {
        setup_with(getenv("MODEL_PATH"), getenv("DENOISE_GAIN"));
    }
}

// The set-up proper, from the MODEL_PATH and DENOISE_GAIN texts (null: unset).
static void setup_with(const char *env, const char *gain_text)
{
    char *path = (env != NULL && env[0] != '\0') ? envPath : linuxPath;
    if (denoise_model_path(env, g_webuiDir, path, DENOISE_PATH_MAX) != 0) {
        log_msg("warning: speech model not found; running without denoising");
        probe_drop_early();
        return;
    }

    SherpaOnnxOnlineSpeechDenoiserConfig cfg;
    build_config(path, &cfg);

    if (gain_text != NULL && gain_text[0] != '\0') {
        float gain;
        if (denoise_parse_gain(gain_text, &gain) == 0)
            g_denGain = gain;
        else
            log_msg("warning: invalid DENOISE_GAIN '%s'; using %.2f", gain_text, (double)g_denGain);
    }

    const SherpaOnnxOnlineSpeechDenoiser *den = NULL;
    if (probe_model(path, &cfg) == 0)
        den = SherpaOnnxCreateOnlineSpeechDenoiser(&cfg);
    g_denoiser = den;
    if (den == NULL) {
        log_msg("error: could not create the speech denoiser from %s", path);
        return;
    }

    g_denFrameShift = SherpaOnnxOnlineSpeechDenoiserGetFrameShiftInSamples(den);
    g_denOutRate = SherpaOnnxOnlineSpeechDenoiserGetSampleRate(den);
    if (g_denOutRate != BRIDGE_SAMPLE_RATE) {
        g_denResampler = SherpaOnnxCreateLinearResampler(g_denOutRate, BRIDGE_SAMPLE_RATE, 0.0f, 0);
        if (g_denResampler == NULL)
            log_msg("warning: could not create a %d -> %d resampler; output stays at %d Hz",
                    (int)g_denOutRate, BRIDGE_SAMPLE_RATE, (int)g_denOutRate);
    }
    log_msg("speech denoiser ready: model %s, frame shift %d samples, %d Hz -> %d Hz", path,
            (int)g_denFrameShift, BRIDGE_SAMPLE_RATE, (int)g_denOutRate);
    g_denReady.store(1, std::memory_order_release);
}

void denoise_feed(const int16_t *frame)
{
    pthread_mutex_lock(&g_denLock);
    if (g_denAccumLen + BRIDGE_FRAME_SAMPLES > DENOISE_ACCUM_MAX)
        g_denAccumLen = 0;   // only when the denoiser never runs (bad frame shift)
    float *dst = g_denAccum + g_denAccumLen;
    for (int i = 0; i < BRIDGE_FRAME_SAMPLES; i++)
        dst[i] = (float)frame[i] * (1.0f / 32768.0f);
    g_denAccumLen += BRIDGE_FRAME_SAMPLES;

    const int32_t shift = g_denFrameShift;
    while (g_denoiser != NULL && shift > 0 && g_denAccumLen >= (size_t)shift) {
        const SherpaOnnxDenoisedAudio *out =
            SherpaOnnxOnlineSpeechDenoiserRun(g_denoiser, g_denAccum, shift, BRIDGE_SAMPLE_RATE);
        if (out != NULL) {
            denoise_emit(out->samples, out->n, 0);
            SherpaOnnxDestroyDenoisedAudio(out);
        }
        g_denAccumLen -= (size_t)shift;
        memmove(g_denAccum, g_denAccum + shift, g_denAccumLen * sizeof(float));
    }
    pthread_mutex_unlock(&g_denLock);
}

void denoise_emit(const float *samples, int32_t count, int flush)
{
    if (samples == NULL || count <= 0)
        return;
    const SherpaOnnxResampleOut *rs = NULL;
    if (g_denResampler != NULL) {
        rs = SherpaOnnxLinearResamplerResample(g_denResampler, samples, count, flush);
        if (rs == NULL)
            return;
        if (rs->n <= 0 || rs->samples == NULL) {
            SherpaOnnxLinearResamplerResampleFree(rs);
            return;
        }
        samples = rs->samples;
        count = rs->n;
    }

    int16_t chunk[DENOISE_EMIT_CHUNK];
    for (int32_t off = 0; off < count; off += DENOISE_EMIT_CHUNK) {
        int32_t n = count - off < DENOISE_EMIT_CHUNK ? count - off : DENOISE_EMIT_CHUNK;
        const float gain = g_denGain;
        for (int32_t i = 0; i < n; i++)
            chunk[i] = denoise_soft_clip(samples[off + i], gain);
        playback_push(chunk, (size_t)n * sizeof(int16_t));
    }

    if (rs != NULL)
        SherpaOnnxLinearResamplerResampleFree(rs);
}

void denoise_reset(void)
{
    if (!g_denReady.load(std::memory_order_acquire))
        return;
    pthread_mutex_lock(&g_denLock);
    if (g_denoiser != NULL)
        SherpaOnnxOnlineSpeechDenoiserReset(g_denoiser);
    if (g_denResampler != NULL)
        SherpaOnnxLinearResamplerReset(g_denResampler);
    g_denAccumLen = 0;
    pthread_mutex_unlock(&g_denLock);
}

void denoise_flush(void)
{
    if (!g_denReady.load(std::memory_order_acquire))
        return;
    pthread_mutex_lock(&g_denLock);
    if (g_denoiser != NULL) {
        const SherpaOnnxDenoisedAudio *out = SherpaOnnxOnlineSpeechDenoiserFlush(g_denoiser);
        if (out != NULL) {
            denoise_emit(out->samples, out->n, 1);
            SherpaOnnxDestroyDenoisedAudio(out);
        }
        // Held input, fewer than one frame shift, is dropped unrun.
        g_denAccumLen = 0;
    }
    pthread_mutex_unlock(&g_denLock);
}

void denoise_teardown(void)
{
    probe_drop_early();   // start-up ended before denoise_setup collected it
    release_env_copies();
    pthread_mutex_lock(&g_denLock);
    if (g_denResampler != NULL) {
        SherpaOnnxLinearResamplerReset(g_denResampler);
        SherpaOnnxDestroyLinearResampler(g_denResampler);
        g_denResampler = NULL;
    }
    if (g_denoiser != NULL) {
        SherpaOnnxDestroyOnlineSpeechDenoiser(g_denoiser);
        g_denoiser = NULL;
    }
    g_denReady.store(0, std::memory_order_release);
    g_denAccumLen = 0;
    pthread_mutex_unlock(&g_denLock);
}
