// The sound itself, end to end, in-process against a private PulseAudio
// server: speech is played into the "sysout" sink, the bridge (Start done,
// broadcast thread running) captures its monitor and plays into "speakers",
// and the monitor of "speakers" is recorded with parecord. The recording is
// aligned with what should come out by cross-correlation and judged by
// normalised correlation and level:
//   - without a model, the output is the input itself;
//   - with the real GTCRN model, the output is the model authors' own
//     streaming output for that input, with this system's gain 2.0 and tanh
//     soft clip applied.
// Each run plays 9.8 s of sound, so this program takes about 25 s.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bridge/activate.h"
#include "bridge/audio_path.h"
#include "bridge/denoise.h"
#include "bridge/devices.h"
#include "bridge/service.h"
#include "server/slots.h"
#include "support/audio_context.h"
#include "support/child_process.h"
#include "support/playback_ring.h"
#include "support/pulse_server.h"
#include "support/pulse_streams.h"
#include "support/signal_match.h"
#include "support/stderr_capture.h"
#include "support/test_env.h"

static const long k_rate = 16000;

// The most sound either ring of the path may hold while it plays: half of
// the 1.024 s each can take. The capture ring holds what the broadcast
// thread has not taken yet, the playback ring what the playback device has
// not; a path that keeps real time holds a few frames in each. One that
// holds more than half has fallen behind and is on its way to overflowing
// the ring, and then drops sound. The delay from sysout to the speakers'
// monitor is no measure of that: besides the path it holds the silence the
// sound server inserts at each playback underrun (40-350 ms measured here,
// more on a machine busy with other work), so it is only printed.
static const ma_uint32 k_fill_bound = BRIDGE_RING_FRAMES / 2;

// The path's usual delay with room to spare; sound later than this is left
// out of the recording, which costs only a few of the windows judged.
static const long k_tail_samples = BRIDGE_RING_FRAMES / 2;

// The most each ring held while the sound played.
struct ring_peaks {
    ma_uint32 capture = 0;
    ma_uint32 playback = 0;
};

// Samples both rings' fill every 2 ms on a thread of its own until stopped.
// The capture ring may be read from any thread (its positions are atomics);
// the playback ring is read under its lock.
struct ring_watch {
    std::atomic<bool> quit{false};
    ring_peaks peaks;   // the watching thread's until stop() joined it
    std::thread thread;

    void start()
    {
        thread = std::thread([this] {
            while (!quit.load()) {
                peaks.capture = std::max(peaks.capture, ma_pcm_rb_available_read(&g_captureRb));
                peaks.playback = std::max(peaks.playback, playback_held());
                usleep(2000);
            }
        });
    }
    ring_peaks stop()
    {
        quit.store(true);
        if (thread.joinable())
            thread.join();
        return peaks;
    }
};

// The source parecord records from; nothing else records there.
static const char k_recorded[] = "speakers.monitor";
// How long the server or the recorder may take to do what is waited for.
static const int k_wait_ms = 10000;

static long long file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1;
}

class SoundPath : public ::testing::Test {
protected:
    static pulse_server s_ps;
    static bool s_rings;
    static bool s_ok;
    static std::string s_dir;

    static void SetUpTestSuite()
    {
        s_rings = audio_rings_init();
        clients_init();
        s_ok = s_rings && pulse_start(&s_ps);
        if (s_ok) {
            pulse_setenv(&s_ps);
            s_ok = audio_context_open();
        }
        if (s_ok) {
            setenv("CAPTURE_DEVICE", "Monitor of SystemOutput", 1);
            setenv("PLAYBACK_DEVICE", "Speakers", 1);
            stderr_capture cap;
            stderr_capture_begin(&cap);
            s_ok = select_devices() == 0 && g_lifecycle.capture_selected && g_lifecycle.playback_selected;
            stderr_capture_end(&cap);
        }
        s_dir = make_temp_dir("sound");
    }
    static void TearDownTestSuite()
    {
        audio_context_close();
        pulse_stop(&s_ps);
        if (s_rings)
            audio_rings_free();
        remove_tree(s_dir);
    }
    void SetUp() override
    {
        ASSERT_TRUE(s_ok) << "could not set up the private PulseAudio server, the rings or the device choice";
        ASSERT_FALSE(s_dir.empty());
    }

    // Plays file into sysout through the running bridge and returns what
    // reached speakers, recorded at 16 kHz mono. The log goes to log_text.
    static void play_through(const std::string &file, std::vector<float> *out, std::string *log_text,
                             ring_peaks *peaks)
    {
        std::string rec_path = s_dir + "/speakers.wav";
        unlink(rec_path.c_str());
        stderr_capture cap;
        ASSERT_TRUE(stderr_capture_begin(&cap));
        g_running.store(1);
        pthread_t broadcaster;
        ASSERT_EQ(pthread_create(&broadcaster, NULL, broadcast_thread, NULL), 0);
        int started = bridge_activate();
        ring_watch watch;
        watch.start();

        child_process rec;
        bool recording = started == 0 &&
                         child_start(&rec, {"parecord", std::string("--device=") + k_recorded, "--rate=16000",
                                            "--channels=1", "--format=s16le", "--file-format=wav", rec_path},
                                     pulse_env(&s_ps));
        // The recorder is up once its stream is on the source it records.
        recording = recording &&
                    wait_until([] { return pulse_streams_on(&s_ps, "source-outputs", k_recorded) == 1; }, k_wait_ms);
        std::string play_output;
        int played = -1;
        if (recording) {
            played = run_command({"paplay", "--device=sysout", file}, &play_output, pulse_env(&s_ps));
            // paplay ends once sysout has played everything; what is still on
            // its way is at most the path's delay. The recording grows with
            // the sound server's clock, so it shows when that much time has
            // been recorded since, however busy this machine is.
            bool player_gone =
                wait_until([] { return pulse_streams_on(&s_ps, "sink-inputs", "sysout") == 0; }, k_wait_ms);
            long long want_size = file_size(rec_path) + (long long)k_tail_samples * 2;
            bool tail_through =
                player_gone && wait_until([&] { return file_size(rec_path) >= want_size; }, k_wait_ms);
            EXPECT_TRUE(player_gone) << "paplay's stream stayed on sysout";
            EXPECT_TRUE(tail_through) << "the recording stopped growing at " << file_size(rec_path) << " bytes";
            child_signal(&rec, SIGINT);
            child_wait_exit(&rec, 5000);
        }
        child_stop(&rec);
        *peaks = watch.stop();
        bridge_deactivate();
        g_running.store(0);
        pthread_join(broadcaster, NULL);
        *log_text = stderr_capture_end(&cap);

        ASSERT_EQ(started, 0) << *log_text;
        ASSERT_TRUE(recording) << "parecord did not start";
        ASSERT_EQ(played, 0) << "paplay: " << play_output;
        std::vector<int16_t> samples;
        int channels = 0, rate = 0;
        ASSERT_TRUE(wav_read_s16(rec_path, &samples, &channels, &rate)) << rec_path;
        ASSERT_EQ(channels, 1);
        ASSERT_EQ(rate, k_rate);
        *out = to_float(samples);
    }

    static std::vector<float> read_data(const char *name)
    {
        std::string path = test_data_file(name);
        std::vector<int16_t> s;
        int channels = 0, rate = 0;
        EXPECT_TRUE(file_exists(path)) << "missing test data file " << path << " (set BRIDGE_TEST_DATA_DIR)";
        EXPECT_TRUE(wav_read_s16(path, &s, &channels, &rate)) << path;
        EXPECT_EQ(channels, 1);
        EXPECT_EQ(rate, k_rate);
        return to_float(s);
    }
};

pulse_server SoundPath::s_ps;
bool SoundPath::s_rings;
bool SoundPath::s_ok;
std::string SoundPath::s_dir;

// How well out matches want: want is cut into 0.25 s windows and each is
// aligned on its own, because the path's delay is not constant (a playback
// underrun inserts silence and moves everything after it). Windows of near
// silence in want are left out; a window across such a move matches badly,
// so the figures are the median correlation, the share of windows that
// match closely and the median level of out against want.
struct match_figures {
    size_t windows;
    double median_corr;
    double close_share;   // windows with a correlation above 0.95
    double median_level;
    long first_lag, last_lag, max_lag;   // of the close windows
};

static double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

static match_figures match(const std::vector<float> &want, const std::vector<float> &out)
{
    std::vector<window_match> all = match_windows(want, out, k_rate / 4, 2 * k_rate);
    std::vector<double> corr, level;
    match_figures m{0, 0, 0, 0, -1, -1, -1};
    size_t close = 0;
    for (const auto &w : all) {
        if (w.want_rms < 0.03)
            continue;
        corr.push_back(w.corr);
        level.push_back(w.level);
        if (w.corr <= 0.95)
            continue;
        close++;
        if (m.first_lag < 0)
            m.first_lag = w.lag;
        m.last_lag = w.lag;
        m.max_lag = std::max(m.max_lag, w.lag);
    }
    m.windows = corr.size();
    m.median_corr = median(corr);
    m.close_share = corr.empty() ? 0 : (double)close / corr.size();
    m.median_level = median(level);
    return m;
}

static std::string describe(const char *what, const match_figures &m)
{
    char buf[256];
    snprintf(buf, sizeof buf,
             "%s: %zu windows, median correlation %.4f, %.0f%% above 0.95, median level %.3f, "
             "delay %.1f ms in the first close window, %.1f ms in the last, %.1f ms at most",
             what, m.windows, m.median_corr, 100 * m.close_share, m.median_level, m.first_lag * 1000.0 / k_rate,
             m.last_lag * 1000.0 / k_rate, m.max_lag * 1000.0 / k_rate);
    return buf;
}

// The gain and soft clip of the denoiser stage, on float samples.
static std::vector<float> gain_and_clip(const std::vector<float> &x, float gain)
{
    std::vector<float> y(x.size());
    for (size_t i = 0; i < x.size(); i++)
        y[i] = tanhf(gain * x[i]);
    return y;
}

static std::string describe_peaks(const ring_peaks &p)
{
    char buf[160];
    snprintf(buf, sizeof buf, "the rings held at most %.1f ms (capture) and %.1f ms (playback) of sound",
             p.capture * 1000.0 / k_rate, p.playback * 1000.0 / k_rate);
    return buf;
}

// Measured here: about 0.998 median correlation (raw) and 0.9999
// (denoised), 85-100% of windows above 0.95 (the rest straddle a change of
// delay), level 1.00, neither ring above about 85 ms. A path that plays the
// raw capture where the denoised one belongs gives a median near 0.8 and
// almost no close windows; a wrong gain moves the level (gain 1 instead of
// 2: about 0.5); silence gives no close window at all.
//
// Every build is judged alike: the sanitizer builds keep real time too. On
// two cores of a quiet machine the denoised path's capture ring held at most
// 240 ms under AddressSanitizer and 115 ms under ThreadSanitizer, against
// 50 ms without them; more than half a ring came (twice in ten runs) only
// while other programs' tests loaded the same cores.
static void expect_close(const match_figures &m, const ring_peaks &peaks, const char *what)
{
    printf("%s; %s\n", describe(what, m).c_str(), describe_peaks(peaks).c_str());
    EXPECT_LE(peaks.capture, k_fill_bound) << "the broadcast thread fell behind: " << describe_peaks(peaks);
    EXPECT_LE(peaks.playback, k_fill_bound) << "the playback fell behind: " << describe_peaks(peaks);
    EXPECT_GE(m.windows, 25u) << describe(what, m);
    EXPECT_GT(m.median_corr, 0.99) << describe(what, m);
    EXPECT_GT(m.close_share, 0.7) << describe(what, m);
    EXPECT_NEAR(m.median_level, 1.0, 0.1) << describe(what, m);
}

TEST_F(SoundPath, WithoutModelTheOutputIsTheInput)
{
    ASSERT_EQ(g_denReady.load(), 0);
    std::vector<float> input = read_data("noisy_speech_16k.wav");
    ASSERT_FALSE(input.empty());
    std::vector<float> out;
    std::string log_text;
    ring_peaks peaks;
    play_through(test_data_file("noisy_speech_16k.wav"), &out, &log_text, &peaks);
    if (HasFatalFailure())
        return;

    expect_close(match(input, out), peaks, "raw path");
}

TEST_F(SoundPath, WithTheModelTheOutputIsTheDenoisedSpeech)
{
    std::string model = test_model_path();
    ASSERT_TRUE(file_exists(model)) << "missing model " << model << " (set BRIDGE_TEST_MODEL)";
    std::vector<float> input = read_data("noisy_speech_16k.wav");
    std::vector<float> reference = read_data("reference_denoised_16k.wav");
    ASSERT_FALSE(input.empty());
    ASSERT_FALSE(reference.empty());

    setenv("MODEL_PATH", model.c_str(), 1);
    unsetenv("DENOISE_GAIN");
    stderr_capture cap;
    ASSERT_TRUE(stderr_capture_begin(&cap));
    denoise_setup();
    std::string setup_log = stderr_capture_end(&cap);
    ASSERT_EQ(g_denReady.load(), 1) << setup_log;

    std::vector<float> out;
    std::string log_text;
    ring_peaks peaks;
    play_through(test_data_file("noisy_speech_16k.wav"), &out, &log_text, &peaks);
    denoise_teardown();
    unsetenv("MODEL_PATH");
    if (HasFatalFailure())
        return;

    match_figures m = match(gain_and_clip(reference, 2.0f), out);
    // What a broken path would give instead: the raw input with the gain
    // and clip matches fewer windows.
    match_figures raw = match(gain_and_clip(input, 2.0f), out);
    printf("%s\n", describe("raw input, gain 2", raw).c_str());
    expect_close(m, peaks, "denoised, gain 2");
    EXPECT_LT(raw.close_share, m.close_share) << describe("raw input, gain 2", raw);
}
