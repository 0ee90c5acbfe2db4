// Starts that race a stop or a destroy of the same handle, from the same host thread and from
// another one: the set-up task that the start queued must run or be freed whatever comes
// first. Run under AddressSanitizer (whose leak check at exit finds a queued task that was
// lost) and ThreadSanitizer; the assertions catch reports after destroy.
#include <gtest/gtest.h>
#include <tessara2.h>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "exec/exec_test_support.h"
#include "support/test_support.h"

namespace {

using tessara::test::CaptureFd;
using tessara::test::fixture;
using tessara::test::ScratchDir;

constexpr int kMaxSlots = 2048;
std::atomic<bool> closed[kMaxSlots];
std::atomic<int> late{0};
std::atomic<int> nextSlot{0};

void report(int slot) {
    if (closed[slot].load()) late.fetch_add(1);
}
void onState(int, int slot) { report(slot); }
void onCommonState(int, int, int slot) { report(slot); }
void onFinish(int, int slot) { report(slot); }
void onError(int, const char*, int slot) { report(slot); }
void onProgress(float, int slot) { report(slot); }
void onMergeProgress(int, float, int slot) { report(slot); }

struct Kind {
    const char* name;
    int (*create)(int slot);
    int (*start)(int handle, const std::string& outputStem);
    int (*stop)(int handle);
    int (*destroy)(int handle);
};

void PrintTo(const Kind& kind, std::ostream* os) { *os << kind.name; }

int startTranscode(int handle, const std::string& stem) {
    const std::string input = fixture("av.mp4");
    const std::string output = stem + ".mp4";
    TranscodeConfig config{};
    config.inputPath = input.c_str();
    config.outputPath = output.c_str();
    config.video = 0;  // see the other storms: FFmpeg's frame threads are not instrumented
    config.audio = 1;
    VideoConfig video{TESSARA_FORMAT_H264, 160, 120, 200000, 15.0f};
    AudioConfig audio{TESSARA_FORMAT_AAC, 1, 22050, 48000};
    return Transcoder_start(handle, &config, &video, &audio);
}

int createMerger(int slot, const char* source) {
    const int h = Merger_create();
    Merger_setCallback(h, onState, onFinish, onError, onMergeProgress, slot);
    Merger_sourceAdd(h, fixture(source).c_str());
    Merger_sourceAdd(h, fixture(source).c_str());
    return h;
}

int startMerge(int handle, const std::string& output) {
    const MergeRequest request{output.c_str()};
    return Merger_start(handle, &request);
}

const Kind kKinds[] = {
    {"Transcoder",
     [](int slot) {
         const int h = Transcoder_create();
         Transcoder_setCommonCallback(h, onCommonState, onFinish, onError, onProgress, slot);
         return h;
     },
     startTranscode, Transcoder_stop, Transcoder_destroy},
    {"MergerCopy", [](int slot) { return createMerger(slot, "merge_a.mp4"); },
     [](int h, const std::string& stem) { return startMerge(h, stem + ".mp4"); }, Merger_stop,
     Merger_destroy},
    {"MergerFlac", [](int slot) { return createMerger(slot, "merge_tone.wav"); },
     [](int h, const std::string& stem) { return startMerge(h, stem + ".flac"); }, Merger_stop,
     Merger_destroy},
};

class StartRaceStorm : public ::testing::TestWithParam<Kind> {};

// Both threads spin on `go` so that their calls meet.
void meet(const std::atomic<bool>& go) {
    while (!go.load()) std::this_thread::yield();
}

void hostRound(const Kind& kind, const ScratchDir& dir, int thread, int round) {
    const int slot = nextSlot.fetch_add(1);
    ASSERT_LT(slot, kMaxSlots);
    const int h = kind.create(slot);
    const std::string stem = dir.path(std::to_string(thread) + "_" + std::to_string(round));
    std::atomic<bool> go{false};
    switch (round % 4) {
        case 0:  // destroyed right after the start, the set-up still queued
            kind.start(h, stem);
            break;
        case 1:  // stopped and started again at once
            kind.start(h, stem);
            kind.stop(h);
            kind.start(h, stem + "b");
            kind.stop(h);
            break;
        case 2: {  // another thread destroys while this one starts
            std::thread other([&] {
                meet(go);
                kind.destroy(h);
            });
            go = true;
            kind.start(h, stem);
            other.join();
            break;
        }
        default: {  // another thread stops while this one starts
            std::thread other([&] {
                meet(go);
                kind.stop(h);
            });
            go = true;
            kind.start(h, stem);
            other.join();
            break;
        }
    }
    kind.destroy(h);
    closed[slot].store(true);
    EXPECT_EQ(kind.stop(h), -1);
}

TEST_P(StartRaceStorm, EveryQueuedSetUpRunsOrIsFreed) {
    const Kind& kind = GetParam();
    CaptureFd quiet;
    ScratchDir dir;
    constexpr int kThreads = 4;
    constexpr int kRounds = 24;
    std::vector<std::thread> hosts;
    for (int t = 0; t < kThreads; ++t) {
        hosts.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) hostRound(kind, dir, t, r);
        });
    }
    for (std::thread& host : hosts) host.join();
    EXPECT_EQ(late.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, StartRaceStorm, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
