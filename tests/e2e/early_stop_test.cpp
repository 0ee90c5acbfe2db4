// Jobs stopped at their very first step, from inside their own "running" report, in the
// containers whose files cannot be read without packets. A stopped job leaves a file that
// decodes cleanly, or no file at all.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <tessara2.h>

#include "support/job_host.h"
#include "support/test_support.h"

namespace {

using namespace tessara::test;
using namespace tessara::test::host;

constexpr std::chrono::seconds kBound{30};

// The user data tells the callbacks their job's handle; the bases keep the two families and
// the other tests' user data apart.
constexpr int kTranscoderBase = 2000000;
constexpr int kMergerBase = 3000000;

void stopWhenRunning(int state, int sub, int ud) {
    transcoderState(state, sub, ud);
    if (state == 1) Transcoder_stop(ud - kTranscoderBase);
}
void stopMergeWhenRunning(int state, int ud) {
    mergerState(state, ud);
    if (state == 1) Merger_stop(ud - kMergerBase);
}

class EarlyStop : public ::testing::Test {
protected:
    ScratchDir dir;
    CaptureFd quiet;
};

TEST_F(EarlyStop, AStoppedTranscodeLeavesAValidFileOrNone) {
    for (const char* extension : {"mkv", "mp4", "ts"}) {
        for (const int mode : {TESSARA_MODE_TRANSCODE, TESSARA_MODE_FAST_COPY}) {
            SCOPED_TRACE(std::string(extension) + ", mode " + std::to_string(mode));
            const int h = Transcoder_create();
            const int ud = kTranscoderBase + h;
            Transcoder_setCommonCallback(h, stopWhenRunning, transcoderFinish, transcoderError,
                                         transcoderProgress, ud);
            TranscodeJob job(fixture("api_long.mp4"),
                             dir.path("out" + std::to_string(h) + "." + extension), mode);
            ASSERT_EQ(job.start(h), 0);
            ASSERT_TRUE(JobReports::get().waitForTranscoderEnd(ud, kBound));
            Transcoder_destroy(h);
            EXPECT_EQ(transcoderOutcome(JobReports::get().events(ud)), "stopped");
            if (fileExists(job.output)) {
                EXPECT_EQ(decodeErrors(job.output), "");
            }
        }
    }
}

TEST_F(EarlyStop, AStoppedCopyMergeLeavesAValidFileOrNone) {
    for (const char* extension : {"mkv", "mp4", "ts"}) {
        SCOPED_TRACE(extension);
        const int h = Merger_create();
        const int ud = kMergerBase + h;
        Merger_setCallback(h, stopMergeWhenRunning, mergerFinish, mergerError, mergerProgress, ud);
        const std::string output = dir.path(std::string("merge.") + extension);
        ASSERT_EQ(startMerge(h, {fixture("tiny.mp4"), fixture("tiny.mp4")}, output), 0);
        ASSERT_TRUE(JobReports::get().waitFor(ud, "s0", kBound));
        Merger_destroy(h);
        EXPECT_EQ(mergerOutcome(JobReports::get().events(ud), false), "stopped");
        if (fileExists(output)) {
            EXPECT_EQ(decodeErrors(output), "");
        }
    }
}

}  // namespace
