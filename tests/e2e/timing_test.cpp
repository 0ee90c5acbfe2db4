// Timing of real-world files through the C interface: clocks that start late (MPEG-TS, MPEG-PS),
// packets without pts (AVI of MPEG-4 with B-frames, raw elementary streams), durations that the
// container only guesses, and rates of 1001ths. Pictures are compared with the ones the ffmpeg
// command line decodes at the same time; counts and lengths are read back with ffprobe.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <tessara2.h>

#include "support/job_host.h"
#include "support/test_support.h"

namespace {

using namespace tessara::test;
using namespace tessara::test::host;

constexpr std::chrono::seconds kBound{120};
// Adjacent pictures of the test pattern differ by about 25 dB or less.
constexpr double kSamePicture = 35.0;

std::string probe(const std::string& path, const std::string& options) {
    return shellOutput("ffprobe -v error " + options + " -of csv=p=0 " + host::quoted(path) +
                       " 2>/dev/null");
}

double number(const std::string& text) { return text.empty() ? -1.0 : std::atof(text.c_str()); }

int videoPackets(const std::string& path) {
    return std::atoi(probe(path, "-select_streams v:0 -count_packets -show_entries "
                                 "stream=nb_read_packets").c_str());
}

int videoFrames(const std::string& path) {
    return std::atoi(probe(path, "-select_streams v:0 -count_frames -show_entries "
                                 "stream=nb_read_frames").c_str());
}

// One hash per decoded picture, in presentation order.
std::string pictureHashes(const std::string& path) {
    return shellOutput("ffmpeg -nostdin -v error -i " + host::quoted(path) +
                       " -map 0:v:0 -f framemd5 - 2>/dev/null | grep -v '^#' |"
                       " awk -F, '{print $NF}'");
}

double formatField(const std::string& path, const std::string& field) {
    return number(probe(path, "-show_entries format=" + field));
}

// Seconds from the first to the end of the last packet of the stream.
double streamSpan(const std::string& path, const char* stream) {
    const std::string text = probe(path, std::string("-select_streams ") + stream +
                                             " -show_entries packet=pts_time,duration_time");
    double first = 0, end = 0;
    bool any = false;
    size_t at = 0;
    while (at < text.size()) {
        const size_t line = text.find('\n', at);
        const std::string row = text.substr(at, line == std::string::npos ? line : line - at);
        at = line == std::string::npos ? text.size() : line + 1;
        const size_t comma = row.find(',');
        if (comma == std::string::npos || row.compare(0, 3, "N/A") == 0) continue;
        const double pts = std::atof(row.c_str());
        const double duration = std::atof(row.c_str() + comma + 1);
        if (!any || pts < first) first = pts;
        end = std::max(end, pts + duration);
        any = true;
    }
    return any ? end - first : -1.0;
}

// The picture the ffmpeg command line decodes at `seconds` from the start of the media (a
// seek after decoding, so exact in any container), at that size.
std::string picture(const ScratchDir& dir, const std::string& input, double seconds, int width,
                    int height) {
    const std::string out = dir.path("ref_" + std::to_string(seconds) + ".png");
    shellOutput("ffmpeg -nostdin -v error -y -i " + host::quoted(input) + " -ss " +
                std::to_string(seconds) + " -frames:v 1 -s " + std::to_string(width) + "x" +
                std::to_string(height) + " -update 1 " + host::quoted(out));
    return out;
}

double psnr(const std::string& a, const std::string& b) {
    const std::string text = shellOutput("ffmpeg -nostdin -i " + host::quoted(a) + " -i " +
                                         host::quoted(b) + " -filter_complex psnr -f null - 2>&1");
    const auto at = text.find("average:");
    if (at == std::string::npos) return 0.0;
    const std::string value = text.substr(at + 8, text.find(' ', at) - at - 8);
    return value == "inf" ? 1000.0 : std::atof(value.c_str());
}

// The best match of `image` among the source's pictures at `seconds` and one picture either way.
double nearestPsnr(const ScratchDir& dir, const std::string& image, const std::string& input,
                   double seconds, double frame, int width, int height) {
    double best = 0.0;
    for (const double at : {seconds - frame, seconds, seconds + frame}) {
        if (at < 0) continue;
        best = std::max(best, psnr(image, picture(dir, input, at, width, height)));
    }
    return best;
}

// Which of the source's pictures from `seconds` - 4 frames to `seconds` + 4 frames `image`
// looks most like: its distance from `seconds` in frames. Encoding and scaling leave too
// little likeness for a fixed bound, but the nearest picture is still far the likest.
int framesFromBestMatch(const ScratchDir& dir, const std::string& image, const std::string& input,
                        double seconds, double frame, int width, int height) {
    int best = 0;
    double bestPsnr = -1.0;
    for (int k = -4; k <= 4; ++k) {
        const double at = seconds + k * frame;
        if (at < 0) continue;
        const double value = psnr(image, picture(dir, input, at, width, height));
        if (value > bestPsnr) {
            bestPsnr = value;
            best = k;
        }
    }
    return best;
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

std::string runMerge(const std::vector<std::string>& sources, const std::string& output) {
    int ud = 0;
    const int handle = createLoggedMerger(ud);
    if (startMerge(handle, sources, output) != 0) {
        Merger_destroy(handle);
        return "refused";
    }
    const bool ended = JobReports::get().waitFor(ud, "s0", kBound);
    Merger_destroy(handle);
    return ended ? mergerOutcome(JobReports::get().events(ud), false) : "no end";
}

class Timing : public ::testing::Test {
protected:
    ScratchDir dir;
    CaptureFd quiet;
};

// ---- snapshots count from the start of the media -------------------------------------------

struct SnapshotCase {
    const char* name;
    const char* file;
    int32_t timeMs;
    bool fast;
    double seconds;  // where the expected picture is
};

TEST_F(Timing, SnapshotsShowThePictureAtTheTimeFromTheStartOfTheMedia) {
    const SnapshotCase cases[] = {
        {"MPEG-TS clock from 11.4 s", "ts_start10.ts", 1000, false, 1.0},
        {"MPEG-TS: the seek lands past the key frame", "ts_start10.ts", 2500, false, 2.5},
        {"MPEG-TS fast: the key frame before the time", "ts_start10.ts", 1900, true, 0.0},
        {"MPEG-TS fast: the second key frame", "ts_start10.ts", 3500, true, 2.02},
        {"MPEG-PS from 0.53 s", "ps_start_half.mpg", 1000, false, 1.0},
        {"MPEG-PS near the end", "ps_start_half.mpg", 3500, false, 3.5},
        {"AVI, MPEG-4 with B-frames", "mpeg4_bframes.avi", 2500, false, 2.5},
        {"raw MPEG-2 with B-frames", "bframes.m2v", 2500, false, 2.5},
        // The seek of a raw stream lands a group of pictures or more before the time.
        {"raw MPEG-2 fast: the latest key frame before the time", "bframes.m2v", 2300, true, 1.96},
        {"raw MPEG-2 fast: a key frame shown just after the time", "bframes.m2v", 2430, true, 2.44},
        {"raw H.264 without any timestamp", "raw.h264", 1000, false, 1.0},
    };
    int n = 0;
    for (const SnapshotCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string input = fixture(c.file);
        const std::string output = dir.path("snap" + std::to_string(n++) + ".jpg");
        SnapshotRequest request{};
        request.time = c.timeMs;
        request.inputPath = input.c_str();
        request.outputPath = output.c_str();
        request.width = 160;
        request.height = 120;
        const int result = c.fast ? Snapshot_fast(&request) : Snapshot_accurate(&request);
        ASSERT_EQ(result, TESSARA_SNAPSHOT_OK);
        EXPECT_GT(nearestPsnr(dir, output, input, c.seconds, 0.04, 160, 120), kSamePicture);
    }
}

// ---- clips of sources whose clock does not start at 0 --------------------------------------

TEST_F(Timing, ClipsOfLateStartingSourcesCoverTheirRange) {
    for (const char* file : {"ts_start10.ts", "ps_start_half.mpg"}) {
        for (const int mode : {TESSARA_MODE_TRANSCODE, TESSARA_MODE_FAST_COPY}) {
            const bool copy = mode == TESSARA_MODE_FAST_COPY;
            SCOPED_TRACE(std::string(file) + (copy ? " copied" : " transcoded"));
            TranscodeJob job(fixture(file), dir.path(std::string("clip_") + file + ".mkv"), mode);
            job.video.frameRate = 25.0f;
            job.config.clip = 1;
            job.config.start = 1000;
            job.config.end = 3000;
            ASSERT_EQ(runTranscode(job), "completed");
            ASSERT_TRUE(fileExists(job.output));
            EXPECT_LT(formatField(job.output, "start_time"), 0.1);
            if (copy) {
                // Copied from the key frame at or before the start, up to the end.
                EXPECT_GE(streamSpan(job.output, "v:0"), 1.95);
                EXPECT_LE(streamSpan(job.output, "v:0"), 3.1);
                continue;
            }
            EXPECT_NEAR(streamSpan(job.output, "v:0"), 2.0, 0.1);
            EXPECT_NEAR(streamSpan(job.output, "a:0"), 2.0, 0.1);
            const std::string first = dir.path("first.png");
            shellOutput("ffmpeg -nostdin -v error -y -i " + host::quoted(job.output) +
                        " -frames:v 1 -update 1 " + host::quoted(first));
            EXPECT_LE(std::abs(framesFromBestMatch(dir, first, job.input, 1.0, 0.04, 160, 120)), 1);
        }
    }
}

// A copied clip's video starts at the key frame at or before the clip start, and its audio,
// whose every packet stands alone, with it; without video, at the clip start itself. The seek
// finds audio packets further back, which would lengthen the clip.
TEST_F(Timing, CopiedClipsCutTheirAudioWhereTheClipBegins) {
    struct Case {
        const char* file;
        int32_t startMs, endMs;
        double audioSeconds;  // from the key frame (at 0 in ts_start10.ts) or the clip start
    };
    for (const Case& c : {Case{"tone.flac", 500, 1500, 1.0}, Case{"ts_start10.ts", 1500, 3000, 3.0},
                          Case{"ps_start_half.mpg", 1100, 2000, 1.0}}) {
        SCOPED_TRACE(c.file);
        TranscodeJob job(fixture(c.file), dir.path(std::string("copy_clip_") + c.file + ".mkv"),
                         TESSARA_MODE_FAST_COPY);
        job.config.clip = 1;
        job.config.start = c.startMs;
        job.config.end = c.endMs;
        ASSERT_EQ(runTranscode(job), "completed");
        // Within one audio packet (a tenth of a second at most here).
        EXPECT_NEAR(streamSpan(job.output, "a:0"), c.audioSeconds, 0.1);
    }
}

// ---- packets without pts -------------------------------------------------------------------

TEST_F(Timing, PacketsWithoutPtsAreAllCopiedInTheirOrder) {
    // The raw H.264 stream carries no time at all, the others lack the pts of many packets.
    for (const char* file : {"mpeg4_bframes.avi", "bframes.m2v", "raw.h264", "open_gop.m1v"}) {
        for (const char* container : {".mkv", ".mp4"}) {
            SCOPED_TRACE(std::string(file) + container);
            TranscodeJob job(fixture(file), dir.path(std::string("copy_") + file + container),
                             TESSARA_MODE_FAST_COPY);
            ASSERT_EQ(runTranscode(job), "completed");
            EXPECT_EQ(videoPackets(job.output), videoPackets(job.input));
            EXPECT_EQ(decodeErrors(job.output), "");
            EXPECT_EQ(pictureHashes(job.output), pictureHashes(job.input));
        }
    }
}

TEST_F(Timing, TranscodingPacketsWithoutPtsKeepsEveryPicture) {
    for (const char* file : {"mpeg4_bframes.avi", "bframes.m2v", "raw.h264", "open_gop.m1v"}) {
        SCOPED_TRACE(file);
        TranscodeJob job(fixture(file), dir.path(std::string("all_") + file + ".mp4"));
        job.video.frameRate = 25.0f;
        ASSERT_EQ(runTranscode(job), "completed");
        EXPECT_EQ(videoFrames(job.output), videoFrames(job.input));
    }
}

TEST_F(Timing, ClipOfAStreamWithoutTimestampsCountsItsPictures) {
    // A raw H.264 stream cannot seek: it is read from its start and cut by its pictures' times.
    TranscodeJob job(fixture("raw.h264"), dir.path("raw_clip.mp4"));
    job.video.frameRate = 25.0f;
    job.config.clip = 1;
    job.config.start = 500;
    job.config.end = 1500;
    ASSERT_EQ(runTranscode(job), "completed");
    EXPECT_EQ(videoFrames(job.output), 25);
}

TEST_F(Timing, ASinglePacketGoingBackIsMovedAndKept) {
    // One packet of the source goes back in time; the ones after it are in order again. As
    // ffmpeg's copy, the output moves it after the one before instead of refusing it.
    TranscodeJob job(fixture("ts_overlap.ts"), dir.path("kept.mkv"), TESSARA_MODE_FAST_COPY);
    EXPECT_EQ(runTranscode(job), "completed");
    EXPECT_TRUE(fileExists(job.output));
}

TEST_F(Timing, CopyMergeKeepsReorderedPicturesInOrder) {
    struct Case {
        const char* file;
        double seconds;  // of the joined file
    };
    for (const Case& c : {Case{"mpeg4_bframes.avi", 8.1}, Case{"raw.h264", 4.0}}) {
        SCOPED_TRACE(c.file);
        const std::string output = dir.path(std::string("twice_") + c.file + ".mkv");
        const std::string input = fixture(c.file);
        ASSERT_EQ(runMerge({input, input}, output), "completed");
        EXPECT_EQ(decodeErrors(output), "");
        EXPECT_EQ(pictureHashes(output), pictureHashes(input) + pictureHashes(input));
        EXPECT_NEAR(formatField(output, "duration"), c.seconds, 0.15);
    }
}

// ---- durations where the container guesses -------------------------------------------------

TEST_F(Timing, DurationGuessedFromTheBitRateIsMeasured) {
    MediaInfoRecord info{};
    ASSERT_EQ(MediaInfo_getInfo(fixture("vbr.m1v").c_str(), &info), 0);
    EXPECT_NEAR(info.duration, 5400, 45);  // not the 60 ms guessed from the header
}

TEST_F(Timing, MergingAGuessedDurationDoesNotOverlap) {
    const std::string output = dir.path("twice_vbr.mkv");
    const std::string input = fixture("vbr.m1v");
    ASSERT_EQ(runMerge({input, input}, output), "completed");
    EXPECT_EQ(videoFrames(output), 2 * 135);
    EXPECT_NEAR(formatField(output, "duration"), 10.8, 0.1);
}

// ---- merges start at 0 ---------------------------------------------------------------------

TEST_F(Timing, MergesOfLateStartingSourcesStartAtZero) {
    const std::string input = fixture("ts_start99.ts");
    for (const char* name : {"joined.ts", "joined.mkv"}) {
        SCOPED_TRACE(name);
        const std::string output = dir.path(name);
        ASSERT_EQ(runMerge({input, input}, output), "completed");
        EXPECT_LT(formatField(output, "start_time"), 0.1);
        EXPECT_NEAR(formatField(output, "duration"), 2 * formatField(input, "duration"), 0.15);
    }
}

// ---- rates of 1001ths ----------------------------------------------------------------------

TEST_F(Timing, TheSourceRateFromMediaInfoKeepsEveryPicture) {
    struct Case {
        const char* file;
        float rate;
        const char* fraction;
    };
    // Ogg states only a base rate; no fraction of small terms reaches above 120 fps.
    for (const Case& c : {Case{"film.mp4", 24000.0f / 1001, "24000/1001"},
                          Case{"av.mp4", 30000.0f / 1001, "30000/1001"},
                          Case{"theora25.ogv", 25.0f, "25/1"},
                          Case{"fast187.avi", 187.5f, "375/2"}}) {
        SCOPED_TRACE(c.file);
        const std::string input = fixture(c.file);
        MediaInfoRecord info{};
        ASSERT_EQ(MediaInfo_getInfo(input.c_str(), &info), 0);
        EXPECT_FLOAT_EQ(info.frameRate, c.rate);
        TranscodeJob job(input, dir.path(std::string("rate_") + c.file + ".mp4"));
        job.video.frameRate = info.frameRate;
        ASSERT_EQ(runTranscode(job), "completed");
        EXPECT_EQ(videoFrames(job.output), videoFrames(input));
        EXPECT_EQ(probe(job.output, "-select_streams v:0 -show_entries stream=r_frame_rate"),
                  std::string(c.fraction) + "\n");
    }
}

// Audio whose timestamps pause for a second (at 1 s, for 1 s) keeps the pause: the audio
// after it stays with its pictures, and the whole lasts as long as the source.
TEST_F(Timing, AGapInTheAudioTimestampsIsKeptAsSilence) {
    for (const char* extension : {"mp4", "mkv"}) {
        SCOPED_TRACE(extension);
        TranscodeJob job(fixture("audio_gap.mkv"), dir.path(std::string("gap.") + extension));
        ASSERT_EQ(runTranscode(job), "completed");
        EXPECT_NEAR(streamSpan(job.output, "a:0"), 4.0, 0.1);
        EXPECT_NEAR(streamSpan(job.output, "v:0"), 4.0, 0.1);
    }
}

// The audio encoder's priming lies before 0; in AVI it must not push the pictures later, which
// left a hole after the first one and lengthened the video.
TEST_F(Timing, AudioPrimingLeavesAviPicturesInPlace) {
    const std::string input = fixture("av.mp4");
    MediaInfoRecord info{};
    ASSERT_EQ(MediaInfo_getInfo(input.c_str(), &info), 0);
    TranscodeJob job(input, dir.path("primed.avi"));
    job.video.codec = TESSARA_FORMAT_MPEG4;
    job.video.frameRate = info.frameRate;
    job.audio.codec = TESSARA_FORMAT_MP3;
    ASSERT_EQ(runTranscode(job), "completed");
    EXPECT_EQ(probe(job.output, "-select_streams v:0 -show_entries packet=pts -read_intervals %+#3"),
              "0\n1\n2\n");
    EXPECT_EQ(videoFrames(job.output), videoFrames(input));
    EXPECT_NEAR(streamSpan(job.output, "v:0"), streamSpan(input, "v:0"), 0.01);
}

}  // namespace
