// Colour through the C interface: HDR sources come out as BT.709 SDR close to the SDR picture
// they were made from, bright highlights are compressed rather than clipped, and SD, full-range
// and copied sources state what their pixels are.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <tessara2.h>

#include "support/job_host.h"
#include "support/test_support.h"

namespace {

using tessara::test::CaptureFd;
using tessara::test::fixture;
using tessara::test::ScratchDir;
using namespace tessara::test::host;

// The SDR picture that the HDR fixtures were made from.
constexpr const char* kPattern = "testsrc2=size=320x240:rate=25";

// "pix_fmt,range,matrix,transfer,primaries" of the first video stream.
std::string colourTags(const std::string& path) {
    std::string text = shellOutput(
        "ffprobe -v error -select_streams v:0 -show_entries "
        "stream=pix_fmt,color_range,color_space,color_transfer,color_primaries -of csv=p=0 " +
        quoted(path));
    while (!text.empty() && (text.back() == '\n' || text.back() == ',')) text.pop_back();
    return text;
}

// Mean PSNR (dB) of the file's first `frames` pictures against the SDR pattern from picture
// `first` on, both in limited-range 4:2:0 at 320x240.
double psnrAgainstPattern(const std::string& path, int first, int frames) {
    const std::string graph = "[0:v]scale=320:240:out_range=tv,format=yuv420p[a];[1:v]trim=start_frame=" +
                              std::to_string(first) +
                              ",setpts=PTS-STARTPTS,format=yuv420p[b];[a][b]psnr";
    const std::string text =
        shellOutput("ffmpeg -nostdin -i " + quoted(path) + " -f lavfi -i " + kPattern +
                    " -filter_complex '" + graph + "' -frames:v " + std::to_string(frames) +
                    " -f null - 2>&1");
    const auto at = text.find("average:");
    if (at == std::string::npos) return 0.0;
    return std::stod(text.substr(at + 8));
}

// Luma samples of the first picture, limited range, 320x240.
std::vector<unsigned char> luma(const std::string& path) {
    std::vector<unsigned char> samples;
    const std::string command = "ffmpeg -nostdin -v error -i " + quoted(path) +
                                " -frames:v 1 -vf scale=320:240:out_range=tv,format=gray "
                                "-f rawvideo - 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    unsigned char buffer[4096];
    size_t read = 0;
    while (pipe && (read = fread(buffer, 1, sizeof(buffer), pipe.get())) > 0)
        samples.insert(samples.end(), buffer, buffer + read);
    return samples;
}

double meanOf(const std::vector<unsigned char>& samples) {
    double sum = 0;
    for (const unsigned char s : samples) sum += s;
    return samples.empty() ? 0.0 : sum / static_cast<double>(samples.size());
}

// Runs a transcode to completion; its outcome ("completed", ...).
std::string transcode(TranscodeJob& job) {
    CaptureFd quiet;
    int userData = 0;
    const int handle = createLoggedTranscoder(userData);
    if (job.start(handle) != 0) {
        Transcoder_destroy(handle);
        return "refused";
    }
    JobReports::get().waitForTranscoderEnd(userData, std::chrono::seconds(120));
    Transcoder_destroy(handle);
    return transcoderOutcome(JobReports::get().events(userData));
}

TranscodeJob videoJob(const std::string& input, const std::string& output, int width,
                      int height) {
    TranscodeJob job(input, output);
    job.config.audio = 0;
    job.video = VideoConfig{TESSARA_FORMAT_H264, width, height, 3000000, 25.0f};
    return job;
}

int snapshot(const std::string& input, const std::string& output, int32_t timeMs, bool fast) {
    CaptureFd quiet;
    SnapshotRequest request{};
    request.time = timeMs;
    request.inputPath = input.c_str();
    request.outputPath = output.c_str();
    request.width = 320;
    request.height = 240;
    return fast ? Snapshot_fast(&request) : Snapshot_accurate(&request);
}

// A conversion that forgot the transfer leaves PQ or HLG code values: about 8 dB.
constexpr double kFaithful = 20.0;

class HdrSource : public ::testing::TestWithParam<const char*> {
protected:
    ScratchDir dir;
};

TEST_P(HdrSource, TranscodeIsTaggedBt709AndCloseToTheSdrOriginal) {
    TranscodeJob job = videoJob(fixture(GetParam()), dir.path("out.mp4"), 320, 240);
    ASSERT_EQ(transcode(job), "completed");
    EXPECT_EQ(colourTags(job.output), "yuv420p,tv,bt709,bt709,bt709");
    EXPECT_GE(psnrAgainstPattern(job.output, 0, 25), kFaithful);
}

TEST_P(HdrSource, SnapshotsAreCloseToTheSdrOriginal) {
    const std::string accurate = dir.path("accurate.jpg");
    ASSERT_EQ(snapshot(fixture(GetParam()), accurate, 400, false), TESSARA_SNAPSHOT_OK);
    EXPECT_GE(psnrAgainstPattern(accurate, 10, 1), kFaithful);
    const std::string fast = dir.path("fast.jpg");
    ASSERT_EQ(snapshot(fixture(GetParam()), fast, 0, true), TESSARA_SNAPSHOT_OK);
    EXPECT_GE(psnrAgainstPattern(fast, 0, 1), kFaithful);
}

INSTANTIATE_TEST_SUITE_P(At100Nits, HdrSource, ::testing::Values("pq_100.mp4", "hlg_100.mp4"),
                         [](const auto& info) {
                             std::string name = info.param;
                             return name.substr(0, name.find('_'));
                         });

// SDR white at 1000 cd/m2 is ten times what SDR shows: without tone-mapping most of the picture
// would clip to white (measured: 43% of the samples at 245 or above), flattening every bright
// detail. Tone-mapped, the brightest areas land at 229-241 depending on the CPU's code paths in
// the colour filters, so "clipped" means within ten steps of full-range white.
TEST(HdrHighlights, AreCompressedNotClipped) {
    for (const char* name : {"pq_1000.mp4", "pq_1000_bare.mp4"}) {
        SCOPED_TRACE(name);
        ScratchDir dir;
        const std::string picture = dir.path("out.jpg");
        ASSERT_EQ(snapshot(fixture(name), picture, 0, false), TESSARA_SNAPSHOT_OK);
        const std::vector<unsigned char> samples = luma(picture);
        ASSERT_EQ(samples.size(), 320u * 240u);
        size_t clipped = 0;
        std::vector<bool> brightLevels(256, false);
        for (const unsigned char s : samples) {
            if (s >= 245) ++clipped;
            if (s > 128) brightLevels[s] = true;
        }
        EXPECT_LT(static_cast<double>(clipped) / static_cast<double>(samples.size()), 0.05);
        EXPECT_GT(std::count(brightLevels.begin(), brightLevels.end(), true), 60);
        EXPECT_GE(psnrAgainstPattern(picture, 0, 1), kFaithful);
    }
}

// BT.601 tags stay on an SD source scaled to HD (players would assume BT.709 there) and on a
// fast copy.
TEST(ColourTags, SdSourceKeepsBt601) {
    ScratchDir dir;
    TranscodeJob scaled = videoJob(fixture("sd_601.mp4"), dir.path("hd.mp4"), 1280, 720);
    ASSERT_EQ(transcode(scaled), "completed");
    EXPECT_EQ(colourTags(scaled.output), "yuv420p,tv,smpte170m,smpte170m,smpte170m");
    TranscodeJob copy(fixture("sd_601.mp4"), dir.path("copy.mkv"), TESSARA_MODE_FAST_COPY);
    ASSERT_EQ(transcode(copy), "completed");
    EXPECT_EQ(colourTags(copy.output), "yuv420p,tv,smpte170m,smpte170m,smpte170m");
}

// Full-range MJPEG comes out in limited range, stated so, with the mean brightness that the
// ffmpeg command line gives; a snapshot in a container that carries the range states full.
TEST(ColourTags, FullRangeSourceComesOutLimitedAndStatedSo) {
    ScratchDir dir;
    TranscodeJob job = videoJob(fixture("mjpeg_full.avi"), dir.path("out.mp4"), 320, 240);
    ASSERT_EQ(transcode(job), "completed");
    EXPECT_EQ(colourTags(job.output).substr(0, 11), "yuv420p,tv,");
    const std::string reference = dir.path("reference.mp4");
    shellOutput("ffmpeg -nostdin -v error -i " + quoted(fixture("mjpeg_full.avi")) +
                " -frames:v 1 -c:v libx264 -pix_fmt yuv420p " + quoted(reference));
    EXPECT_NEAR(meanOf(luma(job.output)), meanOf(luma(reference)), 2.0);

    const std::string picture = dir.path("picture.mkv");
    ASSERT_EQ(snapshot(fixture("mjpeg_full.avi"), picture, 0, false), TESSARA_SNAPSHOT_OK);
    EXPECT_EQ(colourTags(picture).substr(0, 12), "yuvj420p,pc,");
}

}  // namespace
