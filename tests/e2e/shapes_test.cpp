// Sources of awkward shapes through the C interface, as a host drives them: odd picture sizes,
// anamorphic pixels, sound at bit rates the output codec does not take, cover art, video in a
// file with an audio name, length-prefixed H.264 copied into AVI, and copy merges of sources
// that do not match. Each job must end as documented, and what it writes is checked with
// FFmpeg's own tools against what the ffmpeg command line makes of the same source.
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

constexpr std::chrono::seconds kBound{60};

// Runs the job to its end; its outcome as transcoderOutcome names it.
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

// Runs a merge of `sources` to its end; its outcome as mergerOutcome names it.
std::string merge(const std::vector<std::string>& sources, const std::string& output) {
    int userData = 0;
    const int handle = createLoggedMerger(userData);
    if (startMerge(handle, sources, output) != 0) {
        Merger_destroy(handle);
        return "refused";
    }
    JobReports::get().waitFor(userData, "s0", kBound);
    Merger_destroy(handle);
    return mergerOutcome(JobReports::get().events(userData), false);
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// One ffprobe entry of every stream (or of the first video stream), comma-separated.
std::string probe(const std::string& path, const std::string& entries, bool videoOnly = false) {
    std::string out = shellOutput("ffprobe -v error " +
                                  std::string(videoOnly ? "-select_streams v:0 " : "") +
                                  "-show_entries stream=" + entries + " -of csv=p=0 " +
                                  host::quoted(path));
    for (char& c : out) {
        if (c == '\n') c = ' ';
    }
    return trimmed(out);
}

// Average PSNR (dB) of the first video streams of two files, picture by picture.
double psnr(const std::string& a, const std::string& b) {
    const std::string out = shellOutput("ffmpeg -nostdin -i " + host::quoted(a) + " -i " + host::quoted(b) +
                                        " -lavfi '[0:v][1:v]psnr' -f null - 2>&1");
    const size_t at = out.find("average:");
    if (at == std::string::npos) return 0.0;
    return std::atof(out.c_str() + at + 8);
}

// ffmpeg's picture of `source` through `filters`, in the jobs' 4:2:0, losslessly coded.
std::string reference(const ScratchDir& dir, const std::string& source, const std::string& filters,
                      const std::string& name) {
    const std::string path = dir.path(name + ".nut");
    shellOutput("ffmpeg -nostdin -v error -y -i " + host::quoted(source) + " -an -vf '" + filters +
                ",format=yuv420p' -c:v ffv1 " + host::quoted(path));
    return path;
}

// A hash per decoded picture of the first video stream: the same list means the same pictures.
std::string pictureHashes(const std::string& path) {
    return shellOutput("ffmpeg -nostdin -v error -i " + host::quoted(path) +
                       " -map 0:v:0 -f framemd5 - | grep -v '^#' | cut -d, -f6");
}

TranscodeJob videoJob(const std::string& input, const std::string& output, int format, int width,
                      int height) {
    TranscodeJob job(input, output);
    // Pictures alone: their times then start at 0, as those of ffmpeg's picture do.
    job.config.audio = 0;
    // Enough bits that coding loss stays far below what a wrong fit costs.
    job.video = VideoConfig{format, width, height, 8000000, 25.0f};
    return job;
}

// --- odd picture sizes

struct OddSize {
    const char* name;
    const char* output;
    int format;
    int width, height;
    const char* expected;  // as ffprobe gives width,height
};

class OddSizes : public ::testing::TestWithParam<OddSize> {};

TEST_P(OddSizes, EncodersWithHalvedChromaGetEvenSizesAndTheFitStaysRight) {
    const OddSize& c = GetParam();
    ScratchDir dir;
    CaptureFd quiet;
    TranscodeJob job = videoJob(fixture("odd_405.mp4"), dir.path(c.output), c.format, c.width,
                                c.height);
    ASSERT_EQ(run(job), "completed");
    EXPECT_EQ(probe(job.output, "width,height", true), c.expected);
    EXPECT_EQ(decodeErrors(job.output), "");
    // The picture matches ffmpeg's of the source at the size the encoder took.
    const std::string size = c.expected;
    const std::string w = size.substr(0, size.find(','));
    const std::string h = size.substr(size.find(',') + 1);
    const std::string fitted = reference(dir, job.input, "scale=" + w + ":" + h, "ref");
    EXPECT_GT(psnr(job.output, fitted), 30.0);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, OddSizes,
    ::testing::Values(
        OddSize{"own_size_h264", "own.mp4", TESSARA_FORMAT_H264, 720, 405, "720,404"},
        OddSize{"odd_width_mpeg4", "odd.avi", TESSARA_FORMAT_MPEG4, 361, 203, "360,202"},
        OddSize{"sixteen_by_nine", "wide.mp4", TESSARA_FORMAT_H264, 1280, 720, "1280,720"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- anamorphic pictures

struct Anamorphic {
    const char* name;
    int width, height;
    const char* shown;  // ffmpeg's filters for the display-aspect picture in that frame
};

class AnamorphicPictures : public ::testing::TestWithParam<Anamorphic> {};

TEST_P(AnamorphicPictures, KeepTheirShapeWithSquarePixels) {
    const Anamorphic& c = GetParam();
    ScratchDir dir;
    CaptureFd quiet;
    TranscodeJob job =
        videoJob(fixture("anamorphic.mp4"), dir.path("out.mp4"), TESSARA_FORMAT_H264, c.width,
                 c.height);
    ASSERT_EQ(run(job), "completed");
    EXPECT_EQ(probe(job.output, "width,height", true),
              std::to_string(c.width) + "," + std::to_string(c.height));
    const std::string sar = probe(job.output, "sample_aspect_ratio", true);
    EXPECT_TRUE(sar == "1:1" || sar == "N/A" || sar == "0:1") << sar;
    const std::string shown = reference(dir, job.input, c.shown, "shown");
    EXPECT_GT(psnr(job.output, shown), 30.0);
    // A picture fitted by its stored 5:4 shape is far from it.
    const std::string squeezed = reference(dir, job.input, "scale=900:720,pad=1280:720:190:0", "sq");
    if (c.width == 1280) {
        EXPECT_LT(psnr(job.output, squeezed), 25.0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Targets, AnamorphicPictures,
    ::testing::Values(
        Anamorphic{"sixteen_by_nine", 1280, 720, "scale=1280:720,setsar=1"},
        Anamorphic{"own_storage_size", 720, 576, "scale=720:405,pad=720:576:0:85,setsar=1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AnamorphicPictures, SnapshotStillFillsTheSizeAskedFor) {
    ScratchDir dir;
    CaptureFd quiet;
    const std::string output = dir.path("still.jpg");
    const std::string input = fixture("anamorphic.mp4");
    SnapshotRequest request{};
    request.inputPath = input.c_str();
    request.outputPath = output.c_str();
    request.time = 200;
    request.width = 320;
    request.height = 320;
    ASSERT_EQ(Snapshot_accurate(&request), 0);
    EXPECT_EQ(probe(output, "width,height", true), "320,320");
}

// --- audio bit rates

struct AudioRate {
    const char* name;
    const char* source;
    int channels, sampleRate, bitRate;
    int writtenRate;  // the sample rate of the output
};

class AudioBitRates : public ::testing::TestWithParam<AudioRate> {};

TEST_P(AudioBitRates, WebmVorbisTakesRatesItsEncoderOpensWith) {
    const AudioRate& c = GetParam();
    ScratchDir dir;
    CaptureFd quiet;
    TranscodeJob job(fixture(c.source), dir.path("out.webm"));
    job.config.video = 0;
    job.audio = AudioConfig{TESSARA_FORMAT_VORBIS, c.channels, c.sampleRate, c.bitRate};
    ASSERT_EQ(run(job), "completed");
    EXPECT_EQ(probe(job.output, "codec_name,sample_rate,channels"),
              "vorbis," + std::to_string(c.writtenRate) + "," + std::to_string(c.channels));
    EXPECT_EQ(decodeErrors(job.output), "");
}

INSTANTIATE_TEST_SUITE_P(
    Sources, AudioBitRates,
    ::testing::Values(AudioRate{"mono_flac_315k", "tone.flac", 1, 48000, 315000, 48000},
                      AudioRate{"mulaw_8k_64k", "mulaw_8k.wav", 1, 8000, 64000, 8000},
                      AudioRate{"cd_wav_1411k", "cd_44k.wav", 2, 44100, 1411200, 44100},
                      AudioRate{"too_low_for_stereo", "cd_44k.wav", 2, 44100, 8000, 44100},
                      AudioRate{"hires_96k", "hires_96k.flac", 2, 96000, 1536000, 48000}),
    [](const auto& info) { return std::string(info.param.name); });

// --- cover art and video in audio-named files

struct NamedLikeAudio {
    const char* name;
    const char* source;
    const char* output;
    int mode;
    bool clip;
    const char* streams;  // codec names of the output, as ffprobe lists them
};

class AudioNamedFiles : public ::testing::TestWithParam<NamedLikeAudio> {};

TEST_P(AudioNamedFiles, KeepRealVideoAndLeaveOutCoverArt) {
    const NamedLikeAudio& c = GetParam();
    ScratchDir dir;
    CaptureFd quiet;
    TranscodeJob job(fixture(c.source), dir.path(c.output), c.mode);
    job.video = VideoConfig{TESSARA_FORMAT_H264, 320, 240, 500000, 25.0f};
    job.audio = AudioConfig{TESSARA_FORMAT_AAC, 2, 44100, 128000};
    if (c.clip) {
        job.config.clip = 1;
        job.config.start = 500;
        job.config.end = 1500;
    }
    ASSERT_EQ(run(job), "completed");
    EXPECT_EQ(probe(job.output, "codec_name"), c.streams);
    EXPECT_EQ(decodeErrors(job.output), "");
    if (c.clip) {
        const double seconds = std::atof(
            shellOutput("ffprobe -v error -show_entries format=duration -of csv=p=0 " +
                        host::quoted(job.output)).c_str());
        EXPECT_NEAR(seconds, 1.0, 0.15);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, AudioNamedFiles,
    ::testing::Values(
        NamedLikeAudio{"theora_transcoded", "theora.ogg", "out.mp4", TESSARA_MODE_TRANSCODE,
                       false, "h264 aac"},
        NamedLikeAudio{"theora_copied", "theora.ogg", "out.mkv", TESSARA_MODE_FAST_COPY, false,
                       "theora vorbis"},
        NamedLikeAudio{"cover_transcoded", "cover.mp3", "out.mp4", TESSARA_MODE_TRANSCODE, false,
                       "aac"},
        NamedLikeAudio{"cover_copied", "cover.mp3", "out.mp3", TESSARA_MODE_FAST_COPY, false,
                       "mp3"},
        NamedLikeAudio{"cover_copy_clip", "cover.mp3", "out.mp3", TESSARA_MODE_FAST_COPY, true,
                       "mp3"},
        NamedLikeAudio{"cover_copy_clip_to_mka", "cover.mp3", "out.mka", TESSARA_MODE_FAST_COPY,
                       true, "mp3"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AudioNamedFiles, SnapshotOfTheoraSeeksToItsTime) {
    ScratchDir dir;
    CaptureFd quiet;
    const std::string input = fixture("theora.ogg");
    const auto grab = [&](int timeMs, const std::string& output) {
        SnapshotRequest request{};
        request.inputPath = input.c_str();
        request.outputPath = output.c_str();
        request.time = timeMs;
        request.width = 160;
        request.height = 120;
        return Snapshot_accurate(&request);
    };
    ASSERT_EQ(grab(0, dir.path("first.jpg")), 0);
    ASSERT_EQ(grab(800, dir.path("later.jpg")), 0);
    // testsrc2 moves: a picture from 0.8 s differs from the first one.
    EXPECT_LT(psnr(dir.path("first.jpg"), dir.path("later.jpg")), 30.0);
}

// --- copies into containers that keep the streams in another form

struct ContainerCopy {
    const char* name;
    const char* source;
    const char* output;
};

class ContainerCopies : public ::testing::TestWithParam<ContainerCopy> {};

TEST_P(ContainerCopies, CarryEveryPictureAsTheSourceHasIt) {
    const ContainerCopy& c = GetParam();
    ScratchDir dir;
    CaptureFd quiet;
    TranscodeJob job(fixture(c.source), dir.path(c.output), TESSARA_MODE_FAST_COPY);
    ASSERT_EQ(run(job), "completed");
    EXPECT_EQ(decodeErrors(job.output), "");
    const std::string pictures = pictureHashes(job.output);
    EXPECT_FALSE(pictures.empty());
    EXPECT_EQ(pictures, pictureHashes(job.input));
}

// AVI takes H.264 and HEVC with start codes only; MPEG-TS as well, and MP4 and Matroska take
// AAC without the ADTS headers it has in MPEG-TS.
INSTANTIATE_TEST_SUITE_P(Sources, ContainerCopies,
                         ::testing::Values(ContainerCopy{"h264_mp4_to_avi", "av.mp4", "out.avi"},
                                           ContainerCopy{"hevc_mp4_to_avi", "hevc.mp4", "out.avi"},
                                           ContainerCopy{"h264_mp4_to_ts", "av.mp4", "out.ts"},
                                           ContainerCopy{"ts_to_mp4", "av.ts", "out.mp4"},
                                           ContainerCopy{"ts_to_mkv", "av.ts", "out.mkv"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ContainerCopies, HevcEncodedIntoAviIsTaggedSoReadersKnowIt) {
    ScratchDir dir;
    CaptureFd quiet;
    TranscodeJob job = videoJob(fixture("av.mp4"), dir.path("out.avi"), TESSARA_FORMAT_HEVC, 320,
                                240);
    ASSERT_EQ(run(job), "completed");
    EXPECT_EQ(probe(job.output, "codec_name", true), "hevc");
    EXPECT_EQ(decodeErrors(job.output), "");
}

// A copy into AVI counts one chunk per picture: its header states the source's rate (a player
// would show twice the rate otherwise) and holds no empty chunks between the pictures.
TEST(ContainerCopies, AviCopyCountsOneChunkPerPicture) {
    ScratchDir dir;
    CaptureFd quiet;
    TranscodeJob job(fixture("av.mp4"), dir.path("out.avi"), TESSARA_MODE_FAST_COPY);
    ASSERT_EQ(run(job), "completed");
    EXPECT_EQ(probe(job.output, "avg_frame_rate,nb_frames", true), "30000/1001,90");
}

TEST(ContainerCopies, CopyMergeIntoAviCarriesBothSources) {
    ScratchDir dir;
    CaptureFd quiet;
    const std::string output = dir.path("merged.avi");
    ASSERT_EQ(merge({fixture("merge_a.mp4"), fixture("merge_b.mp4")}, output), "completed");
    EXPECT_EQ(decodeErrors(output), "");
    EXPECT_EQ(pictureHashes(output), pictureHashes(fixture("merge_a.mp4")) +
                                         pictureHashes(fixture("merge_b.mp4")));
}

// --- copy merges of sources that do not match

struct Mismatch {
    const char* name;
    const char* later;
};

class CopyMergeMismatches : public ::testing::TestWithParam<Mismatch> {};

TEST_P(CopyMergeMismatches, EndAtTheSourceThatDiffersWithAValidFile) {
    const Mismatch& c = GetParam();
    ScratchDir dir;
    CaptureFd quiet;
    const std::string first = fixture("merge_a.mp4");
    const std::string output = dir.path("merged.mp4");
    EXPECT_EQ(merge({first, fixture(c.later), fixture("merge_b.mp4")}, output), "source failed");
    ASSERT_TRUE(fileExists(output));
    EXPECT_EQ(decodeErrors(output), "");
    // Only the first source's pictures, with its own stream parameters.
    EXPECT_EQ(pictureHashes(output), pictureHashes(first));
    EXPECT_EQ(probe(output, "codec_name,width,height,sample_rate,channels"),
              probe(first, "codec_name,width,height,sample_rate,channels"));
}

INSTANTIATE_TEST_SUITE_P(Differences, CopyMergeMismatches,
                         ::testing::Values(Mismatch{"picture_size", "merge_wide.mp4"},
                                           Mismatch{"sample_rate", "merge_48k.mp4"},
                                           Mismatch{"channel_count", "merge_mono.mp4"},
                                           Mismatch{"video_codec", "merge_mpeg4.mp4"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CopyMergeMismatches, MatchingSourcesInOtherContainersStillJoin) {
    ScratchDir dir;
    CaptureFd quiet;
    const std::string output = dir.path("merged.mp4");
    EXPECT_EQ(merge({fixture("merge_a.mp4"), fixture("merge_b.mkv"), fixture("merge_audio.m4a")},
                    output),
              "completed");
    EXPECT_EQ(decodeErrors(output), "");
}

}  // namespace
