// How jobs end when they have nothing to keep, are stopped or paused before they run, or
// write to a path that already holds something: a job reports completed only with its file
// in place, and what was at the output path is never lost to a job that keeps nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>
#include <string>
#include <vector>

#include <tessara2.h>

#include "support/job_host.h"
#include "support/test_support.h"

namespace {

using namespace tessara::test;
using namespace tessara::test::host;

constexpr std::chrono::seconds kBound{60};
const std::string kPrecious = "precious";

void writeText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::string readText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> runTranscode(TranscodeJob& job) {
    int ud = 0;
    const int handle = createLoggedTranscoder(ud);
    EXPECT_EQ(job.start(handle), 0);
    EXPECT_TRUE(JobReports::get().waitForTranscoderEnd(ud, kBound));
    Transcoder_destroy(handle);
    return JobReports::get().events(ud);
}

std::vector<std::string> runMerge(const std::vector<std::string>& sources,
                                  const std::string& output) {
    int ud = 0;
    const int handle = createLoggedMerger(ud);
    EXPECT_EQ(startMerge(handle, sources, output), 0);
    EXPECT_TRUE(JobReports::get().waitFor(ud, "s0", kBound));
    Merger_destroy(handle);  // returns once every report due has been delivered
    return JobReports::get().events(ud);
}

class Outcomes : public ::testing::Test {
protected:
    ScratchDir dir;
    CaptureFd quiet;
};

// A job that writes no packet has failed; the file that was at its output path stays.
TEST_F(Outcomes, ATranscodeThatWritesNothingFailsAndKeepsTheOldFile) {
    struct Case {
        const char* name;
        std::function<void(TranscodeJob&)> change;
    };
    const std::vector<Case> cases = {
        {"source without samples", [](TranscodeJob& j) { j.input = fixture("init_only.mp4"); }},
        {"source without samples, fast copy",
         [](TranscodeJob& j) {
             j.input = fixture("init_only.mp4");
             j.config.mode = TESSARA_MODE_FAST_COPY;
         }},
        {"clip after the end of the media",
         [](TranscodeJob& j) {
             j.config.clip = 1;
             j.config.start = 10000;
             j.config.end = 20000;
         }},
        {"clip after the end of the media, fast copy",
         [](TranscodeJob& j) {
             j.config.mode = TESSARA_MODE_FAST_COPY;
             j.config.clip = 1;
             j.config.start = 10000;
             j.config.end = 20000;
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TranscodeJob job(fixture("av.mp4"), dir.path("out" + std::to_string(n++) + ".mp4"));
        c.change(job);
        writeText(job.output, kPrecious);
        const std::vector<std::string> log = runTranscode(job);
        EXPECT_EQ(transcoderOutcome(log), "failed") << ::testing::PrintToString(log);
        EXPECT_EQ(readText(job.output), kPrecious);
    }
}

// Also when a later source cannot be used: with nothing written before it, the merge simply
// fails, once.
TEST_F(Outcomes, AMergeThatWritesNothingFails) {
    const std::vector<std::vector<std::string>> sourceLists = {
        {fixture("init_only.mp4"), fixture("init_only.mp4")},
        {fixture("init_only.mp4"), fixture("init_only.mp4"), fixture("not_media.bin")},
    };
    for (const std::vector<std::string>& sources : sourceLists) {
        for (const char* name : {"out.mp4", "out.flac"}) {
            SCOPED_TRACE(std::to_string(sources.size()) + " sources, " + name);
            const std::string output = dir.path(name);
            const std::vector<std::string> log = runMerge(sources, output);
            const bool flac = std::string(name) == "out.flac";
            EXPECT_EQ(mergerOutcome(log, flac), "failed") << ::testing::PrintToString(log);
            EXPECT_FALSE(fileExists(output));
        }
    }
}

// Requests made while the set-up is still queued take effect once it has run.
TEST_F(Outcomes, StopOrPauseRightAfterStartIsHonoured) {
    {
        SCOPED_TRACE("transcoder stop");
        int ud = 0;
        const int handle = createLoggedTranscoder(ud);
        TranscodeJob job(fixture("api_long.mp4"), dir.path("stopped.mp4"));
        ASSERT_EQ(job.start(handle), 0);
        EXPECT_EQ(Transcoder_stop(handle), 0);
        ASSERT_TRUE(JobReports::get().waitForTranscoderEnd(ud, kBound));
        Transcoder_destroy(handle);
        const std::vector<std::string> log = JobReports::get().events(ud);
        EXPECT_EQ(transcoderOutcome(log), "stopped") << ::testing::PrintToString(log);
        EXPECT_FALSE(fileExists(job.output));
    }
    {
        SCOPED_TRACE("transcoder pause");
        int ud = 0;
        const int handle = createLoggedTranscoder(ud);
        TranscodeJob job(fixture("av.mp4"), dir.path("paused.mp4"));
        ASSERT_EQ(job.start(handle), 0);
        EXPECT_EQ(Transcoder_pause(handle, 1), 0);
        ASSERT_TRUE(JobReports::get().waitFor(ud, "state 2 0", kBound));
        // Paused, it does not end on its own.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(JobReports::get().waitForTranscoderEnd(ud, std::chrono::seconds(0)));
        EXPECT_EQ(Transcoder_pause(handle, 0), 0);
        ASSERT_TRUE(JobReports::get().waitForTranscoderEnd(ud, kBound));
        Transcoder_destroy(handle);
        const std::vector<std::string> log = JobReports::get().events(ud);
        EXPECT_EQ(transcoderOutcome(log), "completed") << ::testing::PrintToString(log);
        EXPECT_EQ(decodeErrors(job.output), "");
    }
    for (const char* name : {"merged.mp4", "merged.flac"}) {
        SCOPED_TRACE(std::string("merger stop, ") + name);
        int ud = 0;
        const int handle = createLoggedMerger(ud);
        const std::string output = dir.path(name);
        ASSERT_EQ(startMerge(handle, {fixture("av.mp4"), fixture("av.mp4")}, output), 0);
        EXPECT_EQ(Merger_stop(handle), 0);
        ASSERT_TRUE(JobReports::get().waitFor(ud, "s0", kBound));
        Merger_destroy(handle);
        const std::vector<std::string> log = JobReports::get().events(ud);
        const bool flac = std::string(name) == "merged.flac";
        EXPECT_EQ(mergerOutcome(log, flac), "stopped") << ::testing::PrintToString(log);
        EXPECT_FALSE(fileExists(output));
    }
}

// What is at the output path and is not a file the job may replace stays as it was.
TEST_F(Outcomes, OutputPathsThatAreNotPlainFiles) {
    const std::string folder = dir.path("folder.mp4");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    TranscodeJob intoFolder(fixture("av.mp4"), folder);
    EXPECT_EQ(transcoderOutcome(runTranscode(intoFolder)), "not opened");
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));

    // A device is written to where the container can be written to it, and never removed:
    // a null device of the test's own, so that a fault cannot take the system's.
    const std::string device = dir.path("null.ts");
    if (::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
        GTEST_SKIP() << "no permission to make a device node";
    }
    for (const int mode : {TESSARA_MODE_TRANSCODE, TESSARA_MODE_FAST_COPY}) {
        TranscodeJob intoDevice(fixture("av.mp4"), device, mode);
        EXPECT_EQ(transcoderOutcome(runTranscode(intoDevice)), "completed");
        ASSERT_EQ(::stat(device.c_str(), &info), 0);
        EXPECT_TRUE(S_ISCHR(info.st_mode));
    }
}

// An encoder that refuses the asked-for audio fails the job instead of leaving the audio out.
TEST_F(Outcomes, AStreamThatCannotBeEncodedFailsTheJob) {
    TranscodeJob job(fixture("av.mp4"), dir.path("out.mkv"));
    job.audio = AudioConfig{TESSARA_FORMAT_FLAC, 9, 44100, 128000};  // FLAC has at most 8
    writeText(job.output, kPrecious);
    const std::vector<std::string> log = runTranscode(job);
    EXPECT_EQ(transcoderOutcome(log), "not opened") << ::testing::PrintToString(log);
    EXPECT_EQ(readText(job.output), kPrecious);
}

// The snapshot keeps the same rule: a picture that is not written whole replaces nothing.
TEST_F(Outcomes, ASnapshotThatFailsKeepsTheOldFile) {
    const std::string input = fixture("av.mp4");
    struct Case {
        const char* name;
        const char* file;
        int32_t time;
        int result;
    };
    const std::vector<Case> cases = {
        {"no container for the name", "still.nosuchext", 1000, TESSARA_SNAPSHOT_WRITE_FAILED},
        {"time after the end", "late.jpg", 60000, TESSARA_SNAPSHOT_NOT_FOUND},
        {"written", "still.jpg", 1000, TESSARA_SNAPSHOT_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string output = dir.path(c.file);
        writeText(output, kPrecious);
        SnapshotRequest request{};
        request.time = c.time;
        request.inputPath = input.c_str();
        request.outputPath = output.c_str();
        request.width = 64;
        request.height = 48;
        EXPECT_EQ(Snapshot_accurate(&request), c.result);
        if (c.result == TESSARA_SNAPSHOT_OK) {
            EXPECT_EQ(decodeErrors(output), "");
        } else {
            EXPECT_EQ(readText(output), kPrecious);
        }
    }
}

}  // namespace
