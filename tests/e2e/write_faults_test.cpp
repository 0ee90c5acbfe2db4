// Outputs that cannot be written, through the C interface: a folder that does not exist, file
// systems that refuse new files (/proc and /sys refuse even root), and a path that is a
// folder. Every job ends with its documented failure reports, never with "completed", and
// leaves no file behind.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <tessara2.h>

#include "support/job_host.h"
#include "support/test_support.h"

namespace {

using namespace tessara::test;
using namespace tessara::test::host;

constexpr std::chrono::seconds kBound{30};

struct UnwritableOutput {
    const char* label;
    std::string path;
};

class WriteFaults : public ::testing::Test {
protected:
    void SetUp() override {
        // A folder in the way of the output, with a file in it so that it cannot be removed.
        folder = dir.path("folder.mp4");
        std::filesystem::create_directory(folder);
        std::filesystem::copy_file(fixture("tiny.mp4"), folder + "/keep.mp4");
    }

    // One output name per extension the jobs use.
    std::vector<UnwritableOutput> outputs(const std::string& extension) const {
        const std::string name = "tessara-out." + extension;
        std::vector<UnwritableOutput> list = {
            {"missing folder", dir.path("no/such/folder/" + name)},
            {"proc", "/proc/" + name},
            {"sys", "/sys/" + name},
        };
        if (extension == "mp4") list.push_back({"path is a folder", folder});
        return list;
    }

    ScratchDir dir;
    CaptureFd quiet;
    std::string folder;
};

TEST_F(WriteFaults, TranscoderReportsTheFailureAndWritesNothing) {
    for (const int mode : {TESSARA_MODE_TRANSCODE, TESSARA_MODE_FAST_COPY}) {
        for (const UnwritableOutput& output : outputs("mp4")) {
            SCOPED_TRACE(std::string(output.label) + ", mode " + std::to_string(mode));
            int ud = 0;
            const int h = createLoggedTranscoder(ud);
            TranscodeJob job(fixture("tiny.mp4"), output.path, mode);
            ASSERT_EQ(job.start(h), 0);
            ASSERT_TRUE(JobReports::get().waitForTranscoderEnd(ud, kBound));
            Transcoder_destroy(h);
            const std::vector<std::string> log = JobReports::get().events(ud);
            EXPECT_EQ(log, (std::vector<std::string>{"error 0 errFileOpen_", "state 0 102"}));
            if (output.path != folder) {
                EXPECT_FALSE(fileExists(output.path));
            }
        }
    }
    EXPECT_TRUE(fileExists(folder + "/keep.mp4"));
}

TEST_F(WriteFaults, MergerReportsTheFailureOnBothRoutes) {
    struct Route {
        const char* extension;
        std::vector<std::string> sources;
    };
    const std::vector<Route> routes = {
        {"mp4", {fixture("tiny.mp4"), fixture("tiny.mp4")}},
        {"flac", {fixture("tiny_tone.wav"), fixture("tiny_tone.wav")}},
    };
    for (const Route& route : routes) {
        for (const UnwritableOutput& output : outputs(route.extension)) {
            SCOPED_TRACE(std::string(output.label) + ", " + route.extension);
            int ud = 0;
            const int h = createLoggedMerger(ud);
            ASSERT_EQ(startMerge(h, route.sources, output.path), 0);
            ASSERT_TRUE(JobReports::get().waitFor(ud, "s0", kBound));
            Merger_destroy(h);
            const std::vector<std::string> log = JobReports::get().events(ud);
            EXPECT_EQ(log, (std::vector<std::string>{"e0:errFileOpen_", "s0"}));
            if (output.path != folder) {
                EXPECT_FALSE(fileExists(output.path));
            }
        }
    }
    EXPECT_TRUE(fileExists(folder + "/keep.mp4"));
}

}  // namespace
