// Audio benchmark: the real bridge binary with the real model, on a private
// PulseAudio server, carrying looped noisy speech from "sysout" to
// "speakers". Prints figures and asserts nothing.
//
//   - CPU use of the bridge process over a 30 s run (utime + stime from
//     /proc/<pid>/stat against wall time) and its peak memory (VmHWM);
//   - the latency added between the sysout sink and the speakers sink;
//   - samples lost (or silence inserted) over a 60 s run;
//   - the same 30 s figures without a model, for comparison.
//
// To see both ends on one clock, "sysout" and "speakers" are mono remap
// sinks on the two channels of one stereo null sink ("probe"); a single
// recording of probe's monitor then holds, sample for sample, what was played
// into sysout (left) and what the bridge played into speakers (right). The
// bridge sees the usual devices: "Monitor of SystemOutput" and "Speakers".
// The latency is the lag of right against left, found by cross-correlating
// 0.5 s windows (the denoised output still correlates with the noisy input
// at about 0.8, sharply peaked); its change from the first window to the last
// is silence inserted (up) or samples lost (down).
//
// Environment: BRIDGE_TEST_MODEL / BRIDGE_TEST_DATA_DIR as for the tests;
// BENCH_AUDIO_SECONDS (default 30) and BENCH_AUDIO_LONG_SECONDS (default 60)
// shorten or lengthen the runs.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/net_client.h"
#include "support/proc_probe.h"
#include "support/pulse_server.h"
#include "support/signal_match.h"
#include "support/test_env.h"

static const int k_rate = 16000;

static int env_seconds(const char *name, int def)
{
    const char *v = getenv(name);
    int n = v && *v ? atoi(v) : def;
    return n > 0 ? n : def;
}

// Replaces the two null sinks of the standard test server by remap sinks of
// the same names and descriptions on one stereo null sink.
static bool make_probe_sinks(pulse_server *ps)
{
    std::string modules;
    if (pulse_pactl(ps, {"list", "short", "modules"}, &modules) != 0)
        return false;
    size_t pos = 0;
    while (pos < modules.size()) {
        size_t end = modules.find('\n', pos);
        std::string line = modules.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? modules.size() : end + 1;
        if (line.find("module-null-sink") != std::string::npos &&
            pulse_pactl(ps, {"unload-module", line.substr(0, line.find('\t'))}) != 0)
            return false;
    }
    const std::vector<std::vector<std::string>> loads = {
        {"load-module", "module-null-sink", "sink_name=probe", "rate=48000", "channels=2",
         "channel_map=front-left,front-right", "sink_properties=device.description=Probe"},
        {"load-module", "module-remap-sink", "sink_name=sysout", "master=probe", "channels=1", "channel_map=mono",
         "master_channel_map=front-left", "remix=no", "sink_properties=device.description=SystemOutput"},
        {"load-module", "module-remap-sink", "sink_name=speakers", "master=probe", "channels=1", "channel_map=mono",
         "master_channel_map=front-right", "remix=no", "sink_properties=device.description=Speakers"},
    };
    for (const auto &l : loads) {
        std::string out;
        if (pulse_pactl(ps, l, &out) != 0) {
            fprintf(stderr, "bench_audio: pactl %s %s failed: %s\n", l[0].c_str(), l[1].c_str(), out.c_str());
            return false;
        }
    }
    return pulse_pactl(ps, {"set-default-sink", "speakers"}) == 0;
}

struct run_result {
    bool ok = false;
    double wall_s = 0, cpu_s = 0;
    long hwm_kb = -1;
    std::vector<int16_t> stereo;   // probe's monitor: left = sysout, right = speakers
};

// One run of the bridge: start it, press Start, record the probe while the
// looped speech plays into sysout, press Stop, end it.
static run_result run_bridge(pulse_server *ps, const std::string &dir, const std::string &sound,
                             const std::string &model)
{
    run_result r;
    int port = free_port();
    std::vector<std::string> env = pulse_env(ps);
    env.push_back("PORT=" + std::to_string(port));
    env.push_back("CAPTURE_DEVICE=Monitor of SystemOutput");
    env.push_back("PLAYBACK_DEVICE=Speakers");
    if (!model.empty())
        env.push_back("MODEL_PATH=" + model);
    child_process bridge;
    if (!bridge_start(&bridge, env)) {
        fprintf(stderr, "bench_audio: cannot start %s\n", BRIDGE_BINARY);
        return r;
    }
    if (child_wait_line(&bridge, "ready: press Start", 90000) < 0) {
        fprintf(stderr, "bench_audio: the bridge did not become ready:\n%s", child_output(&bridge).c_str());
        child_stop(&bridge);
        return r;
    }
    if (!model.empty() && child_count_lines(&bridge, "speech denoiser ready") == 0) {
        fprintf(stderr, "bench_audio: the bridge runs without the model:\n%s", child_output(&bridge).c_str());
        child_stop(&bridge);
        return r;
    }
    std::string reply = http_simple(port, "POST", "/control/start");
    if (child_wait_line(&bridge, "audio started", 10000) < 0) {
        fprintf(stderr, "bench_audio: Start failed (%s):\n%s", reply.c_str(), child_output(&bridge).c_str());
        child_stop(&bridge);
        return r;
    }

    std::string rec_path = dir + "/probe.wav";
    unlink(rec_path.c_str());
    child_process rec;
    if (!child_start(&rec, {"parecord", "--device=probe.monitor", "--rate=16000", "--channels=2",
                            "--channel-map=front-left,front-right", "--format=s16le", "--file-format=wav",
                            rec_path},
                     pulse_env(ps))) {
        fprintf(stderr, "bench_audio: cannot start parecord\n");
        child_stop(&bridge);
        return r;
    }
    usleep(300 * 1000);
    proc_usage before = proc_read_usage(bridge.pid);
    long long t0 = now_ms();
    std::string out;
    int played = run_command({"paplay", "--device=sysout", sound}, &out, pulse_env(ps));
    long long t1 = now_ms();
    proc_usage after = proc_read_usage(bridge.pid);
    usleep(1500 * 1000);   // the output's delay, with room
    child_signal(&rec, SIGINT);
    child_wait_exit(&rec, 5000);
    child_stop(&rec);

    http_simple(port, "POST", "/control/stop");
    child_wait_line(&bridge, "audio stopped", 20000);
    r.hwm_kb = proc_read_usage(bridge.pid).hwm_kb;
    child_signal(&bridge, SIGINT);
    if (child_wait_exit(&bridge, 20000) < 0)
        fprintf(stderr, "bench_audio: the bridge did not end on SIGINT\n");
    child_stop(&bridge);

    if (played != 0) {
        fprintf(stderr, "bench_audio: paplay failed: %s\n", out.c_str());
        return r;
    }
    int channels = 0, rate = 0;
    if (!wav_read_s16(rec_path, &r.stereo, &channels, &rate) || channels != 2 || rate != k_rate) {
        fprintf(stderr, "bench_audio: unreadable recording %s\n", rec_path.c_str());
        return r;
    }
    r.wall_s = (t1 - t0) / 1000.0;
    r.cpu_s = after.cpu_s - before.cpu_s;
    r.ok = before.cpu_s >= 0 && after.cpu_s >= 0;
    return r;
}

struct delay_figures {
    size_t windows = 0;        // windows that matched (correlation above 0.5)
    double median_ms = 0, min_ms = 0, max_ms = 0, first_ms = 0, last_ms = 0;
    long inserted = 0, lost = 0;   // sum of upward / downward steps between windows
    double median_corr = 0;
};

static delay_figures measure_delay(const std::vector<int16_t> &stereo)
{
    std::vector<float> in = channel_of(stereo, 2, 0), out = channel_of(stereo, 2, 1);
    std::vector<window_match> all = match_windows(in, out, k_rate / 2, 2 * k_rate);
    std::vector<long> lags;
    std::vector<double> corr;
    for (const auto &w : all) {
        if (w.want_rms < 0.02 || w.corr < 0.5)
            continue;
        lags.push_back(w.lag);
        corr.push_back(w.corr);
    }
    delay_figures d;
    d.windows = lags.size();
    if (lags.empty())
        return d;
    // Steps between neighbouring windows, on the lags smoothed by a median
    // of three (a lone misread window is not two steps).
    std::vector<long> smooth = lags;
    for (size_t i = 1; i + 1 < lags.size(); i++) {
        long a = lags[i - 1], b = lags[i], c = lags[i + 1];
        smooth[i] = std::max(std::min(a, b), std::min(std::max(a, b), c));
    }
    for (size_t i = 1; i < smooth.size(); i++) {
        long step = smooth[i] - smooth[i - 1];
        if (step > 0)
            d.inserted += step;
        else
            d.lost -= step;
    }
    std::vector<long> sorted = lags;
    std::sort(sorted.begin(), sorted.end());
    std::sort(corr.begin(), corr.end());
    d.median_ms = sorted[sorted.size() / 2] * 1000.0 / k_rate;
    d.min_ms = sorted.front() * 1000.0 / k_rate;
    d.max_ms = sorted.back() * 1000.0 / k_rate;
    d.first_ms = lags.front() * 1000.0 / k_rate;
    d.last_ms = lags.back() * 1000.0 / k_rate;
    d.median_corr = corr[corr.size() / 2];
    return d;
}

// Where sound is present in a channel: first and last sample above -40 dBFS.
static void sound_span(const std::vector<float> &x, long *first, long *last)
{
    *first = -1;
    *last = -1;
    for (long i = 0; i < (long)x.size(); i++) {
        if (x[i] > 0.01f || x[i] < -0.01f) {
            if (*first < 0)
                *first = i;
            *last = i;
        }
    }
}

static void print_run(const char *title, const run_result &r, bool with_loss)
{
    printf("\n%s\n", title);
    if (!r.ok) {
        printf("  run failed (see above)\n");
        return;
    }
    printf("  bridge CPU: %.2f s over %.1f s of sound = %.1f%% of one core\n", r.cpu_s, r.wall_s,
           100.0 * r.cpu_s / r.wall_s);
    printf("  bridge peak memory (VmHWM): %.1f MiB\n", r.hwm_kb / 1024.0);
    delay_figures d = measure_delay(r.stereo);
    printf("  added latency sysout -> speakers: median %.1f ms (min %.1f, max %.1f; first window %.1f, last %.1f) "
           "over %zu windows of 0.5 s, median correlation %.3f\n",
           d.median_ms, d.min_ms, d.max_ms, d.first_ms, d.last_ms, d.windows, d.median_corr);
    if (with_loss) {
        std::vector<float> in = channel_of(r.stereo, 2, 0), out = channel_of(r.stereo, 2, 1);
        long in_first, in_last, out_first, out_last;
        sound_span(in, &in_first, &in_last);
        sound_span(out, &out_first, &out_last);
        long delta = (out_last - out_first) - (in_last - in_first);
        printf("  sound in sysout: %.3f s; at speakers: %.3f s; difference %+ld samples (%+.1f ms)\n",
               (in_last - in_first + 1.0) / k_rate, (out_last - out_first + 1.0) / k_rate, delta,
               delta * 1000.0 / k_rate);
        printf("  delay steps between windows: %ld samples of silence inserted (%.1f ms), %ld samples lost "
               "(%.1f ms); net change of delay first -> last window %+.1f ms\n",
               d.inserted, d.inserted * 1000.0 / k_rate, d.lost, d.lost * 1000.0 / k_rate, d.last_ms - d.first_ms);
    }
}

// The noisy speech repeated to fill seconds (the last copy cut short).
static bool write_loop(const std::string &path, const std::vector<int16_t> &speech, int seconds)
{
    std::vector<int16_t> loop;
    size_t want = (size_t)seconds * k_rate;
    while (loop.size() < want)
        loop.insert(loop.end(), speech.begin(), speech.begin() + std::min(speech.size(), want - loop.size()));
    return wav_write_s16(path, loop, 1, k_rate);
}

int main()
{
    int seconds = env_seconds("BENCH_AUDIO_SECONDS", 30);
    int long_seconds = env_seconds("BENCH_AUDIO_LONG_SECONDS", 60);
    std::string model = test_model_path();
    std::string speech_path = test_data_file("noisy_speech_16k.wav");
    if (!file_exists(model) || !file_exists(speech_path)) {
        fprintf(stderr, "bench_audio: missing %s or %s (set BRIDGE_TEST_MODEL / BRIDGE_TEST_DATA_DIR)\n",
                model.c_str(), speech_path.c_str());
        return 1;
    }
    std::vector<int16_t> speech;
    int channels = 0, rate = 0;
    if (!wav_read_s16(speech_path, &speech, &channels, &rate) || channels != 1 || rate != k_rate) {
        fprintf(stderr, "bench_audio: %s is not 16 kHz mono 16-bit\n", speech_path.c_str());
        return 1;
    }
    std::string dir = make_temp_dir("bench-audio");
    std::string short_loop = dir + "/loop-short.wav", long_loop = dir + "/loop-long.wav";
    if (dir.empty() || !write_loop(short_loop, speech, seconds) || !write_loop(long_loop, speech, long_seconds)) {
        fprintf(stderr, "bench_audio: cannot write the looped sound\n");
        return 1;
    }

    pulse_server ps;
    if (!pulse_start(&ps) || !make_probe_sinks(&ps)) {
        fprintf(stderr, "bench_audio: cannot set up the private PulseAudio server\n");
        pulse_stop(&ps);
        remove_tree(dir);
        return 1;
    }
    printf("bench_audio: bridge %s, model %s, library default device periods\n", BRIDGE_BINARY, model.c_str());
    fflush(stdout);

    char title[128];
    snprintf(title, sizeof title, "with the model, %d s of looped noisy speech:", seconds);
    print_run(title, run_bridge(&ps, dir, short_loop, model), false);
    fflush(stdout);
    snprintf(title, sizeof title, "with the model, %d s (samples lost):", long_seconds);
    print_run(title, run_bridge(&ps, dir, long_loop, model), true);
    fflush(stdout);
    snprintf(title, sizeof title, "without a model (raw path), %d s:", seconds);
    print_run(title, run_bridge(&ps, dir, short_loop, ""), true);

    pulse_stop(&ps);
    remove_tree(dir);
    return 0;
}
