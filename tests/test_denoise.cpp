// The speech denoiser stage, in-process, with the real GTCRN model and the
// real sherpa-onnx library: set-up rules, the model check that keeps bad
// model files from ending the process, framing into model runs, gain and
// soft clip, resampling, reset and flush, and the output against the model
// authors' own reference.
#include <dirent.h>
#include <math.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/activate.h"
#include "bridge/audio_path.h"
#include "bridge/denoise.h"
#include "bridge/service.h"
#include "support/bridge_process.h"
#include "support/net_client.h"
#include "support/playback_ring.h"
#include "support/stderr_capture.h"
#include "support/test_env.h"
#include "support/wav_file.h"

namespace {

const int kFrame = BRIDGE_FRAME_SAMPLES;

std::string model_or_fail()
{
    std::string m = test_model_path();
    if (!file_exists(m))
        ADD_FAILURE() << "model missing: " << m << " (the project carries it in models/; BRIDGE_TEST_MODEL names another)";
    return m;
}

std::vector<int16_t> noisy_speech()
{
    std::vector<int16_t> s;
    int rate = 0;
    std::string err;
    if (!wav_read_s16_mono(test_data_file("noisy_speech_16k.wav"), &s, &rate, &err))
        ADD_FAILURE() << err << " (set BRIDGE_TEST_DATA_DIR)";
    else
        EXPECT_EQ(rate, 16000);
    return s;
}

// Takes everything the playback ring holds, as the playback device would.
std::vector<int16_t> drain()
{
    return playback_take(playback_held());
}

void append(std::vector<int16_t> *to, const std::vector<int16_t> &from)
{
    to->insert(to->end(), from.begin(), from.end());
}

// Feeds whole frames of input through denoise_feed, collecting the pushes.
std::vector<int16_t> feed_all(const std::vector<int16_t> &input, size_t frames)
{
    std::vector<int16_t> out;
    for (size_t f = 0; f < frames && (f + 1) * kFrame <= input.size(); f++) {
        denoise_feed(input.data() + f * kFrame);
        append(&out, drain());
    }
    return out;
}

// The same, then the flush of a Stop: the whole output of a Start-Stop.
std::vector<int16_t> feed_and_flush(const std::vector<int16_t> &input, size_t frames)
{
    std::vector<int16_t> out = feed_all(input, frames);
    denoise_flush();
    append(&out, drain());
    return out;
}

// The bare library on the same input: 2^-15 scaling, one run per 256-sample
// hop, the same soft clip. What the bridge path must reproduce exactly.
struct direct_run {
    const SherpaOnnxOnlineSpeechDenoiser *den = nullptr;

    explicit direct_run(const std::string &model)
    {
        SherpaOnnxOnlineSpeechDenoiserConfig cfg;
        memset(&cfg, 0, sizeof cfg);
        cfg.model.gtcrn.model = model.c_str();
        cfg.model.num_threads = 1;
        cfg.model.provider = "cpu";
        den = SherpaOnnxCreateOnlineSpeechDenoiser(&cfg);
    }
    ~direct_run() { SherpaOnnxDestroyOnlineSpeechDenoiser(den); }

    static void clip_into(const SherpaOnnxDenoisedAudio *r, std::vector<int16_t> *out)
    {
        if (r == nullptr)
            return;
        for (int32_t i = 0; i < r->n; i++)
            out->push_back(denoise_soft_clip(r->samples[i], 2.0f));
        SherpaOnnxDestroyDenoisedAudio(r);
    }

    std::vector<int16_t> run(const std::vector<int16_t> &input, size_t samples, bool flush)
    {
        std::vector<int16_t> out;
        std::vector<float> hop(256);
        for (size_t at = 0; at + 256 <= samples; at += 256) {
            for (int i = 0; i < 256; i++)
                hop[i] = input[at + i] / 32768.0f;
            clip_into(SherpaOnnxOnlineSpeechDenoiserRun(den, hop.data(), 256, 16000), &out);
        }
        if (flush)
            clip_into(SherpaOnnxOnlineSpeechDenoiserFlush(den), &out);
        return out;
    }

    // The same runs and the flushed tail, each block passed through a
    // resampler of its own from rate to 16 kHz (the tail with the flag that
    // drains it) before the clip. *tail, if given, gets how many samples the
    // tail gave.
    std::vector<int16_t> run_resampled(const std::vector<int16_t> &input, size_t samples, int rate, size_t *tail)
    {
        const SherpaOnnxLinearResampler *twin = SherpaOnnxCreateLinearResampler(rate, 16000, 0.0f, 0);
        std::vector<int16_t> out;
        auto through_twin = [&](const SherpaOnnxDenoisedAudio *r, int flush) {
            if (r == nullptr)
                return;
            const SherpaOnnxResampleOut *o = SherpaOnnxLinearResamplerResample(twin, r->samples, r->n, flush);
            for (int32_t i = 0; o && i < o->n; i++)
                out.push_back(denoise_soft_clip(o->samples[i], 2.0f));
            SherpaOnnxLinearResamplerResampleFree(o);
            SherpaOnnxDestroyDenoisedAudio(r);
        };
        std::vector<float> hop(256);
        for (size_t at = 0; at + 256 <= samples; at += 256) {
            for (int i = 0; i < 256; i++)
                hop[i] = input[at + i] / 32768.0f;
            through_twin(SherpaOnnxOnlineSpeechDenoiserRun(den, hop.data(), 256, 16000), 0);
        }
        size_t before_tail = out.size();
        through_twin(SherpaOnnxOnlineSpeechDenoiserFlush(den), 1);
        if (tail != nullptr)
            *tail = out.size() - before_tail;
        SherpaOnnxDestroyLinearResampler(twin);
        return out;
    }
};

class Denoise : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(audio_ring_init(&g_playbackRb), MA_SUCCESS);
        unsetenv("MODEL_PATH");
        unsetenv("DENOISE_GAIN");
        g_webuiDir[0] = '\0';
        g_denGain = 2.0f;
        g_denFrameShift = 0;
        g_denOutRate = 0;
    }

    void TearDown() override
    {
        denoise_teardown();
        ma_pcm_rb_uninit(&g_playbackRb);
        unsetenv("MODEL_PATH");
        unsetenv("DENOISE_GAIN");
        g_webuiDir[0] = '\0';
        g_denGain = 2.0f;
    }

    // denoise_setup with the given environment; returns its log.
    std::string setup(const char *model_path, const char *gain = nullptr)
    {
        if (model_path)
            setenv("MODEL_PATH", model_path, 1);
        else
            unsetenv("MODEL_PATH");
        if (gain)
            setenv("DENOISE_GAIN", gain, 1);
        else
            unsetenv("DENOISE_GAIN");
        stderr_capture cap;
        EXPECT_TRUE(stderr_capture_begin(&cap));
        denoise_setup();
        return stderr_capture_end(&cap);
    }
};

// One denoiser on the real model, set up once for these tests (loading it,
// with its check in a child, is the slow part) and reset before each, as a
// Start does. The resampler, when a test installs one, is its own to remove.
class ReadyDenoiser : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string model = test_model_path();
        setenv("MODEL_PATH", model.c_str(), 1);
        unsetenv("DENOISE_GAIN");
        g_webuiDir[0] = '\0';
        g_denGain = 2.0f;
        stderr_capture cap;
        stderr_capture_begin(&cap);
        denoise_setup();
        setup_log_ = stderr_capture_end(&cap);
        unsetenv("MODEL_PATH");
    }

    static void TearDownTestSuite() { denoise_teardown(); }

    void SetUp() override
    {
        ASSERT_TRUE(file_exists(test_model_path()))
            << "model missing: " << test_model_path() << " (the project carries it in models/; BRIDGE_TEST_MODEL names another)";
        ASSERT_EQ(g_denReady.load(), 1) << setup_log_;
        ASSERT_EQ(audio_ring_init(&g_playbackRb), MA_SUCCESS);
        g_denGain = 2.0f;
        denoise_reset();
    }

    void TearDown() override { ma_pcm_rb_uninit(&g_playbackRb); }

    static std::string setup_log_;
};

std::string ReadyDenoiser::setup_log_;

// This process's children (running or not yet reaped), from /proc: other
// tests may keep a child of their own (the shared sound server), so a check
// compares the set before and after instead of asking for no child at all.
std::set<long> child_pids()
{
    std::set<long> pids;
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr)
        return pids;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::stringstream ss(read_file(std::string("/proc/self/task/") + e->d_name + "/children"));
        long pid;
        while (ss >> pid)
            pids.insert(pid);
    }
    closedir(d);
    return pids;
}

TEST(DenoiseHelpers, SoftClipTable)
{
    struct {
        float x, gain;
        int16_t out;
    } rows[] = {
        {0.5f, 2.0f, 24955},   {1.0f, 2.0f, 31588},   {-1.0f, 2.0f, -31588},
        {1.0f, 16.0f, 32767},  {-1.0f, 16.0f, -32767}, {1.0f, 0.0f, 0},
        {-0.7f, 0.0f, 0},      {1.0f / 32768, 2.0f, 2}, {0.0f, 2.0f, 0},
        {INFINITY, 2.0f, 32767}, {-INFINITY, 2.0f, -32767}, {NAN, 2.0f, 0},
    };
    for (const auto &r : rows)
        EXPECT_EQ(denoise_soft_clip(r.x, r.gain), r.out) << "x=" << r.x << " gain=" << r.gain;
}

TEST(DenoiseHelpers, GainParsingTable)
{
    struct {
        const char *text;
        int ok;
        float gain;
    } rows[] = {
        {"0.5", 0, 0.5f},   {"-1", 0, 0.0f},     {"100", 0, 16.0f},  {"1e1", 0, 10.0f},
        {" 2.5", 0, 2.5f},  {"\t3", 0, 3.0f},    {"16", 0, 16.0f},   {"0", 0, 0.0f},
        {"inf", 0, 16.0f},  {"-Infinity", 0, 0.0f}, {"1e99", 0, 16.0f},
        {"abc", -1, 0},     {"2x", -1, 0},       {"2 ", -1, 0},      {"", -1, 0},
        {" ", -1, 0},       {"nan", -1, 0},      {"NaN", -1, 0},     {"-nan", -1, 0},
        {"NAN(1)", -1, 0},
    };
    for (const auto &r : rows) {
        float g = -123.0f;
        EXPECT_EQ(denoise_parse_gain(r.text, &g), r.ok) << "'" << r.text << "'";
        if (r.ok == 0)
            EXPECT_EQ(g, r.gain) << "'" << r.text << "'";
        else
            EXPECT_EQ(g, -123.0f) << "'" << r.text << "' must leave the gain alone";
    }
}

TEST(DenoiseHelpers, ModelFamilyByBaseName)
{
    struct {
        const char *path;
        int gtcrn;
    } rows[] = {
        {"GTCRN_simple.onnx", 1},       {"/m/model-GtCrN.onnx", 1}, {"gtcrn", 1},
        {"/srv/gtcrn/dpdfnet2.onnx", 0}, {"dpdfnet2.onnx", 0},       {"gtcr.onnx", 0},
        {"/models/gtcrn/", 0},           {"", 0},
    };
    for (const auto &r : rows)
        EXPECT_EQ(denoise_is_gtcrn(r.path), r.gtcrn) << r.path;
}

TEST(DenoiseHelpers, ModelPathRules)
{
    char out[4096];
    struct {
        const char *env, *dir, *path;
    } rows[] = {
        {nullptr, "/srv/page/", "/srv/page/dpdfnet2.onnx"},
        {nullptr, "", "./webui/dpdfnet2.onnx"},
        {nullptr, nullptr, "./webui/dpdfnet2.onnx"},
        {"", "/srv/page/", "/srv/page/dpdfnet2.onnx"},   // empty counts as unset
        {"/m/x.onnx", "/srv/page/", "/m/x.onnx"},
    };
    for (const auto &r : rows) {
        ASSERT_EQ(denoise_model_path(r.env, r.dir, out, sizeof out), 0);
        EXPECT_STREQ(out, r.path);
    }
    // A long MODEL_PATH is cut to 4095 characters; a default path that does
    // not fit is refused.
    std::string long_env(5000, 'm');
    ASSERT_EQ(denoise_model_path(long_env.c_str(), "", out, sizeof out), 0);
    EXPECT_EQ(strlen(out), 4095u);
    std::string dir(4082, 'd');   // + "dpdfnet2.onnx" = 4095 characters: fits
    EXPECT_EQ(denoise_model_path(nullptr, dir.c_str(), out, sizeof out), 0);
    dir += "/";                   // 4096: does not
    EXPECT_EQ(denoise_model_path(nullptr, dir.c_str(), out, sizeof out), -1);
}

TEST_F(Denoise, RealModelIsReadyWithItsFrameShiftAndRate)
{
    std::string model = model_or_fail();
    std::string log = setup(model.c_str());
    EXPECT_NE(log.find("[bridge] speech denoiser ready: model " + model +
                       ", frame shift 256 samples, 16000 Hz -> 16000 Hz\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(g_denReady.load(), 1);
    EXPECT_NE(g_denoiser, nullptr);
    EXPECT_EQ(g_denResampler, nullptr) << "a 16 kHz model needs no resampler";
    EXPECT_EQ(g_denFrameShift, 256);
    EXPECT_EQ(g_denOutRate, 16000);

    // Once ready, a second set-up does nothing.
    const SherpaOnnxOnlineSpeechDenoiser *first = g_denoiser;
    EXPECT_EQ(setup("/nonexistent/other.onnx", "5"), "");
    EXPECT_EQ(g_denoiser, first);
    EXPECT_EQ(g_denGain, 2.0f);

    denoise_teardown();
    EXPECT_EQ(g_denReady.load(), 0);
    EXPECT_EQ(g_denoiser, nullptr);
}

// An exit handler of the test process that leaves a mark when it runs in any
// other process: the model check's child must end without running them.
pid_t g_testPid;
std::string g_childExitMark;

void mark_exit_in_child()
{
    if (getpid() != g_testPid && !g_childExitMark.empty())
        write_file(g_childExitMark, "exit handlers ran in a child\n");
}

// Each of these would end or abort the whole process if the library were
// handed it directly.
TEST_F(Denoise, BrokenModelsLeaveTheProcessRunningUndenoised)
{
    std::string dir = make_temp_dir("denoise");
    g_testPid = getpid();
    g_childExitMark = dir + "/child-ran-exit-handlers";
    atexit(mark_exit_in_child);
    std::string garbage = dir + "/garbage.onnx";
    write_file(garbage, std::string(4096, '\x5a') + "not a model");
    std::string no_metadata = test_data_file("gtcrn_simple_no_metadata.onnx");
    ASSERT_TRUE(file_exists(no_metadata)) << no_metadata;
    for (const std::string &path : {no_metadata, garbage, dir + "/missing.onnx"}) {
        SCOPED_TRACE(path);
        std::set<long> children = child_pids();
        std::string log = setup(path.c_str());
        EXPECT_EQ(count_of(log, "[bridge] error: could not create the speech denoiser from " + path + "\n"), 1)
            << log;
        EXPECT_EQ(log.find("speech denoiser ready"), std::string::npos);
        EXPECT_EQ(g_denReady.load(), 0);
        EXPECT_EQ(g_denoiser, nullptr);
        EXPECT_EQ(child_pids(), children) << "the check's child must have been reaped";
        EXPECT_FALSE(file_exists(g_childExitMark));
    }
    g_childExitMark.clear();
    remove_tree(dir);
}

// The family is chosen by the file's base name: the GTCRN model loads under
// GTCRN-like names, and is refused (by the model check, not by a crash) when
// it is put in the DPDFNet field because only its directory says gtcrn.
TEST_F(Denoise, FamilyFollowsTheBaseName)
{
    std::string model = model_or_fail();
    std::string dir = make_temp_dir("family");
    ASSERT_EQ(mkdir((dir + "/gtcrn").c_str(), 0755), 0);
    struct {
        std::string name;
        bool loads;
    } rows[] = {{"GTCRN_simple.onnx", true}, {"model-GtCrN.onnx", true}, {"gtcrn/dpdfnet2.onnx", false}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        std::string path = dir + "/" + r.name;
        ASSERT_EQ(symlink(model.c_str(), path.c_str()), 0);
        std::string log = setup(path.c_str());
        if (r.loads) {
            EXPECT_NE(log.find("speech denoiser ready: model " + path + ", frame shift 256"), std::string::npos)
                << log;
            EXPECT_EQ(g_denReady.load(), 1);
        } else {
            EXPECT_NE(log.find("error: could not create the speech denoiser from " + path), std::string::npos)
                << log;
            EXPECT_EQ(g_denReady.load(), 0);
        }
        denoise_teardown();
    }
    remove_tree(dir);
}

TEST_F(Denoise, DefaultModelPathFollowsTheWebDirectory)
{
    // In an empty directory, so that ./webui/dpdfnet2.onnx surely is missing.
    std::string dir = make_temp_dir("modelpath");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    struct {
        const char *env;
        const char *webui;
        const char *path;
    } rows[] = {
        {nullptr, "/srv/page/", "/srv/page/dpdfnet2.onnx"},
        {nullptr, "", "./webui/dpdfnet2.onnx"},
        {"", "/srv/page/", "/srv/page/dpdfnet2.onnx"},
    };
    for (const auto &r : rows) {
        snprintf(g_webuiDir, sizeof g_webuiDir, "%s", r.webui);
        std::string log = setup(r.env);
        std::string line = "[bridge] error: could not create the speech denoiser from " + std::string(r.path);
        EXPECT_NE(log.find(line + "\n"), std::string::npos) << log;
    }

    // A web directory so long that the default path would not fit: no
    // model, and DENOISE_GAIN is not even read.
    memset(g_webuiDir, 'd', 4090);
    g_webuiDir[4090] = '/';
    g_webuiDir[4091] = '\0';
    std::string log = setup(nullptr, "abc");
    EXPECT_EQ(log, "[bridge] warning: speech model not found; running without denoising\n");
    EXPECT_EQ(g_denReady.load(), 0);
    EXPECT_EQ(chdir(cwd), 0);
    remove_tree(dir);
}

TEST_F(Denoise, GainFromTheEnvironment)
{
    struct {
        const char *text;
        float gain;
        bool warns;
    } rows[] = {
        {"0.5", 0.5f, false}, {"-1", 0.0f, false},  {"100", 16.0f, false}, {"1e1", 10.0f, false},
        {" 2.5", 2.5f, false}, {"inf", 16.0f, false}, {"", 2.0f, false},   {"abc", 2.0f, true},
        {"2x", 2.0f, true},   {"2 ", 2.0f, true},    {"nan", 2.0f, true},  {"-NaN", 2.0f, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string("DENOISE_GAIN='") + r.text + "'");
        g_denGain = 2.0f;
        // A missing model: the gain is read before the model is tried.
        std::string log = setup("/nonexistent/model.onnx", r.text);
        EXPECT_EQ(g_denGain, r.gain);
        std::string warning = std::string("[bridge] warning: invalid DENOISE_GAIN '") + r.text + "'; using 2.00\n";
        EXPECT_EQ(count_of(log, warning), r.warns ? 1 : 0) << log;
        EXPECT_EQ(count_of(log, "DENOISE_GAIN"), r.warns ? 1 : 0) << log;
    }
}

// Gain -1 is clamped to 0: every denoised sample becomes silence.
TEST_F(Denoise, GainZeroSilencesTheDenoisedSound)
{
    std::string log = setup(model_or_fail().c_str(), "-1");
    ASSERT_EQ(g_denReady.load(), 1) << log;
    std::vector<int16_t> in = noisy_speech();
    ASSERT_FALSE(in.empty()) << "no noisy speech to feed";
    std::vector<int16_t> out = feed_all(in, 20);
    ASSERT_EQ(out.size(), (20u * kFrame / 256 - 1) * 256);
    EXPECT_EQ(out, std::vector<int16_t>(out.size(), 0));
}

// 320-sample frames against a 256-sample frame shift: the accumulator holds
// 64, 128, 192, 0 after four frames, five runs in all. The model's first run
// yields nothing (its look-ahead), every later one 256 samples.
TEST_F(ReadyDenoiser, FiveRunsForEveryFourFrames)
{
    std::vector<int16_t> in = noisy_speech();
    ASSERT_FALSE(in.empty()) << "no noisy speech to feed";
    const size_t held[] = {64, 128, 192, 0};
    const size_t pushed[] = {0, 256, 256, 512};
    for (int round = 0; round < 3; round++) {
        for (int f = 0; f < 4; f++) {
            SCOPED_TRACE("round " + std::to_string(round) + " frame " + std::to_string(f));
            denoise_feed(in.data() + (round * 4 + f) * kFrame);
            EXPECT_EQ(g_denAccumLen, held[f]);
            size_t expect = pushed[f] + ((round > 0 && f == 0) ? 256 : 0);
            EXPECT_EQ(drain().size(), expect);
        }
    }
}

// The bridge path gives exactly what the bare library gives on the same
// samples, hop by hop, with the same gain and soft clip.
TEST_F(ReadyDenoiser, OutputEqualsTheBareLibraryOnTheSameInput)
{
    std::vector<int16_t> in = noisy_speech();
    ASSERT_FALSE(in.empty()) << "no noisy speech to feed";
    const size_t frames = 125;   // 2.5 s
    std::vector<int16_t> bridge = feed_all(in, frames);
    direct_run direct(test_model_path());
    ASSERT_NE(direct.den, nullptr);
    std::vector<int16_t> expect = direct.run(in, frames * kFrame, false);
    ASSERT_EQ(bridge.size(), expect.size());
    EXPECT_TRUE(bridge == expect);
    EXPECT_GT(*std::max_element(bridge.begin(), bridge.end()), 1000) << "silence is no test";
}

TEST_F(ReadyDenoiser, ResetAtStartEmptiesTheAccumulatorAndRestartsTheModel)
{
    std::vector<int16_t> in = noisy_speech();
    ASSERT_FALSE(in.empty()) << "no noisy speech to feed";
    std::vector<int16_t> fresh = feed_all(in, 30);

    // Other sound, stopped mid-hop, then a reset: the same input must give
    // the same output as on a fresh denoiser.
    std::vector<int16_t> other(in.begin() + 50000, in.end());
    feed_all(other, 41);
    ASSERT_NE(g_denAccumLen, 0u);
    denoise_reset();
    EXPECT_EQ(g_denAccumLen, 0u);
    EXPECT_EQ(playback_held(), 0u);
    std::vector<int16_t> again = feed_all(in, 30);
    EXPECT_TRUE(again == fresh) << "the model's state was not reset";
}

TEST_F(Denoise, ResetAndFlushDoNothingWhileNotReady)
{
    g_denAccumLen = 100;
    denoise_reset();
    denoise_flush();
    EXPECT_EQ(g_denAccumLen, 100u);
    EXPECT_EQ(playback_held(), 0u);
    g_denAccumLen = 0;
}

TEST_F(ReadyDenoiser, FlushAtStopPushesTheTailAndDropsHeldInput)
{
    std::vector<int16_t> in = noisy_speech();
    ASSERT_FALSE(in.empty()) << "no noisy speech to feed";
    const size_t frames = 41;   // 13120 samples: 51 hops, 64 held
    std::vector<int16_t> out = feed_all(in, frames);
    ASSERT_EQ(g_denAccumLen, 64u);
    denoise_flush();
    EXPECT_EQ(g_denAccumLen, 0u);
    std::vector<int16_t> tail = drain();
    EXPECT_EQ(tail.size(), 256u);
    append(&out, tail);
    denoise_reset();

    direct_run direct(test_model_path());
    ASSERT_NE(direct.den, nullptr);
    EXPECT_TRUE(out == direct.run(in, frames * kFrame, true)) << "the tail is the library's flush, clipped";

    // After the reset nothing is left to flush.
    denoise_flush();
    EXPECT_EQ(playback_held(), 0u);
}

// Emit's conversion over a block longer than its 1024-sample buffer: every
// sample, in order, across the cuts at 1024 and 2048.
TEST_F(Denoise, EmitConvertsEveryChunkOfALongBlock)
{
    std::vector<float> block(2500);
    for (size_t i = 0; i < block.size(); i++)
        block[i] = sinf((float)i * 0.01f) * (0.2f + (float)i / 2500.0f);
    for (float gain : {2.0f, 0.5f, 16.0f}) {
        g_denGain = gain;
        pthread_mutex_lock(&g_denLock);
        denoise_emit(block.data(), (int32_t)block.size(), 0);
        pthread_mutex_unlock(&g_denLock);
        std::vector<int16_t> out = drain();
        ASSERT_EQ(out.size(), block.size());
        for (size_t i = 0; i < block.size(); i++)
            ASSERT_EQ(out[i], denoise_soft_clip(block[i], gain)) << "sample " << i << " gain " << gain;
    }
    pthread_mutex_lock(&g_denLock);
    denoise_emit(block.data(), 0, 0);
    denoise_emit(block.data(), -5, 1);
    pthread_mutex_unlock(&g_denLock);
    EXPECT_EQ(playback_held(), 0u);
}

// A model at 48 kHz: every block goes through the resampler to 16 kHz, the
// flush drains it. The bridge's output must equal a second, identical
// resampler's output with the same soft clip, and be a 16 kHz tone.
TEST_F(Denoise, OutputAtAnotherRateIsResampledTo16k)
{
    g_denResampler = SherpaOnnxCreateLinearResampler(48000, 16000, 0.0f, 0);
    ASSERT_NE(g_denResampler, nullptr);
    const SherpaOnnxLinearResampler *twin = SherpaOnnxCreateLinearResampler(48000, 16000, 0.0f, 0);

    std::vector<float> tone(4800 * 3);   // 0.3 s of 1 kHz at 48 kHz, amplitude 0.5
    for (size_t i = 0; i < tone.size(); i++)
        tone[i] = 0.5f * sinf(2.0f * (float)M_PI * 1000.0f * (float)i / 48000.0f);

    std::vector<int16_t> expect;
    auto twin_run = [&](const float *x, int32_t n, int flush) {
        const SherpaOnnxResampleOut *r = SherpaOnnxLinearResamplerResample(twin, x, n, flush);
        ASSERT_NE(r, nullptr);
        for (int32_t i = 0; i < r->n; i++)
            expect.push_back(denoise_soft_clip(r->samples[i], 2.0f));
        SherpaOnnxLinearResamplerResampleFree(r);
    };
    std::vector<int16_t> out;
    pthread_mutex_lock(&g_denLock);
    for (int b = 0; b < 3; b++) {
        denoise_emit(tone.data() + b * 4800, 4800, b == 2);
        twin_run(tone.data() + b * 4800, 4800, b == 2);
    }
    pthread_mutex_unlock(&g_denLock);
    out = drain();

    EXPECT_NEAR((double)out.size(), tone.size() / 3.0, 8.0);
    EXPECT_TRUE(out == expect);
    // A 1 kHz tone at 16 kHz: 16 samples a period, peaks near 24955.
    int crossings = 0;
    for (size_t i = 200; i + 1 < out.size() - 200; i++)
        crossings += (out[i] < 0) != (out[i + 1] < 0);
    EXPECT_NEAR(crossings, 2.0 * 1000 * (out.size() - 401) / 16000.0, 3.0);
    int16_t peak = *std::max_element(out.begin() + 200, out.end() - 200);
    EXPECT_NEAR(peak, 24955, 300);

    SherpaOnnxDestroyLinearResampler(twin);
    // Teardown resets and destroys the resampler.
}

// The real model's output taken as if it came at 48 kHz: every run's block
// and the Stop's tail go through the resampler, the tail with the flush flag
// that drains it. Compared with the bare library feeding a twin resampler.
TEST_F(ReadyDenoiser, FeedAndFlushGoThroughTheResampler)
{
    g_denResampler = SherpaOnnxCreateLinearResampler(48000, 16000, 0.0f, 0);
    ASSERT_NE(g_denResampler, nullptr);
    std::vector<int16_t> in = noisy_speech();
    ASSERT_FALSE(in.empty()) << "no noisy speech to feed";
    const size_t frames = 40;

    std::vector<int16_t> out = feed_and_flush(in, frames);
    denoise_reset();

    direct_run direct(test_model_path());
    ASSERT_NE(direct.den, nullptr);
    size_t tail = 0;
    std::vector<int16_t> expect = direct.run_resampled(in, frames * kFrame, 48000, &tail);

    // 49 blocks of 256 plus the 256-sample tail, at a third of the rate.
    EXPECT_NEAR((double)out.size(), 50 * 256 / 3.0, 8.0);
    EXPECT_GT(tail, 256 / 3u) << "the tail must drain the resampler";
    EXPECT_TRUE(out == expect);

    pthread_mutex_lock(&g_denLock);
    SherpaOnnxDestroyLinearResampler(g_denResampler);
    g_denResampler = nullptr;
    pthread_mutex_unlock(&g_denLock);
}

// A model whose output comes at another rate: the project's model with its
// metadata saying 48 kHz, which the library then also resamples the 16 kHz
// input to. The set-up gives it a resampler from that rate to 16 kHz, so the
// path plays as many samples as it captures (a third as many, or nine times
// as many, would make the playback run dry or overflow), and exactly what
// the bare library gives through a resampler of its own.
TEST_F(Denoise, ModelAtAnotherRateIsResampledTo16kFromItsSetUp)
{
    std::string model = model_or_fail();
    std::string bytes = read_file(model);
    const std::string rate16k("\x0bsample_rate\x12\x05"
                              "16000");
    size_t at = bytes.find(rate16k);
    ASSERT_NE(at, std::string::npos) << "no 16 kHz sample_rate in the metadata of " << model;
    bytes.replace(at + rate16k.size() - 5, 5, "48000");
    std::string dir = make_temp_dir("rate");
    std::string model48k = dir + "/gtcrn_48k.onnx";
    write_file(model48k, bytes);

    std::string log = setup(model48k.c_str());
    EXPECT_NE(log.find("[bridge] speech denoiser ready: model " + model48k +
                       ", frame shift 256 samples, 16000 Hz -> 48000 Hz\n"),
              std::string::npos)
        << log;
    ASSERT_EQ(g_denReady.load(), 1) << log;
    EXPECT_EQ(g_denOutRate, 48000);
    EXPECT_NE(g_denResampler, nullptr);

    std::vector<int16_t> in = noisy_speech();
    ASSERT_FALSE(in.empty()) << "no noisy speech to feed";
    const size_t frames = 40;
    std::vector<int16_t> out = feed_and_flush(in, frames);
    ASSERT_FALSE(out.empty()) << log;

    direct_run direct(model48k);
    ASSERT_NE(direct.den, nullptr);
    std::vector<int16_t> expect = direct.run_resampled(in, frames * kFrame, 48000, nullptr);
    EXPECT_NEAR((double)out.size(), (double)(frames * kFrame), 8.0);
    EXPECT_TRUE(out == expect);
    EXPECT_GT(*std::max_element(out.begin(), out.end()), 1000) << "silence is no test";
    remove_tree(dir);
}

// With a frame shift of 0 the model never runs: the accumulator grows to
// 65280 and the 205th frame starts it again at 320; nothing is played.
TEST_F(Denoise, AccumulatorStartsOverWhenTheModelNeverRuns)
{
    std::vector<int16_t> frame(kFrame, 1000);
    g_denFrameShift = 0;
    for (int f = 1; f <= 204; f++)
        denoise_feed(frame.data());
    EXPECT_EQ(g_denAccumLen, 65280u);
    denoise_feed(frame.data());
    EXPECT_EQ(g_denAccumLen, 320u);
    EXPECT_EQ(g_denAccum[0], 1000.0f / 32768.0f);
    EXPECT_EQ(playback_held(), 0u);
}

TEST_F(Denoise, SamplesAreScaledBy2PowMinus15)
{
    std::vector<int16_t> frame(kFrame, 0);
    frame[0] = 1;
    frame[1] = -32768;
    frame[2] = 32767;
    g_denFrameShift = 0;
    denoise_feed(frame.data());
    EXPECT_EQ(g_denAccum[0], ldexpf(1.0f, -15));
    EXPECT_EQ(g_denAccum[1], -1.0f);
    EXPECT_EQ(g_denAccum[2], 1.0f - ldexpf(1.0f, -15));
}

// The check started before the threads (denoise_probe_start) is collected by
// the set-up; one that is never collected is ended by the teardown.
TEST_F(Denoise, EarlyModelCheckIsCollectedOrReaped)
{
    std::string model = model_or_fail();
    std::set<long> children = child_pids();
    setenv("MODEL_PATH", model.c_str(), 1);
    denoise_probe_start();
    EXPECT_EQ(child_pids().size(), children.size() + 1) << "the check runs in a child";
    std::string log = setup(model.c_str());
    EXPECT_NE(log.find("speech denoiser ready: model " + model), std::string::npos) << log;
    EXPECT_EQ(g_denReady.load(), 1);
    EXPECT_EQ(child_pids(), children) << "the early check must have been collected";
    denoise_teardown();

    std::string no_metadata = test_data_file("gtcrn_simple_no_metadata.onnx");
    setenv("MODEL_PATH", no_metadata.c_str(), 1);
    denoise_probe_start();
    log = setup(no_metadata.c_str());
    EXPECT_NE(log.find("error: could not create the speech denoiser from " + no_metadata), std::string::npos)
        << log;
    EXPECT_EQ(g_denReady.load(), 0);

    denoise_probe_start();
    EXPECT_EQ(child_pids().size(), children.size() + 1);
    denoise_teardown();
    EXPECT_EQ(child_pids(), children) << "teardown must reap a check never collected";
}

// Through the broadcast thread: while audio runs with the denoiser ready,
// captured frames reach the playback ring denoised, exactly as the bare
// library would denoise them.
TEST_F(ReadyDenoiser, BroadcastThreadFeedsTheDenoiserWhileAudioRuns)
{
    ASSERT_EQ(audio_ring_init(&g_captureRb), MA_SUCCESS);
    std::vector<int16_t> in = noisy_speech();
    ASSERT_FALSE(in.empty()) << "no noisy speech to feed";
    const size_t frames = 50;
    g_running.store(1);
    g_audioActive.store(1);
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, broadcast_thread, nullptr), 0);
    capture_callback(nullptr, nullptr, in.data(), frames * kFrame);
    std::vector<int16_t> out;
    size_t want = (frames * kFrame / 256 - 1) * 256;
    long long deadline = now_ms() + 20000;
    while (out.size() < want && now_ms() < deadline) {
        append(&out, drain());
        usleep(2000);
    }
    g_running.store(0);
    pthread_join(t, nullptr);
    g_audioActive.store(0);
    g_running.store(1);
    append(&out, drain());
    ma_pcm_rb_uninit(&g_captureRb);

    direct_run direct(test_model_path());
    ASSERT_NE(direct.den, nullptr);
    EXPECT_TRUE(out == direct.run(in, frames * kFrame, false));
}

// Against the model authors' own streaming output for the same recording,
// with this bridge's gain 2.0 and soft clip applied to it.
TEST_F(ReadyDenoiser, OutputMatchesTheAuthorsReference)
{
    std::vector<int16_t> in = noisy_speech();
    ASSERT_FALSE(in.empty()) << "no noisy speech to feed";
    std::vector<int16_t> ref_raw;
    int rate = 0;
    std::string err;
    std::string ref_path = test_data_file("reference_denoised_16k.wav");
    ASSERT_TRUE(wav_read_s16_mono(ref_path, &ref_raw, &rate, &err)) << err;
    std::vector<int16_t> out = feed_and_flush(in, in.size() / kFrame);
    std::vector<double> ref(ref_raw.size()), got(out.begin(), out.end());
    for (size_t i = 0; i < ref.size(); i++)
        ref[i] = denoise_soft_clip(ref_raw[i] / 32768.0f, 2.0f);

    // Alignment: the lag with the largest cross-correlation.
    auto dot_at = [&](long lag, double *energy_got, double *energy_ref, double *err2) {
        double d = 0, eg = 0, er = 0, e = 0;
        for (size_t i = 0; i < ref.size(); i++) {
            long j = (long)i + lag;
            if (j < 0 || j >= (long)got.size())
                continue;
            d += got[j] * ref[i];
            eg += got[j] * got[j];
            er += ref[i] * ref[i];
            e += (got[j] - ref[i]) * (got[j] - ref[i]);
        }
        if (energy_got) {
            *energy_got = eg;
            *energy_ref = er;
            *err2 = e;
        }
        return d;
    };
    long best = 0;
    double best_dot = -1e300;
    for (long lag = -1024; lag <= 1024; lag++) {
        double d = dot_at(lag, nullptr, nullptr, nullptr);
        if (d > best_dot) {
            best_dot = d;
            best = lag;
        }
    }
    double eg, er, e2;
    double d = dot_at(best, &eg, &er, &e2);
    double corr = d / sqrt(eg * er);
    double snr_db = 10.0 * log10(er / e2);
    printf("reference: %zu samples (bridge %zu), lag %ld, correlation %.6f, signal-to-difference %.1f dB\n",
           ref.size(), got.size(), best, corr, snr_db);
    // Measured here: lag 0, equal lengths, correlation 0.99999, 46 dB. The
    // bridge adds and drops no sample, so the lag must be 0; the limits leave
    // room for other CPUs' floating-point kernels (6 dB, or four times the
    // difference energy) and fail on any real fault: a sample scale off by
    // one bit, a lost or repeated hop, or a missing tail each fall far below.
    EXPECT_EQ(best, 0);
    EXPECT_EQ(got.size(), ref.size());
    EXPECT_GT(corr, 0.9999);
    EXPECT_GT(snr_db, 40.0);
}

// ---- the real process ----------------------------------------------------------

// The bridge itself, pointed at model files that would end or abort it if the
// library were handed them directly: it logs the error, comes up, serves the
// control API and shuts down normally on SIGINT.
TEST(DenoiseProcess, BrokenModelLeavesTheServiceUp)
{
    std::string dir = make_temp_dir("denoise-proc");
    std::string garbage = dir + "/garbage.onnx";
    write_file(garbage, std::string(4096, '\x5a'));
    for (const std::string &model : {test_data_file("gtcrn_simple_no_metadata.onnx"), garbage}) {
        SCOPED_TRACE(model);
        ASSERT_TRUE(file_exists(model));
        bridge_options o;
        o.env = {"MODEL_PATH=" + model};
        bridge_process bridge;
        ASSERT_TRUE(bridge_process_start(&bridge, o)) << bridge.failure;
        EXPECT_EQ(child_count_lines(&bridge.child, "[bridge] error: could not create the speech denoiser from " + model),
                  1)
            << child_output(&bridge.child);
        EXPECT_EQ(child_count_lines(&bridge.child, k_ready_line), 1) << child_output(&bridge.child);
        std::string reply = bridge_control(&bridge, "state");
        EXPECT_EQ(http_status(reply), 200) << reply;
        child_signal(&bridge.child, SIGINT);
        EXPECT_EQ(child_wait_exit(&bridge.child, 15000), 0) << child_output(&bridge.child);
    }
    remove_tree(dir);
}

}  // namespace
