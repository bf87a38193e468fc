// The log line format, the 1023-byte cut, whole lines under concurrency, and
// the audio library's messages.
#include <gtest/gtest.h>
#include <pthread.h>

#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "bridge/log.h"
#include "support/stderr_capture.h"

// capture runs fn with standard error redirected into a stderr_capture and returns everything fn
// wrote. fn is a plain function pointer, so the lambdas passed to it cannot capture anything.
static std::string capture(void (*fn)(void))
{
    stderr_capture c;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions that return
    // void.
    EXPECT_TRUE(stderr_capture_begin(&c));
    fn();
    return stderr_capture_end(&c);
}

TEST(Log, LineIsPrefixTextNewline)
{
    std::string out = capture([] { log_msg("hello %d %s", 42, "world"); });
    EXPECT_EQ(out, "[bridge] hello 42 world\n");
}

TEST(Log, EmptyFormatWritesPrefixAndNewline)
{
    std::string out = capture([] { log_msg("%s", ""); });
    EXPECT_EQ(out, "[bridge] \n");
}

TEST(Log, TextIsCutAfter1023Bytes)
{
    struct row {
        size_t len;
        size_t kept;
    };
    // Each row is a text length and how many of its bytes should survive. Texts up to 1023 bytes
    // are kept whole. Longer ones are cut, so 5000 gives 9 + 1023 + 1 = 1033 output bytes.
    for (row r : std::vector<row>{{1022, 1022}, {1023, 1023}, {1024, 1023}, {5000, 1023}}) {
        // The text is static so that the capture-free lambda on the next lines can reach it.
        static std::string text;
        text.assign(r.len, 'x');
        // Marking the first and last bytes shows where the cut fell.
        text[0] = 'a';
        text[r.len - 1] = 'z';
        std::string out = capture([] { log_msg("%s", text.c_str()); });
        // 9 is the length of "[bridge] ", and the final 1 is the newline.
        ASSERT_EQ(out.size(), 9 + r.kept + 1) << "length " << r.len;
        EXPECT_EQ(out.substr(0, 10), "[bridge] a");
        EXPECT_EQ(out.back(), '\n');
        // The last kept byte is the text's own last byte only when nothing was cut.
        EXPECT_EQ(out[9 + r.kept - 1] == 'z', r.kept == r.len) << "length " << r.len;
    }
}

TEST(Log, ANewlineInsideTheTextSplitsTheOutputLine)
{
    // log_msg leaves newlines inside the text as they are, so the prefix appears only at the start
    // of the first output line.
    std::string out = capture([] { log_msg("one\ntwo"); });
    EXPECT_EQ(out, "[bridge] one\ntwo\n");
}

static void *log_many(void *arg)
{
    // The thread's id travels in the pointer value itself.
    long id = (long)arg;
    for (int i = 0; i < 500; i++)
        log_msg("thread %02ld line %03d %s", id, i, "................................................");
    return nullptr;
}

TEST(Log, ManyThreadsWriteWholeLines)
{
    stderr_capture c;
    ASSERT_TRUE(stderr_capture_begin(&c));
    std::vector<pthread_t> threads(8);
    for (long i = 0; i < 8; i++)
        pthread_create(&threads[i], nullptr, log_many, (void *)i);
    for (auto &t : threads)
        pthread_join(t, nullptr);
    std::vector<std::string> lines = stderr_capture_lines(&c);
    stderr_capture_end(&c);

    // 8 threads of 500 lines each; a lower count means lines were merged or lost.
    ASSERT_EQ(lines.size(), 8u * 500u);
    std::map<long, int> next;   // each thread's lines arrive whole and in its own order
    for (const auto &l : lines) {
        long id = -1;
        int n = -1;
        char tail[64] = "";
        ASSERT_EQ(sscanf(l.c_str(), "[bridge] thread %ld line %d %63s", &id, &n, tail), 3) << l;
        EXPECT_EQ(std::string(tail), std::string(48, '.')) << l;
        // Zero padding gives every line the same length, so any interleaved line fails this check.
        EXPECT_EQ(l.size(), strlen("[bridge] thread 00 line 000 ") + 48) << l;
        // Each thread's counter starts at 0 through the map's default value.
        EXPECT_EQ(n, next[id]) << l;
        next[id] = n + 1;
    }
}

TEST(Log, AudioLibraryMessagesNameTheirLevelAndLoseTheirLineEnds)
{
    struct row {
        uint32_t level;
        const char *message;
        const char *expected;   // nullptr: no line at all
    };
    // Levels 1 to 4 map to ERROR, WARNING, INFO and DEBUG, while 0 and 5 fall back to ERROR. Line
    // ends are stripped only at the end, and a null message writes nothing.
    static const std::vector<row> rows = {
        {2, "device lost\r\n", "[bridge] [ma WARNING] device lost\n"},
        {4, "debug text", "[bridge] [ma DEBUG] debug text\n"},
        {3, "info\n\n\r\n", "[bridge] [ma INFO] info\n"},
        {1, "bad\n", "[bridge] [ma ERROR] bad\n"},
        {0, "zero", "[bridge] [ma ERROR] zero\n"},
        {5, "five", "[bridge] [ma ERROR] five\n"},
        {2, "\r\n\n", "[bridge] [ma WARNING] \n"},
        {2, "a\r\nb\n", "[bridge] [ma WARNING] a\r\nb\n"},
        {2, nullptr, nullptr},
    };
    for (const row &r : rows) {
        stderr_capture c;
        ASSERT_TRUE(stderr_capture_begin(&c));
        miniaudio_log_callback(nullptr, r.level, r.message);
        std::string out = stderr_capture_end(&c);
        EXPECT_EQ(out, r.expected ? r.expected : "") << "level " << r.level;
    }
}
