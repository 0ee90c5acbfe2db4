// Copies that decode clean, through the public C interface: each picture of a copied stream
// comes out of the decoder at a time of its own, as ffmpeg sees when it decodes the output.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <tessara2.h>

#include "support/job_host.h"
#include "support/test_support.h"

namespace {

using namespace tessara::test::host;
using tessara::test::fixture;
using tessara::test::ScratchDir;

constexpr std::chrono::seconds kBound{60};

enum class Route { Copy, ClipCopy, Merge };

struct CleanCase {
    const char* name;
    const char* source;
    Route route;
};

void PrintTo(const CleanCase& c, std::ostream* os) { *os << c.name; }

// Runs the route from `input` to `output`: the job's outcome.
std::string run(const CleanCase& c, const std::string& input, const std::string& output) {
    int userData = 0;
    if (c.route == Route::Merge) {
        const int handle = createLoggedMerger(userData);
        if (startMerge(handle, {input, input}, output) != 0) return "refused";
        const bool ended = JobReports::get().waitFor(userData, "s0", kBound);
        Merger_destroy(handle);
        return ended ? mergerOutcome(JobReports::get().events(userData), false) : "no end";
    }
    const int handle = createLoggedTranscoder(userData);
    TranscodeJob job(input, output, TESSARA_MODE_FAST_COPY);
    if (c.route == Route::ClipCopy) {
        job.config.clip = 1;
        job.config.start = 500;
        job.config.end = 1500;
    }
    if (job.start(handle) != 0) return "refused";
    const bool ended = JobReports::get().waitForTranscoderEnd(userData, kBound);
    Transcoder_destroy(handle);
    return ended ? transcoderOutcome(JobReports::get().events(userData)) : "no end";
}

class CopyClean : public ::testing::TestWithParam<CleanCase> {};

// Packed B-frames in AVI: the demuxer's pts for them (each packet at the next one's dts) are
// out of display order, so the decoder gave two pictures the same time.
TEST_P(CopyClean, EveryPictureHasATimeOfItsOwn) {
    const CleanCase& c = GetParam();
    const std::string input = fixture(c.source);
    if (!fileExists(input)) GTEST_SKIP() << c.source << " needs FFmpeg built with Xvid";
    ScratchDir dir;
    const std::string output = dir.path("out.mkv");
    ASSERT_EQ(run(c, input, output), "completed");
    EXPECT_EQ(decodeErrors(output), "");
}

INSTANTIATE_TEST_SUITE_P(
    Sources, CopyClean,
    ::testing::Values(CleanCase{"packed_copy", "copyclean_packed.avi", Route::Copy},
                      CleanCase{"packed_clip_copy", "copyclean_packed.avi", Route::ClipCopy},
                      CleanCase{"packed_merge", "copyclean_packed.avi", Route::Merge}),
    [](const ::testing::TestParamInfo<CleanCase>& info) { return std::string(info.param.name); });

}  // namespace
