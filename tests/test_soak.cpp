// Soak of the real process: 200 Start/Stop cycles through the control API,
// with a routing helper, the real denoising model, 8 clients streaming and 2
// of them sending sound back the whole time. What one cycle leaks or leaves
// behind (a descriptor, a thread, a helper that nobody reaped, a few hundred
// kilobytes of memory, a client dropped by mistake) only shows after many, so
// the process is measured from outside (/proc) after a warm-up and again
// after the last cycle.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/bridge_process.h"
#include "support/net_client.h"
#include "support/proc_probe.h"
#include "support/route_stub.h"
#include "support/test_env.h"
#include "support/ws_stream.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SANITIZED_BUILD 1
#endif
#endif

static const char *kStarted = "[bridge] control: start complete; audio is now running";
static const char *kStopped = "[bridge] audio stopped; all audio changes reversed";

class Soak : public ::testing::Test {
protected:
    void TearDown() override
    {
        clients.clear();
        bridge_process_stop(&bridge);
        route_stub_free(&helper);
    }
    route_stub helper;
    bridge_process bridge;
    std::vector<std::unique_ptr<ws_stream>> clients;
};

TEST_F(Soak, TwoHundredStartStopCyclesWhileClientsStreamLeaveNothingBehind)
{
    const int kCycles = 200, kWarmup = 10, kReaders = 8, kSenders = 2;
    std::string model = test_model_path();
    ASSERT_TRUE(file_exists(model)) << "the model is missing: " << model
                                    << " (set BRIDGE_TEST_MODEL)";
    // A quick routing helper that names the system output's monitor on "up"
    // and records its runs, so the test can tell that every one was started.
    ASSERT_TRUE(route_stub_init(&helper));
    route_stub_set(&helper, "map", "CAPTURE_DEVICE=Monitor of SystemOutput\nPLAYBACK_DEVICE=Speakers\n");
    // The browser launcher, a child of its own, records the address.
    bridge_options o;
    o.web = true;
    o.model = true;
    o.route = &helper;
    ASSERT_TRUE(bridge_process_start(&bridge, o)) << bridge.failure;
    ASSERT_GE(child_wait_line(&bridge.child, "[bridge] speech denoiser ready: ", 30000), 0)
        << child_output(&bridge.child);
    int port = bridge.port;

    for (int i = 0; i < kReaders + kSenders; i++) {
        clients.emplace_back(new ws_stream);
        ws_stream_options o;
        if (i >= kReaders)
            o.send_bytes = 640;
        ASSERT_TRUE(ws_stream_open(clients.back().get(), port, o)) << "client " << i;
    }

    // Every tenth cycle holds the audio until each client has had a frame of
    // it (the capture's first frame takes a few hundred milliseconds to come),
    // so the broadcast path to every client is proven all along the soak; the
    // others stop after 40 ms, mostly before any frame.
    proc_usage warm{}, last{};
    long long t0 = now_ms(), start_ms = 0, stop_ms = 0;
    int flowing_cycles = 0;
    for (int cycle = 1; cycle <= kCycles; cycle++) {
        std::vector<long> before(clients.size());
        for (size_t i = 0; i < clients.size(); i++)
            before[i] = clients[i]->frames.load();
        long long ts = now_ms();
        std::string r = bridge_control(&bridge, "start");
        start_ms += now_ms() - ts;
        ASSERT_EQ(http_status(r), 200) << "cycle " << cycle << ": " << r << child_output(&bridge.child);
        ASSERT_EQ(http_body(r), "{\"ok\":true,\"audio\":true}") << "cycle " << cycle;
        if (cycle % 10 == 0) {
            for (size_t i = 0; i < clients.size(); i++)
                ASSERT_TRUE(ws_stream_wait_frames(clients[i].get(), before[i], 10000))
                    << "cycle " << cycle << ", client " << i << ": " << clients[i]->end_reason;
            flowing_cycles++;
        } else {
            usleep(40 * 1000);
        }
        ts = now_ms();
        r = bridge_control(&bridge, "stop");
        stop_ms += now_ms() - ts;
        ASSERT_EQ(http_status(r), 200) << "cycle " << cycle << ": " << r;
        ASSERT_EQ(http_body(r), "{\"ok\":true,\"audio\":false}") << "cycle " << cycle;
        if (cycle == kWarmup)
            warm = proc_settled_usage(bridge.child.pid);
    }
    last = proc_settled_usage(bridge.child.pid);
    long long t1 = now_ms();
    printf("[ soak ] %d cycles in %.1f s (%.0f ms each); fds %d -> %d, threads %d -> %d, "
           "VmRSS %ld -> %ld kB over the last %d cycles\n",
           kCycles, (t1 - t0) / 1000.0, (double)(t1 - t0) / kCycles, warm.fds, last.fds, warm.threads,
           last.threads, warm.rss_kb, last.rss_kb, kCycles - kWarmup);
    printf("[ soak ] a Start took %lld ms, a Stop %lld ms on average\n", start_ms / kCycles, stop_ms / kCycles);

    EXPECT_EQ(last.fds, warm.fds) << [&] {
        std::string s;
        for (const auto &l : proc_fd_targets(bridge.child.pid))
            s += l + "\n";
        return s;
    }();
    EXPECT_EQ(last.threads, warm.threads);
#ifndef SANITIZED_BUILD
    // Allocator noise: glibc keeps freed memory in per-thread arenas and the
    // audio library's and ONNX Runtime's buffers are not returned to the
    // system page for page, so RSS wanders by a few MiB between any two
    // points at rest. 190 cycles that each kept even 64 kB (a denoiser
    // buffer, a device's ring, a thread stack) would add 12 MiB. Leaks
    // smaller than that are LeakSanitizer's job in the ASan build. Under the
    // sanitizers RSS measures their quarantine and shadow memory instead, so
    // the figure is only printed there.
    EXPECT_LT(last.rss_kb - warm.rss_kb, 8 * 1024) << "VmRSS grew from " << warm.rss_kb << " kB";
#endif
    std::vector<std::string> kids = proc_children(bridge.child.pid);
    EXPECT_EQ(kids, std::vector<std::string>{}) << "children left behind";
    EXPECT_NE(bridge_browser_opened(&bridge), "") << "the browser launcher never ran";

    std::string log = child_output(&bridge.child);
    EXPECT_EQ(count_of(log, kStarted), kCycles);
    EXPECT_EQ(count_of(log, kStopped), kCycles);
    EXPECT_EQ(count_of(log, "warning:"), 0) << log.substr(log.find("warning:"), 300);
    EXPECT_EQ(count_of(log, "error:"), 0);
    std::vector<std::string> calls = route_stub_calls(&helper);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "up bridge_sink"), kCycles);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "down bridge_sink"), kCycles);

    for (size_t i = 0; i < clients.size(); i++) {
        ws_stream *c = clients[i].get();
        EXPECT_FALSE(c->ended.load()) << "client " << i << " lost its connection: " << c->end_reason;
        EXPECT_EQ(c->bad_frames.load(), 0) << "client " << i;
        EXPECT_GE(c->frames.load(), flowing_cycles) << "client " << i;
        if (i >= (size_t)kReaders) {
            EXPECT_GT(c->sent.load(), (t1 - t0) / 20 / 2) << "client " << i;
        }
    }
    // The connections are still there for the bridge, too.
    EXPECT_EQ(count_of(log, "client connected"), kReaders + kSenders);
    EXPECT_EQ(count_of(log, "client disconnected"), 0);
    clients.clear();

    child_signal(&bridge.child, SIGINT);
    EXPECT_EQ(child_wait_exit(&bridge.child, 30000), 0) << child_output(&bridge.child);
}
