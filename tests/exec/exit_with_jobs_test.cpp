// A host that leaves main while its jobs still run, one of them paused, without stopping or
// destroying anything. The process must still exit promptly with its own status and without a
// callback into the departed host: the jobs end at their next step, each leaving a file that
// decodes cleanly.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <tessara2.h>

#include "support/job_host.h"
#include "support/test_support.h"

namespace {

using namespace tessara::test;
using namespace tessara::test::host;

// Where the child process writes; set by the parent before the child starts.
constexpr const char* kDirVariable = "TESSARA_EXIT_TEST_DIR";
// A child still alive after this long is killed by its alarm, which fails the test.
constexpr unsigned kExitBoundSeconds = 60;
constexpr std::chrono::seconds kBound{30};
constexpr int kTranscodes = 3;

// Set once the child has begun to exit; a report after that ends the child with status 4.
std::atomic<bool> exiting{false};
void noReportWhileExiting() {
    if (exiting.load()) std::_Exit(4);
}
void onState(int state, int sub, int ud) {
    noReportWhileExiting();
    transcoderState(state, sub, ud);
}
void onFinish(int completed, int ud) {
    noReportWhileExiting();
    transcoderFinish(completed, ud);
}
void onError(int errorNo, const char* text, int ud) {
    noReportWhileExiting();
    transcoderError(errorNo, text, ud);
}
void onProgress(float percent, int ud) {
    noReportWhileExiting();
    transcoderProgress(percent, ud);
}
void onMergerState(int state, int ud) {
    noReportWhileExiting();
    mergerState(state, ud);
}
void onMergerFinish(int completed, int ud) {
    noReportWhileExiting();
    mergerFinish(completed, ud);
}
void onMergerError(int errorNo, const char* text, int ud) {
    noReportWhileExiting();
    mergerError(errorNo, text, ud);
}
void onMergerProgress(int source, float percent, int ud) {
    noReportWhileExiting();
    mergerProgress(source, percent, ud);
}

std::string transcodeOutput(const std::string& dir, int n) {
    return dir + "/transcode" + std::to_string(n) + ".mkv";
}

// The child: starts the jobs, waits until each is running, pauses one, and exits.
[[noreturn]] void startJobsAndExit(const std::string& dir) {
    alarm(kExitBoundSeconds);
    // Registered before the first job, so it runs after the library has seen the exit begin.
    std::atexit([] { exiting.store(true); });
    std::vector<int> running;
    for (int n = 0; n < kTranscodes; ++n) {
        const int h = Transcoder_create();
        const int ud = JobReports::get().newUserData();
        Transcoder_setCommonCallback(h, onState, onFinish, onError, onProgress, ud);
        TranscodeJob job(fixture("api_long.mp4"), transcodeOutput(dir, n));
        if (job.start(h) != 0) std::_Exit(2);
        running.push_back(ud);
        if (n == 0) {
            if (!JobReports::get().waitFor(ud, "state 1 0", kBound)) std::_Exit(3);
            Transcoder_pause(h, 1);
            if (!JobReports::get().waitFor(ud, "state 2 0", kBound)) std::_Exit(3);
        }
    }
    for (const char* output : {"/merge.mp4", "/merge.flac"}) {
        const int h = Merger_create();
        Merger_setCallback(h, onMergerState, onMergerFinish, onMergerError, onMergerProgress,
                           JobReports::get().newUserData());
        const bool flac = std::string(output) == "/merge.flac";
        const std::string source = fixture(flac ? "merge_tone.wav" : "merge_a.mp4");
        if (startMerge(h, {source, source, source}, dir + output) != 0) std::_Exit(2);
    }
    for (const int ud : running) {
        if (!JobReports::get().waitFor(ud, "state 1 0", kBound)) std::_Exit(3);
    }
    std::exit(0);  // as a return from main: static destructors and unload run
}

double formatDuration(const std::string& path) {
    const std::string text = shellOutput("ffprobe -v error -show_entries format=duration -of csv=p=0 " +
                                         quoted(path));
    return std::atof(text.c_str());
}

TEST(ExitWithJobs, TheProcessExitsAndTheJobsLeaveValidFiles) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this test again from the start; it finds the parent's folder here.
    std::optional<ScratchDir> scratch;
    const char* inherited = std::getenv(kDirVariable);
    if (inherited == nullptr) {
        scratch.emplace();
        ::setenv(kDirVariable, scratch->dir().c_str(), 1);
    }
    const std::string dir = inherited != nullptr ? inherited : scratch->dir();
    EXPECT_EXIT(startJobsAndExit(dir), ::testing::ExitedWithCode(0), "");
    ::unsetenv(kDirVariable);

    const double inputSeconds = formatDuration(fixture("api_long.mp4"));
    for (int n = 0; n < kTranscodes; ++n) {
        SCOPED_TRACE(n);
        const std::string output = transcodeOutput(dir, n);
        // A job that had written nothing yet leaves no file.
        if (!fileExists(output)) continue;
        EXPECT_EQ(decodeErrors(output), "");
        // Stopped on the way, not run to the end of the input.
        EXPECT_LT(formatDuration(output), inputSeconds);
    }
    for (const char* output : {"/merge.mp4", "/merge.flac"}) {
        SCOPED_TRACE(output);
        if (fileExists(dir + output)) {
            EXPECT_EQ(decodeErrors(dir + output), "");
        }
    }
}

}  // namespace
