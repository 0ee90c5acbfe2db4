// Load through the C interface: forty transcodes and ten merges (both routes) started at once,
// more jobs than the pool has threads. Every job completes with exactly one final sequence,
// leaves a file that decodes cleanly, and no report of a handle arrives once its destroy has
// returned. Run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/cpu.h>
}

#include <tessara2.h>

#include "support/job_host.h"
#include "support/test_support.h"

namespace {

using namespace tessara::test;
using namespace tessara::test::host;

// One codec thread per context: FFmpeg's frame threads synchronise in uninstrumented code
// that ThreadSanitizer cannot follow, and this test is about the library's own threads.
class SingleThreadedCodecs : public ::testing::Environment {
public:
    void SetUp() override { av_cpu_force_count(1); }
};
const auto* const kCodecThreads = ::testing::AddGlobalTestEnvironment(new SingleThreadedCodecs);

constexpr int kTranscodes = 40;
constexpr int kMerges = 10;
constexpr std::chrono::seconds kBound{120};

// User data whose destroy has returned; a report for one of them is late.
std::mutex destroyedMutex;
std::set<int> destroyed;
std::atomic<int> lateReports{0};

void checkNotLate(int ud) {
    std::lock_guard lock(destroyedMutex);
    if (destroyed.count(ud) != 0) lateReports.fetch_add(1);
}
void markDestroyed(int ud) {
    std::lock_guard lock(destroyedMutex);
    destroyed.insert(ud);
}

void onState(int state, int sub, int ud) {
    checkNotLate(ud);
    transcoderState(state, sub, ud);
}
void onFinish(int completed, int ud) {
    checkNotLate(ud);
    transcoderFinish(completed, ud);
}
void onError(int errorNo, const char* text, int ud) {
    checkNotLate(ud);
    transcoderError(errorNo, text, ud);
}
void onProgress(float percent, int ud) {
    checkNotLate(ud);
    transcoderProgress(percent, ud);
}
void onMergerState(int state, int ud) {
    checkNotLate(ud);
    mergerState(state, ud);
}
void onMergerFinish(int completed, int ud) {
    checkNotLate(ud);
    mergerFinish(completed, ud);
}
void onMergerError(int errorNo, const char* text, int ud) {
    checkNotLate(ud);
    mergerError(errorNo, text, ud);
}
void onMergerProgress(int source, float percent, int ud) {
    checkNotLate(ud);
    mergerProgress(source, percent, ud);
}

struct Running {
    int handle = -1;
    int userData = 0;
    std::string output;
    bool flac = false;
};

TEST(Load, FortyTranscodesAndTenMergesAtOnceAllComplete) {
    CaptureFd quiet;
    ScratchDir dir;
    std::vector<Running> transcodes;
    std::vector<TranscodeJob> jobs;
    jobs.reserve(kTranscodes);
    for (int n = 0; n < kTranscodes; ++n) {
        Running t;
        t.handle = Transcoder_create();
        t.userData = JobReports::get().newUserData();
        t.output = dir.path("t" + std::to_string(n) + (n % 2 == 0 ? ".mp4" : ".mkv"));
        Transcoder_setCommonCallback(t.handle, onState, onFinish, onError, onProgress, t.userData);
        // Every fourth job copies; the others transcode.
        jobs.emplace_back(fixture("tiny.mp4"), t.output,
                          n % 4 == 3 ? TESSARA_MODE_FAST_COPY : TESSARA_MODE_TRANSCODE);
        ASSERT_EQ(jobs.back().start(t.handle), 0);
        transcodes.push_back(t);
    }
    std::vector<Running> merges;
    for (int n = 0; n < kMerges; ++n) {
        Running m;
        m.flac = n % 2 == 1;
        m.handle = Merger_create();
        m.userData = JobReports::get().newUserData();
        m.output = dir.path("m" + std::to_string(n) + (m.flac ? ".flac" : ".mp4"));
        Merger_setCallback(m.handle, onMergerState, onMergerFinish, onMergerError,
                           onMergerProgress, m.userData);
        const std::string source = fixture(m.flac ? "tiny_tone.wav" : "tiny.mp4");
        ASSERT_EQ(startMerge(m.handle, {source, source}, m.output), 0);
        merges.push_back(m);
    }

    for (const Running& t : transcodes) {
        SCOPED_TRACE(t.output);
        ASSERT_TRUE(JobReports::get().waitForTranscoderEnd(t.userData, kBound));
        Transcoder_destroy(t.handle);
        markDestroyed(t.userData);
        EXPECT_EQ(transcoderOutcome(JobReports::get().events(t.userData)), "completed");
    }
    for (const Running& m : merges) {
        SCOPED_TRACE(m.output);
        ASSERT_TRUE(JobReports::get().waitFor(m.userData, "s0", kBound));
        Merger_destroy(m.handle);
        markDestroyed(m.userData);
        EXPECT_EQ(mergerOutcome(JobReports::get().events(m.userData), m.flac), "completed");
    }
    EXPECT_EQ(lateReports.load(), 0);
    for (const Running& job : transcodes) EXPECT_EQ(decodeErrors(job.output), "") << job.output;
    for (const Running& job : merges) EXPECT_EQ(decodeErrors(job.output), "") << job.output;
}

}  // namespace
