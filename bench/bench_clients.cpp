// Client benchmark: the real bridge binary with the real model on a private
// PulseAudio server, looped noisy speech played into "sysout" so that every
// 20 ms frame carries sound, and 32 WebSocket clients streaming. Prints
// figures and asserts nothing.
//
//   1. 32 clients for 60 s: frames each one received against frames sent.
//      Every client is sent the same frames in the same order, so the
//      clients' streams are aligned on a run of frames they all share at the
//      start and at the end of the window (frames are told apart by a hash
//      of their payload); the most any client received in between is what
//      was sent, checked against the capture clock (50 frames a second).
//      Also the bridge's CPU use and peak memory over the window.
//   2. One client stalls: a 31-client audience plus one connection that
//      stops reading (with a small receive buffer, so the bridge's writes
//      to it block soon). The bridge drops it once a frame has not reached
//      it within the 1 s send deadline; the figure is the longest gap between
//      two frames that any healthy client saw meanwhile.
//
// With --slow-reader instead: one healthy client, and beside it for each of
// two runs of `seconds` one client that reads 644 bytes every 100 ms (a
// fifth of real time), first through a 4 KiB receive buffer, then through
// the system's default buffers. Once its socket buffers are full, each of
// its frames keeps the broadcaster waiting; the bridge drops it when it has
// done so for 1 s in all over a few seconds. The figures are the fewest
// frames the healthy client got in one 10 s window of the run (500 at the
// capture's pace), in consecutive windows from the slow client's connection
// and in any window at all, the longest gap between two of its frames, and
// when the slow client was dropped. A dropped client leaves the rest of the
// run to measure the healthy client alone, as it should.
//
//   bench_clients [seconds]                  window of step 1 (default 60; or BENCH_CLIENTS_SECONDS)
//   bench_clients --slow-reader [seconds]    length of each run (default 180)
//
// The last line, "RESULT ...", holds the figures as key=value for bench/all.sh.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/net_client.h"
#include "support/proc_probe.h"
#include "support/pulse_server.h"
#include "support/signal_match.h"
#include "support/test_env.h"
#include "support/ws_stream.h"

static const int k_clients = 32;
static const int k_anchor = 8;   // frames in a row that locate a place in a stream

struct client_window {
    bool aligned = false;
    long received = 0;     // frames between the two anchors
    long matched = 0;      // of the reference's frames, found in this stream in order
};

// Index in h of the first place where run (k_anchor hashes) occurs, or -1.
static long find_run(const std::vector<uint64_t> &h, const uint64_t *run)
{
    if (h.size() < (size_t)k_anchor)
        return -1;
    for (size_t i = 0; i + k_anchor <= h.size(); i++)
        if (std::equal(run, run + k_anchor, h.begin() + i))
            return (long)i;
    return -1;
}

// Longest gap between consecutive frames that arrived in [from, to].
static long long longest_gap(const std::vector<long long> &t, long long from, long long to)
{
    long long gap = 0, prev = -1;
    for (long long x : t) {
        if (x < from)
            continue;
        if (x > to)
            break;
        if (prev >= 0 && x - prev > gap)
            gap = x - prev;
        prev = x;
    }
    return gap;
}

static std::string control(int port, const char *what)
{
    return http_simple(port, "POST", std::string("/control/") + what, "", 30000);
}

// The bridge with the model on a private sound server, started, with looped
// speech playing into sysout.
struct bench_rig {
    pulse_server ps;
    bool ps_started = false;
    child_process bridge, player;
    std::string dir;
    int port = 0;
};

// Starts everything in r with sound_seconds of looped speech; false, with
// the reason on stderr, when any part failed (rig_stop still cleans up).
static bool rig_start(bench_rig *r, int sound_seconds)
{
    std::string model = test_model_path(), speech_path = test_data_file("noisy_speech_16k.wav");
    if (!file_exists(model) || !file_exists(speech_path)) {
        fprintf(stderr, "bench_clients: missing %s or %s (set BRIDGE_TEST_MODEL / BRIDGE_TEST_DATA_DIR)\n",
                model.c_str(), speech_path.c_str());
        return false;
    }
    std::vector<int16_t> speech;
    int channels = 0, rate = 0;
    if (!wav_read_s16(speech_path, &speech, &channels, &rate) || channels != 1 || speech.empty()) {
        fprintf(stderr, "bench_clients: %s is not mono 16-bit\n", speech_path.c_str());
        return false;
    }
    r->dir = make_temp_dir("bench-clients");
    std::vector<int16_t> looped;
    while (looped.size() < (size_t)rate * sound_seconds)
        looped.insert(looped.end(), speech.begin(), speech.end());
    std::string looped_path = r->dir + "/looped.wav";
    if (!wav_write_s16(looped_path, looped, 1, rate)) {
        fprintf(stderr, "bench_clients: cannot write %s\n", looped_path.c_str());
        return false;
    }

    r->ps_started = pulse_start(&r->ps);
    if (!r->ps_started) {
        fprintf(stderr, "bench_clients: cannot start a private PulseAudio server\n");
        return false;
    }
    r->port = free_port();
    std::vector<std::string> env = pulse_env(&r->ps);
    env.insert(env.end(), {"PORT=" + std::to_string(r->port), "MODEL_PATH=" + model,
                           "CAPTURE_DEVICE=Monitor of SystemOutput", "PLAYBACK_DEVICE=Speakers"});
    printf("bench_clients: bridge %s, model %s\n", BRIDGE_BINARY, model.c_str());
    fflush(stdout);
    if (!bridge_start(&r->bridge, env) || child_wait_line(&r->bridge, "[bridge] ready: press Start", 30000) < 0 ||
        child_wait_line(&r->bridge, "[bridge] speech denoiser ready: ", 30000) < 0) {
        fprintf(stderr, "bench_clients: the bridge did not become ready with the model:\n%s",
                child_output(&r->bridge).c_str());
        return false;
    }
    std::string reply = control(r->port, "start");
    if (http_status(reply) != 200) {
        fprintf(stderr, "bench_clients: Start failed (%s):\n%s", reply.c_str(), child_output(&r->bridge).c_str());
        return false;
    }
    if (!child_start(&r->player, {"paplay", "--device=sysout", looped_path}, pulse_env(&r->ps))) {
        fprintf(stderr, "bench_clients: cannot start paplay\n");
        return false;
    }
    return true;
}

// Ends the player and the bridge (SIGINT), stops the server, removes the
// files. For a rig whose start failed at any point too.
static void rig_stop(bench_rig *r)
{
    child_stop(&r->player);
    if (r->bridge.pid > 0) {
        child_signal(&r->bridge, SIGINT);
        if (child_wait_exit(&r->bridge, 30000) != 0)
            fprintf(stderr, "bench_clients: the bridge ended with status %d\n", r->bridge.status);
        child_stop(&r->bridge);
    }
    if (r->ps_started)
        pulse_stop(&r->ps);
    if (!r->dir.empty())
        remove_tree(r->dir);
}

static const char k_disconnected[] = "[bridge] client disconnected";

struct slow_figures {
    long worst_fixed = 0;     // fewest frames in one of the consecutive 10 s windows
    long worst_any = 0;       // fewest frames in any 10 s window of the run
    long long gap_ms = 0;     // longest gap between two frames
    double drop_s = -1.0;     // when the slow client was dropped, -1: it was not
};

// Fewest of the times t that fall in one 10 s window inside [from, to):
// the consecutive windows from `from` (*fixed) and any window (*any; the
// fewest are in a window that starts just after a frame).
static void worst_windows(const std::vector<long long> &t, long long from, long long to, long *fixed, long *any)
{
    const long long w = 10000;
    std::vector<long long> in;
    for (long long x : t)
        if (x >= from && x < to)
            in.push_back(x);
    *fixed = -1;
    for (long long s = from; s + w <= to; s += w) {
        long n = std::lower_bound(in.begin(), in.end(), s + w) - std::lower_bound(in.begin(), in.end(), s);
        *fixed = *fixed < 0 ? n : std::min(*fixed, n);
    }
    *any = *fixed;
    for (size_t i = 0; i < in.size() && in[i] + 1 + w <= to; i++) {
        long n = std::lower_bound(in.begin(), in.end(), in[i] + 1 + w) - (in.begin() + i + 1);
        *any = std::min(*any, n);
    }
}

// One run of the slow reader (rcvbuf 0: the default buffers) beside the
// healthy client, for `seconds`. False when the slow client could not connect.
static bool slow_reader_run(bench_rig *r, ws_stream *healthy, int rcvbuf, int seconds, slow_figures *f)
{
    int disconnects = child_count_lines(&r->bridge, k_disconnected);
    ws_stream slow;
    ws_stream_options o;
    o.rcvbuf = rcvbuf;
    o.read_bytes = 644;   // a frame is 642 bytes on the wire, one per 20 ms
    o.read_every_ms = 100;
    long long t0 = now_ms();
    if (!ws_stream_open(&slow, r->port, o)) {
        fprintf(stderr, "bench_clients: the slow client could not connect\n");
        return false;
    }
    long long t1 = t0 + seconds * 1000LL;
    while (now_ms() < t1) {
        if (f->drop_s < 0 && child_count_lines(&r->bridge, k_disconnected) > disconnects)
            f->drop_s = (now_ms() - t0) / 1000.0;
        usleep(50 * 1000);
    }
    {
        std::lock_guard<std::mutex> g(healthy->lock);
        worst_windows(healthy->times_ms, t0, t1, &f->worst_fixed, &f->worst_any);
        f->gap_ms = longest_gap(healthy->times_ms, t0, t1);
    }
    // A slow client still connected leaves before the next run.
    ws_stream_close(&slow);
    long long wait_end = now_ms() + 5000;
    while (child_count_lines(&r->bridge, k_disconnected) <= disconnects && now_ms() < wait_end)
        usleep(10 * 1000);
    return true;
}

static int slow_reader_main(int seconds)
{
    bench_rig rig;
    ws_stream healthy;
    slow_figures small, dflt;
    int rc = 1;
    printf("bench_clients: one healthy client and one reading at a fifth of real time, %d s per run\n", seconds);
    do {
        if (!rig_start(&rig, 2 * seconds + 60))
            break;
        ws_stream_options o;
        o.record = true;
        if (!ws_stream_open(&healthy, rig.port, o) || !ws_stream_wait_frames(&healthy, 50, 10000)) {
            fprintf(stderr, "bench_clients: the healthy client got no stream\n");
            break;
        }
        const struct {
            const char *name;
            int rcvbuf;
            slow_figures *f;
        } runs[] = {{"receive buffer 4 KiB", 4096, &small}, {"default buffers", 0, &dflt}};
        bool ok = true;
        for (const auto &run : runs) {
            ok = ok && slow_reader_run(&rig, &healthy, run.rcvbuf, seconds, run.f);
            if (!ok)
                break;
            printf("\nslow reader, %s, %d s:\n", run.name, seconds);
            if (run.f->drop_s < 0)
                printf("  the slow client was not dropped within %d s\n", seconds);
            else
                printf("  the slow client was dropped %.1f s after it connected\n", run.f->drop_s);
            printf("  healthy client, fewest frames in 10 s: %ld in consecutive windows, %ld in any window "
                   "(500 at the capture's pace); longest gap %lld ms\n",
                   run.f->worst_fixed, run.f->worst_any, run.f->gap_ms);
            fflush(stdout);
        }
        if (!ok)
            break;
        if (healthy.ended.load() || healthy.bad_frames.load() != 0) {
            fprintf(stderr, "bench_clients: the healthy client lost its stream or got a malformed frame (%s)\n",
                    healthy.end_reason.c_str());
            break;
        }
        printf("\nRESULT slow_seconds=%d small_worst_10s=%ld small_worst_any_10s=%ld small_gap_ms=%lld "
               "small_drop_s=%.1f default_worst_10s=%ld default_worst_any_10s=%ld default_gap_ms=%lld "
               "default_drop_s=%.1f\n",
               seconds, small.worst_fixed, small.worst_any, small.gap_ms, small.drop_s, dflt.worst_fixed,
               dflt.worst_any, dflt.gap_ms, dflt.drop_s);
        rc = 0;
    } while (0);
    ws_stream_close(&healthy);
    rig_stop(&rig);
    return rc;
}

int main(int argc, char **argv)
{
    if (argc > 1 && strcmp(argv[1], "--slow-reader") == 0) {
        int seconds = argc > 2 ? atoi(argv[2]) : 180;
        return slow_reader_main(seconds < 20 ? 20 : seconds);
    }
    int seconds = 60;
    if (argc > 1)
        seconds = atoi(argv[1]);
    else if (getenv("BENCH_CLIENTS_SECONDS"))
        seconds = atoi(getenv("BENCH_CLIENTS_SECONDS"));
    if (seconds < 5)
        seconds = 5;

    bench_rig rig;
    int rc = 1;
    std::vector<std::unique_ptr<ws_stream>> clients;
    std::unique_ptr<ws_stream> stalled;
    printf("bench_clients: %d clients, %d s window\n", k_clients, seconds);
    fflush(stdout);

    do {
        // Enough sound for both steps, whatever the stall takes.
        if (!rig_start(&rig, seconds + 150))
            break;
        int port = rig.port;
        child_process &bridge = rig.bridge;
        // Every slot is a client from here on; the Start above used one
        // briefly, and the Stop at the end uses the one the stalled client
        // leaves.
        bool opened = true;
        for (int i = 0; i < k_clients && opened; i++) {
            clients.emplace_back(new ws_stream);
            ws_stream_options o;
            o.record = true;
            opened = ws_stream_open(clients.back().get(), port, o);
        }
        if (!opened) {
            fprintf(stderr, "bench_clients: only %zu clients could connect\n", clients.size() - 1);
            break;
        }

        // ---- step 1: 32 clients, nothing should be lost ----
        sleep(2);
        long long t0 = now_ms();
        proc_usage u0 = proc_read_usage(bridge.pid);
        usleep((useconds_t)seconds * 1000 * 1000);
        long long t1 = now_ms();
        proc_usage u1 = proc_read_usage(bridge.pid);

        std::vector<std::vector<uint64_t>> h(k_clients);
        std::vector<std::vector<long long>> t(k_clients);
        for (int i = 0; i < k_clients; i++) {
            std::lock_guard<std::mutex> g(clients[i]->lock);
            h[i] = clients[i]->hashes;
            t[i] = clients[i]->times_ms;
        }
        // Anchors from client 0: the first k_anchor frames that arrived after
        // t0 and the last k_anchor before t1.
        long a = std::lower_bound(t[0].begin(), t[0].end(), t0) - t[0].begin();
        long b = (std::upper_bound(t[0].begin(), t[0].end(), t1) - t[0].begin()) - k_anchor;
        if (a + k_anchor > b) {
            fprintf(stderr, "bench_clients: client 0 received too few frames (%zu)\n", h[0].size());
            break;
        }
        std::vector<uint64_t> run_a(h[0].begin() + a, h[0].begin() + a + k_anchor);
        std::vector<uint64_t> run_b(h[0].begin() + b, h[0].begin() + b + k_anchor);
        std::vector<client_window> w(k_clients);
        std::vector<long> pos_a(k_clients, -1), pos_b(k_clients, -1);
        int ref = -1;
        for (int i = 0; i < k_clients; i++) {
            pos_a[i] = find_run(h[i], run_a.data());
            pos_b[i] = find_run(h[i], run_b.data());
            if (pos_a[i] < 0 || pos_b[i] < pos_a[i])
                continue;
            w[i].aligned = true;
            w[i].received = pos_b[i] - pos_a[i];
            if (ref < 0 || w[i].received > w[ref].received)
                ref = i;
        }
        if (ref < 0) {
            fprintf(stderr, "bench_clients: no client's stream could be aligned\n");
            break;
        }
        long sent = w[ref].received;
        long lost_total = 0, lost_worst = 0, unaligned = 0, mismatched = 0;
        long min_recv = sent, max_recv = 0;
        for (int i = 0; i < k_clients; i++) {
            if (!w[i].aligned) {
                unaligned++;
                continue;
            }
            // The reference's frames, looked for in order in this stream.
            long j = pos_a[i];
            for (long k = pos_a[ref]; k < pos_b[ref]; k++) {
                long from = j;
                while (j < pos_b[i] && h[i][j] != h[ref][k])
                    j++;
                if (j < pos_b[i]) {
                    w[i].matched++;
                    j++;
                } else {
                    j = from;
                }
            }
            long lost = sent - w[i].matched;
            mismatched += w[i].received - w[i].matched;
            lost_total += lost;
            lost_worst = std::max(lost_worst, lost);
            min_recv = std::min(min_recv, w[i].received);
            max_recv = std::max(max_recv, w[i].received);
        }
        double window_s = (t[ref][pos_b[ref]] - t[ref][pos_a[ref]]) / 1000.0;
        long long base_gap = 0;
        for (int i = 0; i < k_clients; i++)
            base_gap = std::max(base_gap, longest_gap(t[i], t0, t1));
        double cpu_pct = 100.0 * (u1.cpu_s - u0.cpu_s) / ((t1 - t0) / 1000.0);
        long bad = 0, ended = 0;
        for (auto &c : clients) {
            bad += c->bad_frames.load();
            ended += c->ended.load() ? 1 : 0;
        }

        printf("\nstep 1: %d clients for %.1f s with audio running\n", k_clients, (t1 - t0) / 1000.0);
        printf("  frames sent in the window: %ld (%.1f s between the anchors; the capture clock says %.0f)\n",
               sent, window_s, window_s * 50.0);
        printf("  frames received per client: min %ld, max %ld; lost: %ld in all, %ld at worst in one client\n",
               min_recv, max_recv, lost_total, lost_worst);
        printf("  frames out of order or not sent to the others: %ld; clients not aligned: %ld; "
               "malformed frames: %ld; connections lost: %ld\n",
               mismatched, unaligned, bad, ended);
        printf("  longest gap between two frames at any client: %lld ms\n", base_gap);
        printf("  bridge CPU: %.1f%% of one core; peak memory (VmHWM): %.1f MiB\n", cpu_pct, u1.hwm_kb / 1024.0);
        fflush(stdout);

        // ---- step 2: one client stalls ----
        int disconnects = child_count_lines(&bridge, k_disconnected);
        clients.back().reset();   // the 32nd client leaves; its slot goes to the stalled one
        disconnects++;
        long long wait_end = now_ms() + 5000;
        while (child_count_lines(&bridge, k_disconnected) < disconnects && now_ms() < wait_end)
            usleep(10 * 1000);
        stalled.reset(new ws_stream);
        stalled->paused.store(true);
        ws_stream_options so;
        so.rcvbuf = 4096;
        long long t2 = now_ms();
        if (!ws_stream_open(stalled.get(), port, so)) {
            fprintf(stderr, "bench_clients: the stalled client could not connect\n");
            break;
        }
        // The drop shows as the stalled connection's "client disconnected".
        long long t3 = -1;
        wait_end = now_ms() + 150 * 1000;
        while (now_ms() < wait_end) {
            if (child_count_lines(&bridge, k_disconnected) > disconnects) {
                t3 = now_ms();
                break;
            }
            usleep(10 * 1000);
        }
        sleep(2);   // the healthy clients catch up after the drop
        long long t4 = now_ms();
        long long stall_gap = 0, recv_stall = 0;
        int healthy = k_clients - 1;
        for (int i = 0; i < healthy; i++) {
            std::lock_guard<std::mutex> g(clients[i]->lock);
            stall_gap = std::max(stall_gap, longest_gap(clients[i]->times_ms, t2, t4));
            long n = 0;
            for (long long x : clients[i]->times_ms)
                n += x >= t2 && x <= t4;
            recv_stall = i == 0 ? n : std::min(recv_stall, (long long)n);
        }
        printf("\nstep 2: %d healthy clients and one that stops reading (receive buffer 4 KiB)\n", healthy);
        if (t3 < 0)
            printf("  the stalled client was not dropped within 150 s\n");
        else
            printf("  the stalled client was dropped %.1f s after it connected\n", (t3 - t2) / 1000.0);
        printf("  longest gap between two frames at a healthy client: %lld ms (send time-out: 1000 ms)\n", stall_gap);
        long long stall_missing = (long long)((t4 - t2) / 20.0 + 0.5) - recv_stall;
        printf("  frames at the slowest healthy client over those %.1f s: %lld; the capture clock says %.0f, "
               "so about %lld missing\n",
               (t4 - t2) / 1000.0, recv_stall, (t4 - t2) / 20.0, stall_missing > 0 ? stall_missing : 0);

        std::string r = control(port, "stop");
        if (http_status(r) != 200)
            fprintf(stderr, "bench_clients: Stop failed: %s\n", r.c_str());

        printf("\nRESULT clients=%d seconds=%.1f frames_sent=%ld frames_lost_total=%ld frames_lost_worst=%ld "
               "mismatched=%ld unaligned=%ld cpu_pct=%.1f peak_rss_mib=%.1f base_gap_ms=%lld stall_drop_s=%.1f "
               "stall_gap_ms=%lld stall_missing_frames=%lld\n",
               k_clients, window_s, sent, lost_total, lost_worst, mismatched, unaligned, cpu_pct, u1.hwm_kb / 1024.0,
               base_gap, t3 < 0 ? -1.0 : (t3 - t2) / 1000.0, stall_gap, stall_missing > 0 ? stall_missing : 0);
        rc = 0;
    } while (0);

    clients.clear();
    stalled.reset();
    rig_stop(&rig);
    return rc;
}
