// Replays every saved input of the fuzz targets without libFuzzer: the seed
// corpus of each target (tests/fuzz/corpus/<name>/) and the inputs that once
// crashed it (tests/fuzz/regressions/<name>/), through the very entry
// function the fuzzer runs. A crash or sanitizer report fails the program;
// a broken expectation of a target is reported with the file's name.
//
// The three targets are compiled into this file. FUZZ_REPLAY makes a target
// record its failures instead of aborting, and each entry is renamed on the
// way in so that the three LLVMFuzzerTestOneInput do not collide; everything
// else of a target lives in a namespace of its own.
#define FUZZ_REPLAY 1

#define LLVMFuzzerTestOneInput fuzz_http_request_entry
#include "fuzz/fuzz_http_request.cpp"
#undef LLVMFuzzerTestOneInput

#define LLVMFuzzerTestOneInput fuzz_ws_frames_entry
#include "fuzz/fuzz_ws_frames.cpp"
#undef LLVMFuzzerTestOneInput

#define LLVMFuzzerTestOneInput fuzz_channel_map_entry
#include "fuzz/fuzz_channel_map.cpp"
#undef LLVMFuzzerTestOneInput

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct replay_target {
    const char *name;
    int (*entry)(const uint8_t *data, size_t size);
};

const replay_target k_targets[] = {
    {"http_request", fuzz_http_request_entry},
    {"ws_frames", fuzz_ws_frames_entry},
    {"channel_map", fuzz_channel_map_entry},
};

// Regular files of dir, sorted by name; dot files and READMEs are not inputs.
// A missing directory has none.
std::vector<std::string> inputs_in(const std::string &dir)
{
    std::vector<std::string> files;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return files;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name.empty() || name[0] == '.' || name.rfind("README", 0) == 0)
            continue;
        std::string path = dir + "/" + name;
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            files.push_back(path);
    }
    closedir(d);
    std::sort(files.begin(), files.end());
    return files;
}

std::string file_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs every file through the target; one failure line per input that broke
// an expectation.
void replay_all(const replay_target &t, const std::vector<std::string> &files)
{
    for (const std::string &path : files) {
        std::string bytes = file_bytes(path);
        fuzz_support::recorded_failures().clear();
        t.entry((const uint8_t *)bytes.data(), bytes.size());
        EXPECT_EQ(fuzz_support::recorded_failures(), "") << "input " << path;
    }
}

bool is_directory(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class FuzzReplay : public ::testing::TestWithParam<replay_target> {};

// The seed corpus must hold inputs and the regressions directory must be
// where scripts/fuzz.sh and its README put them: a misplaced or renamed
// directory would otherwise make this pass without replaying anything. The
// regressions directory holds only its README until a failing input is
// saved there.
TEST_P(FuzzReplay, SeedCorpusAndRegressions)
{
    const replay_target &t = GetParam();
    std::string corpus = std::string(BRIDGE_SOURCE_DIR) + "/tests/fuzz/corpus/" + t.name;
    std::string regressions = std::string(BRIDGE_SOURCE_DIR) + "/tests/fuzz/regressions/" + t.name;
    std::vector<std::string> files = inputs_in(corpus);
    ASSERT_FALSE(files.empty()) << "no seed inputs in " << corpus;
    ASSERT_TRUE(is_directory(regressions)) << "no regressions directory " << regressions;
    std::vector<std::string> saved = inputs_in(regressions);
    files.insert(files.end(), saved.begin(), saved.end());
    replay_all(t, files);
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, ::testing::ValuesIn(k_targets),
                         [](const ::testing::TestParamInfo<replay_target> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
