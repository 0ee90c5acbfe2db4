// The transcoder's video chain as a host meets it through the C interface: the picture size
// a job takes when the host gives none, odd sizes rounded without bars, bars that are centred
// where the shape really differs, interlaced sources, and sources whose pictures come at a
// variable rate. What the jobs write is compared with ffmpeg's own pictures of the sources.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <algorithm>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <tessara2.h>

#include "support/job_host.h"
#include "support/test_support.h"

namespace {

using namespace tessara::test;
using namespace tessara::test::host;

constexpr std::chrono::seconds kBound{60};

std::string run(TranscodeJob& job) {
    int userData = 0;
    const int handle = createLoggedTranscoder(userData);
    if (job.start(handle) != 0) {
        Transcoder_destroy(handle);
        return "refused";
    }
    const bool ended = JobReports::get().waitForTranscoderEnd(userData, kBound);
    Transcoder_destroy(handle);
    if (!ended) return "no end";
    return transcoderOutcome(JobReports::get().events(userData));
}

std::string oneLine(std::string text) {
    for (char& c : text) {
        if (c == '\n') c = ' ';
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// Entries of the first video stream, comma-separated.
std::string videoEntries(const std::string& path, const std::string& entries) {
    return oneLine(shellOutput("ffprobe -v error -select_streams v:0 -show_entries stream=" +
                               entries + " -of csv=p=0 " + host::quoted(path)));
}

// Average PSNR (dB) of the first video streams of two files, both through `filters` first.
double psnr(const std::string& a, const std::string& b, const std::string& filters = "null") {
    const std::string out = shellOutput(
        "ffmpeg -nostdin -i " + host::quoted(a) + " -i " + host::quoted(b) + " -lavfi '[0:v]" + filters +
        "[a];[1:v]" + filters + "[b];[a][b]psnr' -f null - 2>&1");
    const size_t at = out.find("average:");
    if (at == std::string::npos) return 0.0;
    if (out.compare(at + 8, 3, "inf") == 0) return 100.0;
    return std::atof(out.c_str() + at + 8);
}

// ffmpeg's pictures of `source` through `filters`, in the jobs' 4:2:0, losslessly coded.
std::string reference(const ScratchDir& dir, const std::string& source, const std::string& filters,
                      const std::string& name) {
    const std::string path = dir.path(name + ".nut");
    shellOutput("ffmpeg -nostdin -v error -y -i " + host::quoted(source) + " -an -vf '" + filters +
                ",format=yuv420p' -c:v ffv1 " + host::quoted(path));
    return path;
}

TranscodeJob videoJob(const std::string& input, const std::string& output, int width, int height,
                      float rate = 25.0f) {
    TranscodeJob job(input, output);
    job.config.audio = 0;
    // Enough bits that coding loss stays far below what a wrong fit costs.
    job.video = VideoConfig{TESSARA_FORMAT_H264, width, height, 8000000, rate};
    return job;
}

// --- the picture's shape

struct Shape {
    const char* name;
    const char* source;
    int width, height;     // as the host gives them; 0 x 0 leaves the size to the source
    const char* expected;  // width,height as ffprobe gives them
    const char* shown;     // ffmpeg's filters for the picture as it should come out
    // A strip of the output (a crop) that holds picture, not a bar, or "" for none.
    const char* pictureStrip;
    float rate;  // the source's, so that the pictures compared are the same ones
};

void PrintTo(const Shape& c, std::ostream* os) { *os << c.name; }

class PictureShapes : public ::testing::TestWithParam<Shape> {};

TEST_P(PictureShapes, ComeOutAtTheirShownShapeWithSquarePixels) {
    const Shape& c = GetParam();
    ScratchDir dir;
    CaptureFd quiet;
    TranscodeJob job = videoJob(fixture(c.source), dir.path("out.mp4"), c.width, c.height, c.rate);
    ASSERT_EQ(run(job), "completed");
    EXPECT_EQ(videoEntries(job.output, "width,height"), c.expected);
    const std::string sar = videoEntries(job.output, "sample_aspect_ratio");
    EXPECT_TRUE(sar == "1:1" || sar == "N/A" || sar == "0:1") << sar;
    const std::string shown = reference(dir, job.input, c.shown, "shown");
    EXPECT_GT(psnr(job.output, shown), 30.0);
    if (*c.pictureStrip != '\0') {
        // A bar where the picture belongs shows here, where the whole picture barely does.
        EXPECT_GT(psnr(job.output, shown, c.pictureStrip), 30.0) << c.pictureStrip;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sources, PictureShapes,
    ::testing::Values(
        // No size: the source as it is shown, with square pixels.
        Shape{"ntsc_16x9_no_size", "ntsc_wide.mkv", 0, 0, "854,480", "scale=854:480,setsar=1",
              "crop=8:ih:iw-8:0", 29.97f},
        Shape{"pal_16x9_no_size", "anamorphic.mp4", 0, 0, "1024,576", "scale=1024:576,setsar=1",
              "crop=8:ih:0:0", 25.0f},
        Shape{"square_no_size", "av.mp4", 0, 0, "320,240", "null", "", 29.97f},
        // A size given keeps the fit into it: 16:9 between bars in 3:2.
        Shape{"ntsc_16x9_in_its_storage_size", "ntsc_wide.mkv", 720, 480, "720,480",
              "scale=720:405,pad=720:480:0:37,setsar=1", "crop=iw:16:0:232", 29.97f},
        // An odd size rounded to even is scaled to it, not padded.
        Shape{"odd_height_no_size", "odd_405.mkv", 0, 0, "720,404", "scale=720:404",
              "crop=4:ih:iw-4:0", 25.0f},
        Shape{"odd_height_given", "odd_405.mkv", 720, 405, "720,404", "scale=720:404",
              "crop=4:ih:iw-4:0", 25.0f},
        Shape{"odd_height_smaller", "odd_405.mkv", 361, 203, "360,202", "scale=360:202",
              "crop=4:ih:iw-4:0", 25.0f},
        // A shape that really differs gets bars on both sides, centred.
        Shape{"four_by_three_in_wide", "av.mp4", 640, 360, "640,360",
              "scale=480:360,pad=640:360:80:0", "crop=16:ih:76:0", 29.97f}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PictureShapes, SizeOfZeroOnOneSideIsStillRefused) {
    ScratchDir dir;
    CaptureFd quiet;
    TranscodeJob job = videoJob(fixture("av.mp4"), dir.path("out.mp4"), 0, 240);
    EXPECT_EQ(run(job), "refused");
}

// --- interlaced sources

// Single-frame idet counts of the first video stream: interlaced (either order), progressive.
std::pair<int, int> scanCounts(const std::string& path) {
    const std::string out = shellOutput("ffmpeg -nostdin -i " + host::quoted(path) +
                                        " -map 0:v:0 -vf idet -f null - 2>&1");
    int tff = 0, bff = 0, progressive = 0;
    // FFmpeg 7 may report a graph instance that saw no picture first.
    const size_t line = out.rfind("Single frame detection:");
    const size_t at = line == std::string::npos ? line : out.find("TFF:", line);
    if (at == std::string::npos ||
        std::sscanf(out.c_str() + at, "TFF: %d BFF: %d Progressive: %d", &tff, &bff,
                    &progressive) != 3) {
        return {-1, -1};
    }
    return {tff + bff, progressive};
}

struct Scan {
    const char* name;
    const char* source;
    bool interlaced;
    float rate;
};

void PrintTo(const Scan& c, std::ostream* os) { *os << c.name; }

class InterlacedSources : public ::testing::TestWithParam<Scan> {};

TEST_P(InterlacedSources, AreDeinterlacedBeforeTheyAreEncodedProgressiveOnesAreNot) {
    const Scan& c = GetParam();
    ScratchDir dir;
    TranscodeJob job = videoJob(fixture(c.source), dir.path("out.mp4"), 320, 240, c.rate);
    CaptureFd log;
    ASSERT_EQ(run(job), "completed");
    const std::string lines = log.text();
    EXPECT_EQ(lines.find("deinterlaced (bwdif") != std::string::npos, c.interlaced) << lines;
    if (!c.interlaced) {
        // The pictures pass as they were.
        EXPECT_GT(psnr(job.output, job.input), 38.0);
        return;
    }
    const auto [combed, progressive] = scanCounts(job.output);
    EXPECT_GT(progressive, 3 * combed) << combed << " combed, " << progressive << " progressive";
    // The woven fields came from 50 pictures a second; every other one is the original.
    const std::string original = dir.path("original.nut");
    shellOutput("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=320x240:rate=25 -t 1 "
                "-c:v ffv1 " + host::quoted(original));
    const double fromFields = psnr(job.output, original);
    EXPECT_GT(fromFields, 31.0);
    EXPECT_GT(fromFields, psnr(job.input, original) + 1.5) << "no nearer than the combed frames";
}

INSTANTIATE_TEST_SUITE_P(
    Sources, InterlacedSources,
    ::testing::Values(Scan{"stream_top_field_first", "inter_tt.mkv", true, 25.0f},
                      Scan{"stream_bottom_field_first", "inter_bb.mkv", true, 25.0f},
                      Scan{"pictures_flagged", "inter_flagged.m2v", true, 25.0f},
                      Scan{"progressive", "av.mp4", false, 29.97f}),
    [](const auto& info) { return std::string(info.param.name); });

// The deinterlacer reads three pictures at once and trusts them to share one size: pictures
// of a new size half-way are brought back to the first size before it.
TEST(InterlacedSources, APictureSizeThatChangesMidStreamIsTranscoded) {
    ScratchDir dir;
    CaptureFd quiet;
    TranscodeJob job(fixture("inter_sizes.m2v"), dir.path("sizes.mp4"), TESSARA_MODE_TRANSCODE);
    job.config.audio = 0;
    ASSERT_EQ(run(job), "completed");
    EXPECT_EQ(shellOutput("ffmpeg -nostdin -v error -i " + host::quoted(job.output) + " -f null - 2>&1"),
              "");
}

TEST(InterlacedSources, FastCopyKeepsTheFields) {
    ScratchDir dir;
    CaptureFd quiet;
    TranscodeJob job(fixture("inter_tt.mkv"), dir.path("copy.mkv"), TESSARA_MODE_FAST_COPY);
    job.config.audio = 0;
    ASSERT_EQ(run(job), "completed");
    EXPECT_EQ(videoEntries(job.output, "field_order"), videoEntries(job.input, "field_order"));
    EXPECT_GT(psnr(job.output, job.input), 60.0);
}

// --- the rate left to the source

// The first video stream's packet times (seconds), in presentation order.
std::vector<double> pictureTimes(const std::string& path) {
    std::vector<double> times;
    const std::string out = shellOutput("ffprobe -v error -select_streams v:0 -show_entries "
                                        "packet=pts_time -of csv=p=0 " + host::quoted(path));
    size_t at = 0;
    while (at < out.size()) {
        const size_t end = out.find('\n', at);
        const std::string line = out.substr(at, end == std::string::npos ? end : end - at);
        if (!line.empty()) times.push_back(std::atof(line.c_str()));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    std::sort(times.begin(), times.end());
    return times;
}

struct RateCase {
    const char* name;
    const char* output;
    int format;
    float rate;        // 0: left to the source
    bool timesKept;    // the four pictures at 0, 2, 4 and 6 s; else a constant 25 a second
};

void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }

class SparsePictures : public ::testing::TestWithParam<RateCase> {};

TEST_P(SparsePictures, KeepTheirTimesWhereTheOutputHoldsThemUnlessARateIsAsked) {
    const RateCase& c = GetParam();
    ScratchDir dir;
    CaptureFd quiet;
    TranscodeJob job = videoJob(fixture("sparse.mkv"), dir.path(c.output), 320, 240, c.rate);
    job.video.codec = c.format;
    job.video.bitRate = 1000000;
    ASSERT_EQ(run(job), "completed");
    EXPECT_EQ(decodeErrors(job.output), "");
    const std::vector<double> times = pictureTimes(job.output);
    ASSERT_FALSE(times.empty());
    if (c.timesKept) {
        ASSERT_EQ(times.size(), 4u);
        for (size_t i = 0; i < times.size(); ++i) {
            EXPECT_NEAR(times[i] - times[0], 2.0 * static_cast<double>(i), 0.05) << i;
        }
    } else {
        EXPECT_GE(times.size(), 150u);
        EXPECT_LE(times.size(), 201u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, SparsePictures,
    ::testing::Values(RateCase{"webm_source_rate", "out.webm", TESSARA_FORMAT_VP8, 0.0f, true},
                      RateCase{"mp4_source_rate", "out.mp4", TESSARA_FORMAT_H264, 0.0f, true},
                      RateCase{"mkv_source_rate", "out.mkv", TESSARA_FORMAT_MPEG4, 0.0f, true},
                      // AVI counts pictures at one rate: the source's.
                      RateCase{"avi_source_rate", "out.avi", TESSARA_FORMAT_MPEG4, 0.0f, false},
                      RateCase{"mkv_rate_asked", "out.mkv", TESSARA_FORMAT_H264, 25.0f, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Packets of every stream, with their times, sizes and hashes.
std::string packetHashes(const std::string& path) {
    return shellOutput("ffmpeg -nostdin -v error -i " + host::quoted(path) +
                       " -map 0 -c copy -f framemd5 - | grep -v '^#'");
}

class ConstantRateSources : public ::testing::TestWithParam<const char*> {};

TEST_P(ConstantRateSources, WriteTheSamePacketsWithTheRateLeftToThemAsWithTheirRateGiven) {
    ScratchDir dir;
    CaptureFd quiet;
    const std::string output = GetParam();
    MediaInfoRecord info{};
    const std::string input = fixture("av.mp4");
    ASSERT_EQ(MediaInfo_getInfo(input.c_str(), &info), 0);
    TranscodeJob given = videoJob(input, dir.path("given." + output), 320, 240, info.frameRate);
    TranscodeJob left = videoJob(input, dir.path("left." + output), 320, 240, 0.0f);
    given.config.audio = left.config.audio = 1;
    ASSERT_EQ(run(given), "completed");
    ASSERT_EQ(run(left), "completed");
    const std::string packets = packetHashes(given.output);
    EXPECT_NE(packets, "");
    EXPECT_EQ(packetHashes(left.output), packets);
}

INSTANTIATE_TEST_SUITE_P(Outputs, ConstantRateSources,
                         ::testing::Values("mkv", "mp4", "avi"),
                         [](const auto& info) { return std::string(info.param); });

// A stop drops the pictures queued before a slow encoder and those it holds back: it costs
// about the picture being encoded, where waiting for the queue cost every picture in it (a
// dozen or more). Measured in the job's own time per picture written, whatever the load.
TEST(StoppedJobs, EndWithoutWaitingForThePicturesQueuedBeforeTheEncoder) {
    ScratchDir dir;
    CaptureFd quiet;
    TranscodeJob job(fixture("api_long.mp4"), dir.path("stopped.webm"));
    job.video = VideoConfig{TESSARA_FORMAT_VP8, 1920, 1080, 8000000, 25.0f};
    job.audio = AudioConfig{TESSARA_FORMAT_VORBIS, 2, 44100, 128000};
    int userData = 0;
    const int handle = createLoggedTranscoder(userData);
    ASSERT_EQ(job.start(handle), 0);
    ASSERT_TRUE(JobReports::get().waitFor(userData, "state 1 0", kBound));
    const auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const auto stopped = std::chrono::steady_clock::now();
    Transcoder_stop(handle);
    ASSERT_TRUE(JobReports::get().waitForTranscoderEnd(userData, kBound));
    const auto ended = std::chrono::steady_clock::now();
    Transcoder_destroy(handle);
    EXPECT_EQ(transcoderOutcome(JobReports::get().events(userData)), "stopped");
    EXPECT_EQ(decodeErrors(job.output), "");
    const size_t pictures = pictureTimes(job.output).size();
    ASSERT_GT(pictures, 0u);
    const auto perPicture = (ended - started) / pictures;
    EXPECT_LT(ended - stopped, 4 * perPicture) << pictures << " pictures";
}

// --- sources whose decoder reads a frame rate that is its clock

struct ClockCase {
    const char* name;
    const char* output;
    int format;
};

void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.name; }

class DecoderClockRates : public ::testing::TestWithParam<ClockCase> {};

TEST_P(DecoderClockRates, EncodeAtTheJobsRateInEveryOutput) {
    const ClockCase& c = GetParam();
    ScratchDir dir;
    CaptureFd quiet;
    TranscodeJob job(fixture("asp_clock.avi"), dir.path(c.output));
    job.video = VideoConfig{c.format, 320, 240, 2000000, 25.0f};
    job.audio = AudioConfig{c.format == TESSARA_FORMAT_VP8 ? TESSARA_FORMAT_VORBIS
                                                           : TESSARA_FORMAT_AAC,
                            2, 44100, 128000};
    ASSERT_EQ(run(job), "completed");
    EXPECT_EQ(oneLine(shellOutput("ffprobe -v error -count_frames -select_streams v:0 "
                                  "-show_entries stream=nb_read_frames -of csv=p=0 " +
                                  host::quoted(job.output))),
              "50");
    EXPECT_EQ(decodeErrors(job.output), "");
    EXPECT_GT(psnr(job.output, job.input), 30.0);
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, DecoderClockRates,
    ::testing::Values(ClockCase{"webm_vp8", "out.webm", TESSARA_FORMAT_VP8},
                      ClockCase{"mp4_h264", "out.mp4", TESSARA_FORMAT_H264},
                      ClockCase{"mkv_mpeg4", "out.mkv", TESSARA_FORMAT_MPEG4}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
