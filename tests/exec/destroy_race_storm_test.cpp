// Two destroys of one handle at once: a host thread destroys a transcoder or a merger while
// the job's own first running report destroys it too. Whichever comes first ends the handle's
// reports for both: nothing arrives after either destroy has returned, and the host's destroy
// does not return while the callback that destroyed the handle is still running. Many rounds,
// in both orders, on several host threads; run under AddressSanitizer and ThreadSanitizer.
#include <gtest/gtest.h>
#include <tessara2.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "exec/exec_test_support.h"
#include "support/test_support.h"

namespace {

using tessara::test::CaptureFd;
using tessara::test::eventually;
using tessara::test::fixture;
using tessara::test::ScratchDir;

// How the two destroys meet.
enum class Order {
    HostFirst,      // the host's destroy is waiting for the job when the callback destroys
    HostJustFirst,  // the callback destroys as soon as the host has called
    CallbackFirst,  // the callback destroys, then the host calls while it is still running
};

// One round's handle, addressed by the slot number that the callbacks get as user data
// (transcoder and merger handles are counted apart, so they cannot index one table).
struct Slot {
    int handle = -1;
    void (*destroy)(int) = nullptr;
    Order order = Order::HostFirst;
    std::atomic<bool> sawRunning{false};
    std::atomic<bool> hostCalling{false};
    std::atomic<bool> hostReturned{false};
    std::atomic<bool> callbackReturned{false};
    std::atomic<int> late{0};
    // The destroying callback was still running when the host's destroy returned.
    std::atomic<bool> outlivedHost{false};
};

constexpr int kMaxSlots = 1024;
Slot slots[kMaxSlots];
std::atomic<int> nextSlot{0};

void report(int slot) {
    Slot& s = slots[slot];
    if (s.hostReturned.load() || s.callbackReturned.load()) s.late.fetch_add(1);
}

void onState(int state, int slot) {
    report(slot);
    Slot& s = slots[slot];
    if (state != 1 || s.sawRunning.exchange(true)) return;
    if (s.order != Order::CallbackFirst) {
        EXPECT_TRUE(eventually([&] { return s.hostCalling.load(); }));
        // Time for the host's destroy to take the handle and wait for the job.
        if (s.order == Order::HostFirst) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    s.destroy(s.handle);
    s.callbackReturned.store(true);
    // A host that frees its context once its destroy has returned must not find this
    // callback still running.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    if (s.hostReturned.load()) s.outlivedHost.store(true);
}
void onCommonState(int state, int, int slot) { onState(state, slot); }
void onFinish(int, int slot) { report(slot); }
void onError(int, const char*, int slot) { report(slot); }
void onProgress(float, int slot) { report(slot); }
void onMergeProgress(int, float, int slot) { report(slot); }

// One kind of job, as a host drives it.
struct Kind {
    const char* name;
    int (*create)();
    void (*destroy)(int);
    void (*arm)(int handle, int slot);
    int (*start)(int handle, const std::string& outputStem);
};

void PrintTo(const Kind& kind, std::ostream* os) { *os << kind.name; }

int startTranscode(int handle, const std::string& stem) {
    const std::string input = fixture("av.mp4");
    const std::string output = stem + ".mp4";
    TranscodeConfig config{};
    config.inputPath = input.c_str();
    config.outputPath = output.c_str();
    // Audio only: FFmpeg's frame-threaded video codecs synchronise through atomics that
    // ThreadSanitizer cannot see in the uninstrumented libraries.
    config.video = 0;
    config.audio = 1;
    VideoConfig video{TESSARA_FORMAT_H264, 160, 120, 200000, 15.0f};
    AudioConfig audio{TESSARA_FORMAT_AAC, 1, 22050, 48000};
    return Transcoder_start(handle, &config, &video, &audio);
}

int startMerge(int handle, const std::string& source, const std::string& output) {
    Merger_sourceAdd(handle, fixture(source).c_str());
    Merger_sourceAdd(handle, fixture(source).c_str());
    const MergeRequest request{output.c_str()};
    return Merger_start(handle, &request);
}

const Kind kKinds[] = {
    {"Transcoder", Transcoder_create, [](int h) { Transcoder_destroy(h); },
     [](int h, int slot) {
         Transcoder_setCommonCallback(h, onCommonState, onFinish, onError, onProgress, slot);
     },
     startTranscode},
    {"MergerCopy", Merger_create, [](int h) { Merger_destroy(h); },
     [](int h, int slot) {
         Merger_setCallback(h, onState, onFinish, onError, onMergeProgress, slot);
     },
     [](int h, const std::string& stem) { return startMerge(h, "merge_a.mp4", stem + ".mp4"); }},
    {"MergerFlac", Merger_create, [](int h) { Merger_destroy(h); },
     [](int h, int slot) {
         Merger_setCallback(h, onState, onFinish, onError, onMergeProgress, slot);
     },
     [](int h, const std::string& stem) {
         return startMerge(h, "merge_tone.wav", stem + ".flac");
     }},
};

class DestroyRaceStorm : public ::testing::TestWithParam<Kind> {};

void hostRound(const Kind& kind, const ScratchDir& dir, int thread, int round,
               std::vector<int>& mySlots) {
    const int slot = nextSlot.fetch_add(1);
    ASSERT_LT(slot, kMaxSlots);
    mySlots.push_back(slot);
    Slot& s = slots[slot];
    s.order = static_cast<Order>(round % 3);
    s.destroy = kind.destroy;
    s.handle = kind.create();
    kind.arm(s.handle, slot);
    ASSERT_EQ(kind.start(s.handle, dir.path(std::to_string(thread) + "_" + std::to_string(round))),
              0);
    ASSERT_TRUE(eventually([&] { return s.sawRunning.load(); }));
    if (s.order == Order::CallbackFirst) {
        ASSERT_TRUE(eventually([&] { return s.callbackReturned.load(); }));
    }
    s.hostCalling.store(true);
    kind.destroy(s.handle);
    s.hostReturned.store(true);
}

TEST_P(DestroyRaceStorm, NoReportAfterEitherDestroyReturns) {
    const Kind& kind = GetParam();
    CaptureFd quiet;
    ScratchDir dir;
    constexpr int kThreads = 4;
    constexpr int kRounds = 15;
    std::vector<std::vector<int>> used(kThreads);
    std::vector<std::thread> hosts;
    for (int t = 0; t < kThreads; ++t) {
        hosts.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) hostRound(kind, dir, t, r, used[t]);
        });
    }
    for (std::thread& host : hosts) host.join();
    // Reports that a destroy let through would still be on their way.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int lateRounds = 0;
    int outlived = 0;
    for (const std::vector<int>& list : used) {
        for (int slot : list) {
            if (slots[slot].late.load() > 0) ++lateRounds;
            if (slots[slot].outlivedHost.load()) ++outlived;
        }
    }
    EXPECT_EQ(lateRounds, 0) << "rounds with a report after a destroy returned";
    EXPECT_EQ(outlived, 0) << "rounds whose destroying callback outlived the host's destroy";
}

INSTANTIATE_TEST_SUITE_P(Kinds, DestroyRaceStorm, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
