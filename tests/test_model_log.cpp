// What the speech library says about a refused model reaches the one log: the
// real bridge, started with models the library refuses, writes nothing on
// standard error that lacks the log's prefix, and the library's reason comes
// before the bridge's own verdict. In-process: the model check leaves no
// descriptor behind, whichever way it ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bridge/denoise.h"
#include "bridge/service.h"
#include "support/bridge_process.h"
#include "support/proc_probe.h"
#include "support/stderr_capture.h"
#include "support/test_env.h"

namespace {

const char kPrefix[] = "[bridge] ";
const char kRefused[] = "[bridge] error: could not create the speech denoiser from ";
// "[bridge] " and the 1023 bytes of text a log line carries at most.
const size_t kLongestLine = 9 + 1023;

class ModelLog : public ::testing::Test {
protected:
    void SetUp() override { tmp = make_temp_dir("model_log"); }
    void TearDown() override { remove_tree(tmp); }

    // Runs the bridge with MODEL_PATH=model until it is ready, then stops it
    // with SIGINT; returns every line it wrote.
    std::vector<std::string> run_bridge(const std::string &model)
    {
        bridge_process bridge;
        bridge_options o;
        o.env = {"MODEL_PATH=" + model};
        o.ready_timeout_ms = 90000;
        EXPECT_TRUE(bridge_process_start(&bridge, o)) << bridge.failure;
        child_signal(&bridge.child, SIGINT);
        EXPECT_EQ(child_wait_exit(&bridge.child, 15000), 0) << child_output(&bridge.child);
        child_stop(&bridge.child);
        return child_lines(&bridge.child);
    }

    std::string tmp;
};

struct refused_model {
    const char *label;
    std::string path;
    std::string reason;   // part of the library's own line about it
};

TEST_F(ModelLog, LibraryReasonsComeThroughTheLogBeforeTheVerdict)
{
    std::string garbage = tmp + "/garbage.onnx";
    write_file(garbage, std::string(3000, '\x5a') + "not an onnx model");
    std::string no_metadata = test_data_file("gtcrn_simple_no_metadata.onnx");
    ASSERT_TRUE(file_exists(no_metadata)) << no_metadata;

    const refused_model cases[] = {
        {"missing file", tmp + "/missing.onnx", "model file '" + tmp + "/missing.onnx' does not exist"},
        // std::terminate's own lines, from the exception the library lets out.
        {"garbage file", garbage, "terminate called after throwing"},
        {"model without metadata", no_metadata, "'model_type' does not exist in the metadata"},
    };
    for (const refused_model &c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> lines = run_bridge(c.path);
        std::string all = joined(lines);
        for (const std::string &l : lines) {
            EXPECT_EQ(l.compare(0, sizeof kPrefix - 1, kPrefix), 0) << "unprefixed line: " << l;
        }
        int reason = line_index(lines, c.reason);
        int verdict = line_index(lines, kRefused + c.path);
        EXPECT_GE(reason, 0) << all;
        EXPECT_GT(verdict, reason) << all;
    }
}

// A line of the library's longer than a log line is cut where every log line
// is, and its rest is dropped rather than logged as lines of its own.
TEST_F(ModelLog, LongLibraryLineIsCutLikeEveryLogLine)
{
    std::string path = tmp;
    while (path.size() < 1500)
        path += "/" + std::string(200, 'd');
    path += "/missing.onnx";
    std::vector<std::string> lines = run_bridge(path);

    int reason = line_index(lines, "model file '" + path.substr(0, 100));
    ASSERT_GE(reason, 0) << lines.size() << " lines";
    EXPECT_EQ(lines[reason].size(), kLongestLine);
    EXPECT_EQ(lines[reason].compare(0, sizeof kPrefix - 1, kPrefix), 0);
    EXPECT_EQ(line_index(lines, "' does not exist"), -1) << "the cut-off tail was logged";
    int verdict = line_index(lines, kRefused + path.substr(0, 100));
    EXPECT_GT(verdict, reason);
    for (const std::string &l : lines) {
        EXPECT_EQ(l.compare(0, sizeof kPrefix - 1, kPrefix), 0) << "unprefixed line: " << l.substr(0, 80);
        EXPECT_LE(l.size(), kLongestLine);
    }
}

int open_fds()
{
    return proc_read_usage(getpid()).fds;
}

struct check_path {
    const char *label;
    bool early;          // denoise_probe_start before the set-up
    bool setup;          // denoise_setup collects it (else only the teardown)
    std::string model;
    bool loads;
};

// The check holds one descriptor (its pipe) while it runs, and none after it
// was collected, failed, or thrown away by the teardown.
TEST(ModelCheck, LeavesNoDescriptorBehind)
{
    std::string model = test_model_path();
    ASSERT_TRUE(file_exists(model)) << model;
    const std::string missing = "/nonexistent/dir/missing.onnx";
    const check_path cases[] = {
        {"early check, model loads", true, true, model, true},
        {"early check, model refused", true, true, missing, false},
        {"early check never collected", true, false, missing, false},
        {"check forked by the set-up, model refused", false, true, missing, false},
    };
    g_webuiDir[0] = '\0';
    unsetenv("DENOISE_GAIN");
    for (const check_path &c : cases) {
        SCOPED_TRACE(c.label);
        setenv("MODEL_PATH", c.model.c_str(), 1);
        stderr_capture cap;
        ASSERT_TRUE(stderr_capture_begin(&cap));
        int before = open_fds();
        if (c.early) {
            denoise_probe_start();
            EXPECT_EQ(open_fds(), before + 1) << "the check's output comes through a pipe";
        }
        if (c.setup)
            denoise_setup();
        EXPECT_EQ(g_denReady.load(), c.loads ? 1 : 0);
        denoise_teardown();
        EXPECT_EQ(open_fds(), before);
        std::string log = stderr_capture_end(&cap);
        if (c.setup && !c.loads) {
            EXPECT_NE(log.find("[bridge] error: could not create the speech denoiser from " + c.model),
                      std::string::npos) << log;
        }
    }
    unsetenv("MODEL_PATH");
}

}  // namespace
