// The timing rules of fast copies and merges by copying, through the public C interface: what
// a damaged or unusual source's packets become in the output, checked against what ffmpeg's
// command line writes for the same source (`ffmpeg -c copy`), with ffprobe.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <tessara2.h>

#include "support/job_host.h"
#include "support/test_support.h"

namespace {

using namespace tessara::test::host;
using tessara::test::fixture;
using tessara::test::ScratchDir;

constexpr std::chrono::seconds kBound{60};

// Runs a fast copy (of the clip from `clipStart` to `clipEnd` in ms, when given) to its final
// report: the job's outcome.
std::string runCopy(const std::string& input, const std::string& output, int clipStart = -1,
                    int clipEnd = -1) {
    int userData = 0;
    const int handle = createLoggedTranscoder(userData);
    TranscodeJob job(input, output, TESSARA_MODE_FAST_COPY);
    if (clipStart >= 0) {
        job.config.clip = 1;
        job.config.start = clipStart;
        job.config.end = clipEnd;
    }
    if (job.start(handle) != 0) return "refused";
    const bool ended = JobReports::get().waitForTranscoderEnd(userData, kBound);
    Transcoder_destroy(handle);
    return ended ? transcoderOutcome(JobReports::get().events(userData)) : "no end";
}

std::string runMerge(const std::vector<std::string>& sources, const std::string& output) {
    int userData = 0;
    const int handle = createLoggedMerger(userData);
    if (startMerge(handle, sources, output) != 0) return "refused";
    const bool ended = JobReports::get().waitFor(userData, "s0", kBound);
    Merger_destroy(handle);
    return ended ? mergerOutcome(JobReports::get().events(userData), false) : "no end";
}

// "codec,packets" per stream, as ffprobe counts them (once: it lists the streams of an MPEG-TS
// program again; without the empty field FFmpeg 7's ffprobe adds).
std::string packetCounts(const std::string& path) {
    return shellOutput("ffprobe -v error -count_packets -show_entries stream=codec_name,nb_read_packets"
                       " -of csv=p=0 " + quoted(path) + " | sed 's/,$//' | awk 'NF && !seen[$0]++' | tr '\\n' ' '");
}

// What `ffmpeg -c copy` writes for the input, in `dir`.
std::string ffmpegCopy(const ScratchDir& dir, const std::string& input, const std::string& ext) {
    const std::string output = dir.path("ffmpeg." + ext);
    shellOutput("ffmpeg -nostdin -v quiet -y -i " + quoted(input) + " -c copy " + quoted(output));
    return output;
}

// The first pts of each stream in seconds, "video 0.000 audio 0.021".
std::string startTimes(const std::string& path) {
    std::string out;
    for (const char* kind : {"v", "a"}) {
        out += shellOutput(std::string("ffprobe -v error -select_streams ") + kind +
                           " -show_entries packet=pts_time -of csv=p=0 " + quoted(path) +
                           " | awk 'NF && $1 != \"N/A\" { if (!n++ || $1 < m) m = $1 }"
                           " END { printf \"%s %.3f \", \"" + kind + "\", m }'");
    }
    return out;
}

// ---- a packet whose dts goes back ---------------------------------------------------------

class BackwardDts : public ::testing::TestWithParam<const char*> {};

// A repeated range gives packets with a dts that goes back: they are moved after the one before,
// as ffmpeg does, and every packet is kept.
TEST_P(BackwardDts, CopyKeepsEveryPacketAsFfmpegDoes) {
    const ScratchDir dir;
    const std::string input = fixture("copytime_repeated.ts");
    const std::string output = dir.path(std::string("copied.") + GetParam());
    ASSERT_EQ(runCopy(input, output), "completed");
    EXPECT_EQ(packetCounts(output), packetCounts(ffmpegCopy(dir, input, GetParam())));
}

INSTANTIATE_TEST_SUITE_P(Containers, BackwardDts, ::testing::Values("mkv", "mp4", "flv", "ts"));

// ---- a clock that starts again ------------------------------------------------------------

// "first last" pts in seconds and whether no dts of the stream goes back, for the output's
// stream `kind` (v or a).
std::string streamSpan(const std::string& path, const char* kind) {
    return shellOutput(std::string("ffprobe -v error -select_streams ") + kind +
                       " -show_entries packet=pts_time,dts_time -of csv=p=0 " + quoted(path) +
                       " | awk -F, 'NF { if (n++ == 0) first = $1; if ($1 > last) last = $1;"
                       " if ($2 != \"N/A\" && seen && $2 < dts) bad = 1; if ($2 != \"N/A\")"
                       " { dts = $2; seen = 1 } } END { printf \"%.1f %.1f %s\", first, last,"
                       " bad ? \"back\" : \"rising\" }'");
}

class RestartedClock : public ::testing::TestWithParam<const char*> {};

// Two transport streams joined with cat: the second one's packets follow the first one's, as
// with ffmpeg, instead of piling up at the last time the first one reached.
TEST_P(RestartedClock, CopyPlacesTheSecondPartAfterTheFirst) {
    const ScratchDir dir;
    const std::string input = fixture("copytime_joined.ts");
    const std::string output = dir.path(std::string("copied.") + GetParam());
    ASSERT_EQ(runCopy(input, output), "completed");
    EXPECT_EQ(packetCounts(output), packetCounts(ffmpegCopy(dir, input, GetParam())));
    EXPECT_EQ(streamSpan(output, "v"), "0.0 4.0 rising");
    EXPECT_EQ(streamSpan(output, "a"), "0.0 4.0 rising");
}

TEST(RestartedClock, MergeOfJoinedSourcesRises) {
    const ScratchDir dir;
    const std::string output = dir.path("merged.mkv");
    ASSERT_EQ(runMerge({fixture("copytime_joined.ts"), fixture("copytime.mp4")}, output), "completed");
    EXPECT_EQ(streamSpan(output, "v"), "0.0 6.0 rising");
    EXPECT_EQ(decodeErrors(output), "");
}

INSTANTIATE_TEST_SUITE_P(Containers, RestartedClock, ::testing::Values("mkv", "mp4"));

// ---- streams without times ---------------------------------------------------------------

// AVI stores no pts: video that is not reordered keeps its decoding times, where the demuxer's
// guess puts every picture one frame late. A copy keeps the source's times as ffmpeg's does,
// and a transcode starts audio and video together.
TEST(StreamsWithoutTimes, AviCopyKeepsTheSourceTimes) {
    const ScratchDir dir;
    const std::string input = fixture("copytime.avi");
    const std::string output = dir.path("copied.mkv");
    ASSERT_EQ(runCopy(input, output), "completed");
    EXPECT_EQ(startTimes(output), "v 0.000 a 0.000 ");
    EXPECT_EQ(startTimes(output), startTimes(ffmpegCopy(dir, input, "mkv")));
}

TEST(StreamsWithoutTimes, AviTranscodeStartsAudioAndVideoTogether) {
    const ScratchDir dir;
    TranscodeJob job(fixture("copytime.avi"), dir.path("transcoded.mp4"));
    int userData = 0;
    const int handle = createLoggedTranscoder(userData);
    ASSERT_EQ(job.start(handle), 0);
    ASSERT_TRUE(JobReports::get().waitForTranscoderEnd(userData, kBound));
    Transcoder_destroy(handle);
    ASSERT_EQ(transcoderOutcome(JobReports::get().events(userData)), "completed");
    const std::string output = job.output;
    const std::string times = shellOutput("ffprobe -v error -show_entries stream=start_time"
                                          " -of csv=p=0 " + quoted(output) + " | tr '\\n' ' '");
    EXPECT_EQ(times, "0.000000 0.000000 ");
}

// The video's pts in presentation order are one frame apart, and none lies before its
// packet's dts: "ok", or the first fault.
std::string picturesInOrder(const std::string& path, double frame) {
    return shellOutput("ffprobe -v error -select_streams v -show_entries packet=pts_time,dts_time"
                       " -of csv=p=0 " + quoted(path) + " | awk -F, 'NF { if ($2 != \"N/A\" &&"
                       " $1 < $2) { print \"pts before dts at \" $1; exit } print $1 }' | sort -g"
                       " | awk -v f=" + std::to_string(frame) + " '/before/ { print; bad = 1; exit }"
                       " { if (NR == 1) s = $1; d = $1 - s - (NR - 1) * f; if (d > 0.002 || d < -0.002) { print \"hole at \""
                       " $1; bad = 1; exit } } END { if (!bad) print \"ok\" }'");
}

// Reordered MPEG-1 video in AVI carries no pts: its packets get the times of their pictures'
// order, as a decoder shows them.
TEST(StreamsWithoutTimes, ReorderedAviVideoIsCopiedInPictureOrder) {
    const ScratchDir dir;
    const std::string output = dir.path("copied.mkv");
    ASSERT_EQ(runCopy(fixture("copytime_mpeg1.avi"), output), "completed");
    EXPECT_EQ(picturesInOrder(output, 0.04), "ok\n");
    EXPECT_EQ(packetCounts(output), "mpeg1video,50 ");
}

// ---- clips --------------------------------------------------------------------------------

// "codec,packets" of the video stream only.
std::string videoPackets(const std::string& path) {
    return shellOutput("ffprobe -v error -select_streams v -count_packets -show_entries"
                       " stream=codec_name,nb_read_packets -of csv=p=0 " + quoted(path) +
                       " | sed 's/,$//'");
}

// A clip starts at the key frame at or before its start, in AVI too (which stores no pts), as
// ffmpeg's copy of the same clip does.
TEST(CopyClips, StartAtTheKeyFrameBeforeTheStart) {
    const ScratchDir dir;
    const std::string input = fixture("copytime_g12.avi");
    const std::string output = dir.path("clip.mkv");
    ASSERT_EQ(runCopy(input, output, 1000, 3000), "completed");
    const std::string reference = dir.path("ffmpeg.mkv");
    shellOutput("ffmpeg -nostdin -v quiet -y -ss 1 -to 3 -i " + quoted(input) + " -c copy " +
                quoted(reference));
    EXPECT_EQ(videoPackets(output), videoPackets(reference));
    EXPECT_EQ(startTimes(output).substr(0, 8), "v 0.000 ");
}

// A clip between two pictures of a slow source holds the picture shown at its start.
TEST(CopyClips, BetweenTwoPicturesHoldsThePictureShown) {
    const ScratchDir dir;
    const std::string output = dir.path("clip.mkv");
    ASSERT_EQ(runCopy(fixture("copytime_slow.wmv"), output, 250, 750), "completed");
    EXPECT_EQ(videoPackets(output), "msmpeg4v3,1\n");
}

// The output declares the source's pre-roll too: a copied Opus clip takes it before its start,
// so that all of the clip's 2 s are played.
TEST(CopyClips, OpusClipPlaysAllOfIt) {
    const ScratchDir dir;
    const std::string output = dir.path("clip.mkv");
    ASSERT_EQ(runCopy(fixture("copytime_opus.webm"), output, 1000, 3000), "completed");
    const double seconds =
        std::atof(shellOutput("ffmpeg -nostdin -v error -i " + quoted(output) +
                              " -f s16le -ac 1 - | wc -c").c_str()) / 2 / 48000;
    EXPECT_GE(seconds, 2.0);
    EXPECT_LT(seconds, 2.05);
}

// Pictures half a frame off the frame grid keep their times in the decoder on every FFmpeg
// version: a clip from 0.25 s to 0.75 s holds the 12 pictures shown in it (0.82 ... 1.26 s).
TEST(TranscodedClips, HoldThePicturesShownInThem) {
    const ScratchDir dir;
    TranscodeJob job(fixture("copytime_halfframe.mpg"), dir.path("clip.mkv"));
    job.video.frameRate = 25.0f;
    job.config.audio = 0;
    job.config.clip = 1;
    job.config.start = 250;
    job.config.end = 750;
    int userData = 0;
    const int handle = createLoggedTranscoder(userData);
    ASSERT_EQ(job.start(handle), 0);
    ASSERT_TRUE(JobReports::get().waitForTranscoderEnd(userData, kBound));
    Transcoder_destroy(handle);
    ASSERT_EQ(transcoderOutcome(JobReports::get().events(userData)), "completed");
    const std::string output = job.output;
    EXPECT_EQ(shellOutput("ffprobe -v error -count_frames -select_streams v -show_entries"
                          " stream=nb_read_frames -of csv=p=0 " + quoted(output) + " | sed 's/,$//'"),
              "12\n");
}

// ---- joins of a merge ----------------------------------------------------------------------

class MergeJoins : public ::testing::TestWithParam<const char*> {};

// The second source's first pictures are decoded before the first source's last ones are
// shown: the whole source is placed after the first, instead of its first dts being pressed
// against the last one (which gave two pictures the same pts).
TEST_P(MergeJoins, EveryPictureHasItsOwnTime) {
    const ScratchDir dir;
    const std::string source = fixture("copytime_r8.mp4");
    const std::string output = dir.path(std::string("merged.") + GetParam());
    ASSERT_EQ(runMerge({source, source, source}, output), "completed");
    EXPECT_EQ(picturesInOrder(output, 0.125), "ok\n");
    EXPECT_EQ(decodeErrors(output), "");
}

INSTANTIATE_TEST_SUITE_P(Containers, MergeJoins, ::testing::Values("mkv", "mp4", "ts"));

// ---- sources that package the same codecs differently ---------------------------------------

struct MixedMerge {
    const char* first;
    const char* second;
    const char* output;
};

class MixedPackaging : public ::testing::TestWithParam<MixedMerge> {};

// MPEG-TS holds ADTS AAC and H.264 with start codes, MP4 and Matroska raw AAC and
// length-prefixed H.264: each source is brought to the first one's form, in any order.
TEST_P(MixedPackaging, MergeDecodesClean) {
    const MixedMerge& merge = GetParam();
    const ScratchDir dir;
    const std::string output = dir.path(std::string("merged.") + merge.output);
    ASSERT_EQ(runMerge({fixture(merge.first), fixture(merge.second)}, output), "completed");
    EXPECT_EQ(packetCounts(output), "h264,100 aac,176 ") << merge.first << " + " << merge.second;
    EXPECT_EQ(decodeErrors(output), "");
}

INSTANTIATE_TEST_SUITE_P(
    Orders, MixedPackaging,
    ::testing::Values(MixedMerge{"copytime.ts", "copytime.mp4", "mp4"},
                      MixedMerge{"copytime.ts", "copytime.mkv", "mkv"},
                      MixedMerge{"copytime.ts", "copytime.mp4", "ts"},
                      MixedMerge{"copytime.mp4", "copytime.ts", "mp4"},
                      MixedMerge{"copytime.mkv", "copytime.ts", "mkv"},
                      MixedMerge{"copytime.mp4", "copytime.ts", "ts"}));

// ---- sources read once -----------------------------------------------------------------------

// A named pipe that a thread fills with a file's bytes once, as a shell's process substitution
// would; a second opening would wait for a writer for ever.
class FilledPipe {
public:
    FilledPipe(const ScratchDir& dir, const std::string& file) : path_(dir.path("piped")) {
        ::signal(SIGPIPE, SIG_IGN);
        if (::mkfifo(path_.c_str(), 0600) != 0) return;
        std::ifstream in(file, std::ios::binary);
        bytes_.assign(std::istreambuf_iterator<char>(in), {});
        writer_ = std::thread([this] {
            const int fd = ::open(path_.c_str(), O_WRONLY);
            if (fd < 0) return;
            size_t done = 0;
            while (done < bytes_.size()) {
                const ssize_t n = ::write(fd, bytes_.data() + done, bytes_.size() - done);
                if (n <= 0) break;
                done += static_cast<size_t>(n);
            }
            ::close(fd);
        });
    }
    ~FilledPipe() {
        // A job that never opened the pipe leaves the writer waiting: open it to let it go.
        if (writer_.joinable()) {
            const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK);
            writer_.join();
            if (fd >= 0) ::close(fd);
        }
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::string bytes_;
    std::thread writer_;
};

double durationOf(const std::string& path) {
    return std::atof(shellOutput("ffprobe -v error -show_entries format=duration -of csv=p=0 " +
                                 quoted(path)).c_str());
}

// The first source of a merge is a named pipe: it is opened once, and the merge ends.
TEST(SourcesReadOnce, FlacMergeOfAPipeEnds) {
    const ScratchDir dir;
    const FilledPipe pipe(dir, fixture("copytime.mkv"));
    const std::string output = dir.path("merged.flac");
    int userData = 0;
    const int handle = createLoggedMerger(userData);
    ASSERT_EQ(startMerge(handle, {pipe.path(), fixture("copytime.mp4")}, output), 0);
    ASSERT_TRUE(JobReports::get().waitFor(userData, "s0", kBound)) << "the merge does not end";
    Merger_destroy(handle);
    EXPECT_EQ(mergerOutcome(JobReports::get().events(userData), true), "completed");
    EXPECT_NEAR(durationOf(output), 4.0, 0.1);
}

TEST(SourcesReadOnce, CopyMergeOfAPipeEnds) {
    const ScratchDir dir;
    const FilledPipe pipe(dir, fixture("copytime.ts"));
    const std::string output = dir.path("merged.mkv");
    ASSERT_EQ(runMerge({pipe.path(), fixture("copytime.mp4")}, output), "completed");
    EXPECT_EQ(packetCounts(output), "h264,100 aac,176 ");
    EXPECT_EQ(decodeErrors(output), "");
}

}  // namespace
