// Several host threads drive transcoders through the exports at once: create, register
// callbacks, start, pause, stop and destroy, also while jobs run and while their reports are
// on their way. Run under ThreadSanitizer; the assertions catch reports after destroy.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <tessara2.h>

#include "exec/exec_test_support.h"
#include "support/test_support.h"

namespace {

using tessara::test::CaptureFd;
using tessara::test::eventually;
using tessara::test::fixture;
using tessara::test::ScratchDir;

// Per handle: whether its destroy has returned, how many final reports and how many reports
// that came too late it got. Handles are small and never reused, so a fixed table serves.
constexpr int kMaxHandles = 4096;
std::atomic<bool> destroyed[kMaxHandles];
std::atomic<int> finals[kMaxHandles];
std::atomic<int> late{0};
std::atomic<int> reports{0};

void destroy(int handle);

void report(int handle) {
    reports.fetch_add(1);
    if (destroyed[handle].load()) late.fetch_add(1);
}
void onCommon(int state, int sub, int ud) {
    report(ud);
    if (state == 0 && sub >= 100) finals[ud].fetch_add(1);
}
// Destroys its own transcoder from inside the job's first running report.
void onCommonDestroying(int state, int sub, int ud) {
    onCommon(state, sub, ud);
    if (state == 1 && !destroyed[ud].load()) destroy(ud);
}
void onFinish(int, int ud) { report(ud); }
void onError(int, const char*, int ud) { report(ud); }
void onProgress(float, int ud) { report(ud); }
void onMessage(int, int, int, float, const char*, int ud) { report(ud); }

struct Paths {
    std::string input;
    std::string output;
};

int start(int handle, const Paths& paths) {
    TranscodeConfig config{};
    config.inputPath = paths.input.c_str();
    config.outputPath = paths.output.c_str();
    // Audio only: FFmpeg's frame-threaded video codecs synchronise through atomics that
    // ThreadSanitizer cannot see in the uninstrumented libraries, and this test is about the
    // library's own threads.
    config.video = 0;
    config.audio = 1;
    VideoConfig video{TESSARA_FORMAT_H264, 160, 120, 200000, 15.0f};
    AudioConfig audio{TESSARA_FORMAT_AAC, 1, 22050, 48000};
    return Transcoder_start(handle, &config, &video, &audio);
}

void destroy(int handle) {
    Transcoder_destroy(handle);
    destroyed[handle].store(true);
}

// One host thread's round: the round number picks how the transcoder is left.
void hostRound(int round, const ScratchDir& dir, int thread) {
    const int h = Transcoder_create();
    ASSERT_LT(h, kMaxHandles);
    const std::string name = std::to_string(thread) + "_" + std::to_string(round);
    const Paths good{fixture("av.mp4"), dir.path(name + ".mp4")};
    const Paths missing{dir.path(name + "_missing.mp4"), dir.path(name + "_never.mp4")};
    Transcoder_setCommonCallback(h, onCommon, onFinish, onError, onProgress, h);
    switch (round % 5) {
        case 0:  // fails at setup; destroy waits for the failure reports
            EXPECT_EQ(start(h, missing), 0);
            destroy(h);
            break;
        case 1:  // destroyed while its setup is queued or just running
            EXPECT_EQ(start(h, good), 0);
            destroy(h);
            break;
        case 2:  // stopped, callbacks swapped while running, then destroyed
            EXPECT_EQ(start(h, good), 0);
            Transcoder_setCommonMessageCallback(h, onMessage, h);
            Transcoder_pause(h, 1);
            Transcoder_pause(h, 0);
            Transcoder_stop(h);
            Transcoder_setCommonCallback(h, onCommon, onFinish, onError, onProgress, h);
            destroy(h);
            break;
        case 3:  // destroyed by its own callback on the job's thread
            Transcoder_setCommonCallback(h, onCommonDestroying, onFinish, onError, onProgress, h);
            EXPECT_EQ(start(h, good), 0);
            EXPECT_TRUE(eventually([&] { return destroyed[h].load(); }));
            break;
        default:  // runs to its end, then destroyed
            EXPECT_EQ(start(h, good), 0);
            EXPECT_TRUE(eventually([&] { return finals[h].load() > 0; }));
            destroy(h);
            break;
    }
    EXPECT_EQ(start(h, good), -1);
    EXPECT_LE(finals[h].load(), 1) << "handle " << h;
}

TEST(TranscoderApiStorm, HostThreadsCreateStartStopAndDestroyAtOnce) {
    CaptureFd quiet;
    ScratchDir dir;
    constexpr int kThreads = 4;
    constexpr int kRounds = 5;
    std::vector<std::thread> hosts;
    for (int t = 0; t < kThreads; ++t) {
        hosts.emplace_back([&dir, t] {
            for (int r = 0; r < kRounds; ++r) hostRound(r + t, dir, t);
            (void)Quenta_version();
        });
    }
    for (auto& host : hosts) host.join();
    EXPECT_EQ(late.load(), 0);
    EXPECT_GT(reports.load(), 0);
}

}  // namespace
