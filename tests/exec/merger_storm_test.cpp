// Several host threads drive mergers through the exports at once: create, register callbacks,
// add sources, start, stop and destroy, also while merges run and from inside their own
// callbacks, on both routes. Run under ThreadSanitizer; the assertions catch reports after
// destroy and merges that never send their final state.
#include <gtest/gtest.h>
#include <tessara2.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "exec/exec_test_support.h"
#include "support/test_support.h"

namespace {

using tessara::test::eventually;
using tessara::test::fixture;
using tessara::test::ScratchDir;

// Per handle; handles are small and never reused, so a fixed table serves.
constexpr int kMaxHandles = 4096;
std::atomic<bool> destroyed[kMaxHandles];
std::atomic<bool> destroyWhenRunning[kMaxHandles];
std::atomic<int> idleStates[kMaxHandles];
std::atomic<int> late{0};

void report(int handle) {
    if (destroyed[handle].load()) late.fetch_add(1);
}

void destroy(int handle) {
    Merger_destroy(handle);
    destroyed[handle].store(true);
}

void onState(int state, int handle) {
    report(handle);
    if (state == 0) idleStates[handle].fetch_add(1);
    // On the job's own thread: the release has to end elsewhere, and nothing may follow.
    if (state == 1 && destroyWhenRunning[handle].load()) destroy(handle);
}
void onFinish(int, int handle) { report(handle); }
void onError(int, const char*, int handle) { report(handle); }
void onProgress(int, float, int handle) { report(handle); }

int start(int handle, const std::string& output) {
    const MergeRequest request{output.c_str()};
    return Merger_start(handle, &request);
}

// One host thread's round: the round number picks the route and how the merger is left.
void hostRound(int round, const ScratchDir& dir, int thread) {
    const int h = Merger_create();
    ASSERT_LT(h, kMaxHandles);
    const std::string name = dir.path(std::to_string(thread) + "_" + std::to_string(round));
    Merger_setCallback(h, onState, onFinish, onError, onProgress, h);
    const bool flac = round % 2 == 1;
    const char* source = flac ? "merge_tone.wav" : "merge_a.mp4";
    Merger_sourceAdd(h, fixture(source).c_str());
    Merger_sourceAdd(h, fixture(source).c_str());
    const std::string output = name + (flac ? ".flac" : ".mp4");
    switch (round % 6) {
        case 0:
        case 1:  // runs to its end; destroy after the final state
            ASSERT_EQ(start(h, output), 0);
            EXPECT_TRUE(eventually([h] { return idleStates[h].load() > 0; }));
            destroy(h);
            break;
        case 2:
        case 3:  // destroyed while queued or running: stopped, final reports first
            ASSERT_EQ(start(h, output), 0);
            destroy(h);
            EXPECT_GE(idleStates[h].load(), 1);
            break;
        case 4:
        case 5:  // destroyed from inside its own state 1 report
            destroyWhenRunning[h].store(true);
            ASSERT_EQ(start(h, output), 0);
            Merger_stop(h);  // races the job: stopped before it runs, it never reports state 1
            EXPECT_TRUE(eventually([h] { return destroyed[h].load() || idleStates[h].load() > 0; }));
            if (!destroyed[h].load()) destroy(h);
            break;
    }
    // Whatever came before, the handle is gone now.
    EXPECT_EQ(Merger_stop(h), -1);
}

TEST(MergerStorm, HostThreadsRaceTheMergesAndNothingArrivesLate) {
    ScratchDir dir;
    std::vector<std::thread> hosts;
    for (int thread = 0; thread < 4; ++thread) {
        hosts.emplace_back([thread, &dir] {
            for (int round = 0; round < 12; ++round) hostRound(round, dir, thread);
        });
    }
    for (std::thread& host : hosts) host.join();
    EXPECT_EQ(late.load(), 0);
}

// Sources added to one merger while another thread starts and stops a second one.
TEST(MergerStorm, SourceListsChangeWhileOtherMergersRun) {
    ScratchDir dir;
    const int busy = Merger_create();
    const int listed = Merger_create();
    std::atomic<bool> done{false};
    std::thread adder([&] {
        for (int i = 0; i < 200; ++i) {
            Merger_sourceAdd(listed, fixture("merge_a.mp4").c_str());
            if (i % 50 == 49) Merger_sourceReset(listed);
        }
        done = true;
    });
    for (int i = 0; !done || i < 3; ++i) {
        Merger_sourceReset(busy);
        Merger_sourceAdd(busy, fixture("merge_tone.wav").c_str());
        start(busy, dir.path("busy" + std::to_string(i % 2) + ".flac"));
        Merger_stop(busy);
    }
    adder.join();
    Merger_destroy(busy);
    Merger_destroy(listed);
}

}  // namespace
