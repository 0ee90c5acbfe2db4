// AVTranscoder2: the configuration check, the start dump, and whole jobs over generated
// sources, with their report sequences and the samples that reach the output.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "media/decoder.h"
#include "media/file_input.h"
#include "merger/av_transcoder2.h"
#include "support/test_support.h"

namespace tessara {
namespace {

using test::CaptureFd;
using test::fixture;
using test::hasLine;
using test::ScratchDir;

// The reports of one job as text: "s1", "f0", "e0:errFileOpen_", "p2:100" (progress with its
// source index; only 100 is kept, the others depend on timing), "%100" (percent 100).
class Reports {
public:
    explicit Reports(AVTranscoder2& transcoder) : transcoder_(transcoder) {
        transcoder.setCallback(onState, onFinish, onError, onPercent, onProgress, this);
    }

    // Waits for the state 0 report number `count` (counted over the instance's life).
    bool waitForState0(int count = 1) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60),
                                 [this, count] { return states0_ >= count; });
    }
    int states0() {
        std::lock_guard lock(mutex_);
        return states0_;
    }
    std::vector<std::string> items() {
        std::lock_guard lock(mutex_);
        return items_;
    }
    std::vector<int> progressSources() {
        std::lock_guard lock(mutex_);
        return sources_;
    }
    // Called inside the state 1 report, on the job's own thread.
    bool stopWhenRunning = false;

private:
    static Reports& of(void* userData) { return *static_cast<Reports*>(userData); }
    void add(std::string item) {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(item));
        changed_.notify_all();
    }
    static void onState(int s, void* u) {
        Reports& r = of(u);
        if (s == 1 && r.stopWhenRunning) r.transcoder_.stop();
        {
            std::lock_guard lock(r.mutex_);
            if (s == 0) ++r.states0_;
        }
        r.add("s" + std::to_string(s));
    }
    static void onFinish(int c, void* u) { of(u).add("f" + std::to_string(c)); }
    static void onError(int no, const char* text, void* u) {
        of(u).add("e" + std::to_string(no) + ":" + text);
    }
    static void onPercent(float p, void* u) {
        if (p == 100.0f) of(u).add("%100");
    }
    static void onProgress(int source, float p, void* u) {
        Reports& r = of(u);
        {
            std::lock_guard lock(r.mutex_);
            r.sources_.push_back(source);
        }
        if (p == 100.0f) r.add("p" + std::to_string(source) + ":100");
    }

    AVTranscoder2& transcoder_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> items_;
    std::vector<int> sources_;
    int states0_ = 0;
};

using Items = std::vector<std::string>;

Transcoder2Config flacConfig(std::list<std::string> sources, const std::string& output) {
    Transcoder2Config c;
    c.sources = std::move(sources);
    c.outputPath = output;
    c.hasAudio = true;
    c.audio.codecId = AV_CODEC_ID_FLAC;
    c.audio.channels = 2;
    c.audio.sampleRate = 44100;
    c.audio.bitRate = 100000;
    return c;
}

// Decoded samples of the file's best audio stream.
int64_t decodedSamples(const std::string& path) {
    FileInput input(path, {});
    const int index = input.bestAudioStream();
    if (index < 0) return -1;
    Decoder decoder(input.stream(static_cast<unsigned>(index)), {}, {});
    int64_t total = 0;
    while (!input.isEndOfInput() && input.consecutiveReadErrors() < 8) {
        PacketPtr packet = input.read();
        if (!packet || packet->stream_index != index) continue;
        for (const FramePtr& frame : decoder.decode(std::move(packet))) total += frame->nb_samples;
    }
    for (const FramePtr& frame : decoder.flush()) total += frame->nb_samples;
    return total;
}

double durationSeconds(const std::string& path) {
    FileInput input(path, {});
    return input.isOpen() ? static_cast<double>(input.formatContext()->duration) / AV_TIME_BASE : -1;
}

// Runs a job to its end and returns its reports.
Items runJob(AVTranscoder2& transcoder, Reports& reports, Transcoder2Config config) {
    const int before = reports.states0();
    EXPECT_EQ(transcoder.start(std::move(config)), 0);
    EXPECT_TRUE(reports.waitForState0(before + 1));
    transcoder.stopAndWait();
    return reports.items();
}

// ---- configuration ---------------------------------------------------------------------------

struct RefusalCase {
    const char* name;
    void (*change)(Transcoder2Config&);
    int code;
    const char* line;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class Transcoder2Refusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Transcoder2Refusal, ReturnsTheCodeWithItsLineAndNoReport) {
    const RefusalCase& c = GetParam();
    ScratchDir dir;
    // A copy: a rule that failed to refuse would have the job replace its output.
    const std::string source = dir.path("source.wav");
    std::filesystem::copy_file(fixture("merge_tone.wav"), source);
    Transcoder2Config config = flacConfig({source}, dir.path("out.flac"));
    config.video.codecId = AV_CODEC_ID_H264;
    config.video.width = 320;
    config.video.height = 240;
    config.video.bitRate = 500000;
    config.video.frameRate = 25.0f;
    c.change(config);
    AVTranscoder2 transcoder;
    Reports reports(transcoder);
    CaptureFd err;
    EXPECT_EQ(transcoder.start(config), c.code);
    transcoder.stopAndWait();
    EXPECT_TRUE(hasLine(err.text(), std::string("<tessara>[AVTranscoder2]") + c.line));
    EXPECT_TRUE(reports.items().empty());
    EXPECT_FALSE(transcoder.isBusy());
}

INSTANTIATE_TEST_SUITE_P(
    Rules, Transcoder2Refusal,
    ::testing::Values(
        RefusalCase{"no_sources", [](Transcoder2Config& c) { c.sources.clear(); }, -1, "config_ err -1"},
        RefusalCase{"output_of_two_chars", [](Transcoder2Config& c) { c.outputPath = "ab"; }, -1,
                    "config_ err -1"},
        RefusalCase{"output_is_a_source",
                    [](Transcoder2Config& c) { c.outputPath = c.sources.front(); }, -1,
                    "config_ err -1"},
        // Three characters pass the length rule, so the mode decides.
        RefusalCase{"three_chars_mode_3",
                    [](Transcoder2Config& c) {
                        c.outputPath = "abc";
                        c.mode = 3;
                    },
                    -2, "config_ error -2"},
        RefusalCase{"negative_mode", [](Transcoder2Config& c) { c.mode = -1; }, -2, "config_ error -2"},
        RefusalCase{"stream_copy_mode", [](Transcoder2Config& c) { c.mode = 1; }, -2,
                    "stream copy (mode 1) is not supported."},
        RefusalCase{"no_stream", [](Transcoder2Config& c) { c.hasAudio = false; }, -3, "config_ error -3"},
        RefusalCase{"negative_trim",
                    [](Transcoder2Config& c) {
                        c.trim = true;
                        c.endMs = -1;
                    },
                    -4, "config_ error -4"},
        RefusalCase{"video_rate_zero",
                    [](Transcoder2Config& c) {
                        c.hasVideo = true;
                        c.video.frameRate = 0.0f;
                    },
                    -5, "video_config_ error -5"},
        RefusalCase{"video_codec_unknown",
                    [](Transcoder2Config& c) {
                        c.hasVideo = true;
                        c.video.codecId = AV_CODEC_ID_PRORES;
                    },
                    -6, "video_config_ codec_type error -6"},
        RefusalCase{"audio_without_channels", [](Transcoder2Config& c) { c.audio.channels = 0; }, -7,
                    "audio_config_ error -7"},
        RefusalCase{"audio_bit_rate_zero", [](Transcoder2Config& c) { c.audio.bitRate = 0; }, -7,
                    "audio_config_ error -7"},
        RefusalCase{"audio_codec_unknown",
                    [](Transcoder2Config& c) { c.audio.codecId = AV_CODEC_ID_OPUS; }, -8,
                    "audio_config_ error -8"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST(Transcoder2Start, UnknownVideoCodecIdIsWrittenBeforeItsLine) {
    Transcoder2Config config = flacConfig({fixture("merge_tone.wav")}, "/tmp/never.mp4");
    config.hasVideo = true;
    config.video = {AV_CODEC_ID_PRORES, 320, 240, 500000, 25.0f, 25, 1};
    AVTranscoder2 transcoder;
    CaptureFd err;
    EXPECT_EQ(transcoder.start(config), -6);
    const std::string text = err.text();
    const std::string id = std::to_string(static_cast<int>(AV_CODEC_ID_PRORES));
    EXPECT_NE(text.find(id + "\n<tessara>[AVTranscoder2]video_config_ codec_type error -6\n"),
              std::string::npos)
        << text;
}

TEST(Transcoder2Start, DumpsTheConfigurationFirst) {
    Transcoder2Config config;
    config.inputPath = "in.mp4";
    config.outputPath = "ab";  // refused after the dump
    config.hasAudio = true;
    config.trim = true;
    config.startMs = 5;
    config.endMs = int64_t{1} << 32 | 7;
    config.mode = 2;
    config.video = {AV_CODEC_ID_H264, 640, 360, 800000, 25.0f, 25, 1};
    config.audio = {AV_CODEC_ID_FLAC, 2, 44100, 128000};
    AVTranscoder2 transcoder;
    CaptureFd err;
    transcoder.start(config);
    const std::string text = err.text();
    EXPECT_NE(text.find("[SDK]########## AVTranscoder2::start ######### S\n"
                        "config:in.mp4 ab 0 1 1 5 0 7 1 0 0 0 0  2\n"
                        "vconfig:27 640 360 800000 25.000000\n"
                        "aconfig:86028 2 44100 128000\n"
                        "[SDK]########## AVTranscoder2::start ######### E\n"),
              std::string::npos)
        << text;
}

// ---- jobs ------------------------------------------------------------------------------------

TEST(Transcoder2Job, TwoSourcesCompleteAndKeepEverySample) {
    ScratchDir dir;
    const std::string output = dir.path("out.flac");
    AVTranscoder2 transcoder;
    Reports reports(transcoder);
    CaptureFd err;
    const Items items =
        runJob(transcoder, reports, flacConfig({fixture("merge_tone.mp3"), fixture("merge_tone.mp3")}, output));
    EXPECT_EQ(items, (Items{"s1", "%100", "p2:100", "f1", "s0"}));
    EXPECT_TRUE(hasLine(err.text(), "transcode merge end..."));
    const std::vector<int> sources = reports.progressSources();
    EXPECT_TRUE(std::is_sorted(sources.begin(), sources.end()));
    EXPECT_EQ(decodedSamples(output), 2 * decodedSamples(fixture("merge_tone.mp3")));
}

// A 48 kHz mono WAV (its frames carry no channel layout) and a 44.1 kHz stereo MP3, into 44.1
// kHz stereo: the resampler is rebuilt between them and drained at the end.
TEST(Transcoder2Job, MixedFormatsLoseNoSample) {
    ScratchDir dir;
    const std::string output = dir.path("out.flac");
    AVTranscoder2 transcoder;
    Reports reports(transcoder);
    const Items items = runJob(
        transcoder, reports,
        flacConfig({fixture("merge_tone.wav"), fixture("merge_tone.mp3"), fixture("merge_tone.wav")}, output));
    EXPECT_EQ(items.back(), "s0");
    const double expected = 2.0 * 96000 * 44100 / 48000 + 88200;
    EXPECT_NEAR(static_cast<double>(decodedSamples(output)), expected, 64.0);
}

// A later source without audio takes no packet into the old decoder; the others go on.
TEST(Transcoder2Job, SourceWithoutTheStreamIsSkipped) {
    ScratchDir dir;
    const std::string output = dir.path("out.flac");
    AVTranscoder2 transcoder;
    Reports reports(transcoder);
    const Items items = runJob(
        transcoder, reports,
        flacConfig({fixture("merge_tone.mp3"), fixture("raw.h264"), fixture("merge_tone.mp3")}, output));
    EXPECT_EQ(items, (Items{"s1", "%100", "p3:100", "f1", "s0"}));
    EXPECT_EQ(decodedSamples(output), 2 * 88200);
}

TEST(Transcoder2Job, FirstSourceWithoutAudioFailsWithoutFinishOrOutput) {
    ScratchDir dir;
    const std::string output = dir.path("out.flac");
    AVTranscoder2 transcoder;
    Reports reports(transcoder);
    const Items items = runJob(transcoder, reports, flacConfig({fixture("raw.h264")}, output));
    EXPECT_EQ(items, (Items{"e0:errFileOpen_", "s0"}));
    EXPECT_FALSE(std::filesystem::exists(output));
}

TEST(Transcoder2Job, LaterSourceThatCannotOpenFinishesWithWhatWasWritten) {
    ScratchDir dir;
    const std::string output = dir.path("out.flac");
    AVTranscoder2 transcoder;
    Reports reports(transcoder);
    EXPECT_EQ(transcoder.start(flacConfig({fixture("merge_tone.mp3"), "/no/such.mp3", fixture("merge_tone.mp3")},
                                          output)),
              0);
    ASSERT_TRUE(reports.waitForState0());
    transcoder.stopAndWait();
    EXPECT_EQ(reports.items(), (Items{"s1", "e0:errFileOpen_", "s0", "%100", "p1:100", "f1", "s0"}));
    EXPECT_EQ(decodedSamples(output), 88200);
}

class Transcoder2Stop : public ::testing::TestWithParam<int> {};

// A stop from inside the state report is seen at the first run step, during the first of two
// sources or during the only one: the job drains what it read and finishes a complete file.
TEST_P(Transcoder2Stop, EndsWithFinishZeroAndNoFinalProgress) {
    ScratchDir dir;
    const std::string output = dir.path("out.flac");
    std::list<std::string> sources(static_cast<size_t>(GetParam()), fixture("merge_tone.wav"));
    AVTranscoder2 transcoder;
    Reports reports(transcoder);
    reports.stopWhenRunning = true;
    const Items items = runJob(transcoder, reports, flacConfig(sources, output));
    EXPECT_EQ(items, (Items{"s1", "f0", "s0"}));
    // One packet was read before the stop.
    const int64_t samples = decodedSamples(output);
    EXPECT_GT(samples, 0);
    EXPECT_LT(samples, 48000);
    // The stream info written at the end states the length.
    EXPECT_GT(durationSeconds(output), 0.0);
}

INSTANTIATE_TEST_SUITE_P(Sources, Transcoder2Stop, ::testing::Values(2, 1));

TEST(Transcoder2Job, StopAndSecondStartWhileSetUpIsQueued) {
    ScratchDir dir;
    AVTranscoder2 transcoder;
    Reports reports(transcoder);
    ASSERT_EQ(transcoder.start(flacConfig({fixture("merge_tone.wav")}, dir.path("a.flac"))), 0);
    EXPECT_TRUE(transcoder.isBusy());
    EXPECT_EQ(transcoder.start(flacConfig({fixture("merge_tone.wav")}, dir.path("b.flac"))), 0);
    EXPECT_EQ(transcoder.stop(), 0);
    ASSERT_TRUE(reports.waitForState0());
    transcoder.stopAndWait();
    EXPECT_EQ(reports.items(), (Items{"s1", "f0", "s0"}));
    EXPECT_FALSE(std::filesystem::exists(dir.path("b.flac")));
}

TEST(Transcoder2Job, CanBeStartedAgainAfterItsEnd) {
    ScratchDir dir;
    AVTranscoder2 transcoder;
    Reports reports(transcoder);
    runJob(transcoder, reports, flacConfig({fixture("merge_tone.wav")}, dir.path("a.flac")));
    runJob(transcoder, reports, flacConfig({fixture("merge_tone.mp3")}, dir.path("b.flac")));
    EXPECT_EQ(reports.items(), (Items{"s1", "%100", "p1:100", "f1", "s0", "s1", "%100", "p1:100", "f1", "s0"}));
    EXPECT_EQ(decodedSamples(dir.path("a.flac")), 88200);  // resampled to 44.1 kHz
    EXPECT_EQ(decodedSamples(dir.path("b.flac")), 88200);
}

// Each source is cut at endMs on its own time line; only the first is sought to startMs.
TEST(Transcoder2Job, TrimCutsEverySourceAndSeeksTheFirst) {
    ScratchDir dir;
    const std::string output = dir.path("out.flac");
    Transcoder2Config config =
        flacConfig({fixture("merge_tone.wav"), fixture("merge_tone.wav")}, output);
    config.audio.sampleRate = 48000;
    config.audio.channels = 1;
    config.trim = true;
    config.startMs = 500;
    config.endMs = 1500;
    AVTranscoder2 transcoder;
    Reports reports(transcoder);
    const Items items = runJob(transcoder, reports, config);
    EXPECT_EQ(items.back(), "s0");
    // 1.0 s of the first and 1.5 s of the second, to a packet of the WAV demuxer.
    EXPECT_NEAR(static_cast<double>(decodedSamples(output)), 2.5 * 48000, 4096.0);
}

// The video path of two sources, with a hardware encoder allowed (none opens here). MPEG-2's
// encoder counts in its own frame rate: pictures timed in another time base would make the
// video last more than twice its sources.
TEST(Transcoder2Job, VideoAndAudioOfTwoSources) {
    struct Case {
        const char* output;
        AVCodecID video;
        AVCodecID audio;
    };
    const Case cases[] = {
        {"out.mp4", AV_CODEC_ID_H264, AV_CODEC_ID_AAC},
        {"out.mpg", AV_CODEC_ID_MPEG2VIDEO, AV_CODEC_ID_MP3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        ScratchDir dir;
        const std::string output = dir.path(c.output);
        Transcoder2Config config;
        config.sources = {fixture("merge_a.mp4"), fixture("merge_b.mp4")};
        config.outputPath = output;
        config.hasVideo = true;
        config.hasAudio = true;
        config.mode = 2;
        config.video = {c.video, 160, 120, 300000, 25.0f, 25, 1};
        config.audio = {c.audio, 2, 44100, 96000};
        AVTranscoder2 transcoder;
        Reports reports(transcoder);
        const Items items = runJob(transcoder, reports, config);
        EXPECT_EQ(items.back(), "s0");
        EXPECT_EQ(items.at(items.size() - 2), "f1");
        FileInput input(output, {});
        ASSERT_TRUE(input.isOpen());
        ASSERT_EQ(input.formatContext()->nb_streams, 2u);
        const AVCodecParameters* video = input.stream(0)->codecpar;
        EXPECT_EQ(video->codec_id, c.video);
        EXPECT_EQ(video->width, 160);
        EXPECT_EQ(input.stream(1)->codecpar->codec_id, c.audio);
        EXPECT_NEAR(durationSeconds(output), 4.0, 0.1);
    }
}

}  // namespace
}  // namespace tessara

namespace tessara {
namespace {

// The stream states what its pixels are: BT.709 after tone-mapping, the source's own BT.601
// otherwise, and limited range with the 8-bit 4:2:0 format the chain ends in, also for a
// full-range 4:2:2 source.
TEST(Transcoder2Job, VideoStatesTheColourOfWhatItWrites) {
    struct Case {
        const char* source;
        AVColorPrimaries primaries;
        AVColorTransferCharacteristic transfer;
        AVColorSpace matrix;
    };
    const Case cases[] = {
        {"pq_100.mp4", AVCOL_PRI_BT709, AVCOL_TRC_BT709, AVCOL_SPC_BT709},
        {"sd_601.mp4", AVCOL_PRI_SMPTE170M, AVCOL_TRC_SMPTE170M, AVCOL_SPC_SMPTE170M},
        {"mjpeg_full.avi", AVCOL_PRI_UNSPECIFIED, AVCOL_TRC_UNSPECIFIED, AVCOL_SPC_BT470BG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        ScratchDir dir;
        const std::string output = dir.path("out.mp4");
        Transcoder2Config config;
        config.sources = {fixture(c.source)};
        config.outputPath = output;
        config.hasVideo = true;
        config.video = {AV_CODEC_ID_H264, 320, 240, 2000000, 25.0f, 25, 1};
        AVTranscoder2 transcoder;
        Reports reports(transcoder);
        CaptureFd quiet;
        const Items items = runJob(transcoder, reports, config);
        EXPECT_EQ(items.back(), "s0");
        FileInput input(output, {});
        ASSERT_TRUE(input.isOpen());
        const AVCodecParameters* video = input.stream(0)->codecpar;
        EXPECT_EQ(video->format, AV_PIX_FMT_YUV420P);
        EXPECT_EQ(video->color_range, AVCOL_RANGE_MPEG);
        EXPECT_EQ(video->color_primaries, c.primaries);
        EXPECT_EQ(video->color_trc, c.transfer);
        EXPECT_EQ(video->color_space, c.matrix);
    }
}

}  // namespace
}  // namespace tessara
