// Pictures and samples at the edges of a transcoded stream, through the C interface: how many
// pictures the output holds at the source's own rate, read back with ffprobe.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <tessara2.h>

#include "support/job_host.h"
#include "support/test_support.h"

namespace {

using namespace tessara::test;
using namespace tessara::test::host;

constexpr std::chrono::seconds kBound{120};

std::string probe(const std::string& path, const std::string& options) {
    return shellOutput("ffprobe -v error " + options + " -of csv=p=0 " + quoted(path) +
                       " 2>/dev/null");
}

int videoFrames(const std::string& path) {
    return std::atoi(probe(path, "-select_streams v:0 -count_frames -show_entries "
                                 "stream=nb_read_frames").c_str());
}

std::string runTranscode(TranscodeJob& job) {
    int ud = 0;
    const int handle = createLoggedTranscoder(ud);
    if (job.start(handle) != 0) {
        Transcoder_destroy(handle);
        return "refused";
    }
    const bool ended = JobReports::get().waitForTranscoderEnd(ud, kBound);
    Transcoder_destroy(handle);
    return ended ? transcoderOutcome(JobReports::get().events(ud)) : "no end";
}

struct CountCase {
    const char* name;
    const char* file;
    const char* container;
    bool audio;
    int frames;  // pictures of the output
};

void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }

class TranscodeCounts : public ::testing::TestWithParam<CountCase> {
protected:
    ScratchDir dir;
    CaptureFd quiet;
};

TEST_P(TranscodeCounts, OutputHoldsTheSourcesPictures) {
    const CountCase& c = GetParam();
    TranscodeJob job(fixture(c.file), dir.path(std::string("out.") + c.container));
    job.config.audio = c.audio ? 1 : 0;
    job.video.frameRate = 0.0f;  // the source's own rate
    if (std::string(c.container) == "avi") job.video.codec = TESSARA_FORMAT_MPEG4;
    ASSERT_EQ(runTranscode(job), "completed");
    EXPECT_EQ(videoFrames(job.output), c.frames);
}

// A source at a constant rate keeps its count. In short_last.mov the last picture lasts 3 ms,
// less than a tick of the decoder's clock of two ticks a picture: it still ends the stream at
// 2.545 s, which at the average rate of 24.36 holds 62 pictures. Taken as a whole picture, the
// stream would run on to a 63rd.
INSTANTIATE_TEST_SUITE_P(
    Edges, TranscodeCounts,
    ::testing::Values(CountCase{"ConstantRateMp4", "av.mp4", "mp4", true, 90},
                      CountCase{"ConstantRateTsToMkv", "av.ts", "mkv", true, 90},
                      CountCase{"ShortLastPictureMp4", "short_last.mov", "mp4", false, 62},
                      CountCase{"ShortLastPictureMkv", "short_last.mov", "mkv", false, 62},
                      CountCase{"ShortLastPictureAvi", "short_last.mov", "avi", false, 62}),
    [](const ::testing::TestParamInfo<CountCase>& info) { return std::string(info.param.name); });

}  // namespace
