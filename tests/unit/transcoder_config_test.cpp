/*
 * Checks how transcoding settings are judged and corrected, and what the encoder and decoder hooks
 * write into an FFmpeg codec context. The validation tests change a settings object that passes,
 * hand it to validate and compare the return code, the captured log and the settings that validate
 * may have rewritten. The rule tests feed extensions and video settings to the format and MXF
 * rules. The hook and policy tests allocate a context without opening it, run a hook on it and
 * read its fields or private options back, so nothing is encoded here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include "media/file_output.h"
#include "media/handles.h"
#include "media/utils.h"
#include "mediainfo/encoder_policy.h"
#include "support/test_support.h"
#include "transcoder/transcode_config.h"
#include "unit/transcoder_test_support.h"

namespace tessara::test {
namespace {

// A row of the table below. The change is applied to newly built settings that pass, and the
// message leaves out the common log prefix, which the loop puts in front.
struct ValidationCase {
    const char* name;
    std::function<void(TranscodeSettings&)> change;
    int expected;
    const char* message;  // the log line, or null for none
};

TranscodeSettings validSettings() {
    return basicSettings(fixture("av.mp4"), "/tmp/tessara-validation-out.mp4");
}

// Rows that expect 0 matter as much as the refusals: a start below 0 without a clip, or a width of
// 0 without video, must not be held against the settings.
TEST(TranscoderValidation, CodesAndMessagesInCheckOrder) {
    // NaN compares false with every number, so a test such as rate <= 0 lets it through, and
    // infinity passes as a large positive rate. Each needs a check beyond the sign.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<ValidationCase> cases = {
        {"valid", [](TranscodeSettings&) {}, 0, nullptr},
        {"short input", [](TranscodeSettings& s) { s.inputPath = "a.mp"; }, -1, "config_ err -1"},
        {"short output", [](TranscodeSettings& s) { s.outputPath = "b.mp"; }, -1, "config_ err -1"},
        {"same text", [](TranscodeSettings& s) { s.outputPath = s.inputPath; }, -1,
         "config_ err -1"},
        {"same file by another spelling",
         [](TranscodeSettings& s) {
             const std::string& in = s.inputPath;
             const auto slash = in.rfind('/');
             // /data/av.mp4 becomes /data/./av.mp4: the text differs but the file is the same, so
             // comparing strings is not enough to refuse it. The input path must hold a slash;
             // with npos, slash + 1 would wrap to 0.
             s.outputPath = in.substr(0, slash) + "/./" + in.substr(slash + 1);
         },
         -1, "config_ err -1"},
        {"mode 3", [](TranscodeSettings& s) { s.mode = 3; }, -2, "config_ error -2"},
        {"mode -1", [](TranscodeSettings& s) { s.mode = -1; }, -2, "config_ error -2"},
        {"nothing to produce",
         [](TranscodeSettings& s) { s.video = s.audio = false; }, -3, "config_ error -3"},
        {"clip end below 0",
         [](TranscodeSettings& s) {
             s.clip = true;
             s.end = -1;
         },
         -4, "config_ error -4"},
        {"clip that ends where it starts",
         [](TranscodeSettings& s) {
             s.clip = true;
             s.start = s.end = 500;
         },
         -4, "config_ error -4: the clip does not end after its start"},
        {"start below 0 without clip", [](TranscodeSettings& s) { s.start = -1; }, 0, nullptr},
        {"width 0", [](TranscodeSettings& s) { s.videoSettings.width = 0; }, -5,
         "video_config_ error -5"},
        {"bit rate 0", [](TranscodeSettings& s) { s.videoSettings.bitRate = 0; }, -5,
         "video_config_ error -5"},
        {"NaN frame rate", [nan](TranscodeSettings& s) { s.videoSettings.frameRate = nan; }, -5,
         "video_config_ error -5"},
        {"infinite frame rate", [inf](TranscodeSettings& s) { s.videoSettings.frameRate = inf; },
         -5, "video_config_ error -5"},
        {"frame rate fraction 0/1",
         [](TranscodeSettings& s) { s.videoSettings.frameRateNum = 0; }, -5,
         "video_config_ error -5"},
        {"video codec without code",
         [](TranscodeSettings& s) { s.videoSettings.codecId = AV_CODEC_ID_NONE; }, -6,
         "video_config_ codec_type error -6"},
        {"bad video ignored without video",
         [](TranscodeSettings& s) {
             s.video = false;
             s.videoSettings.width = 0;
         },
         0, nullptr},
        {"channels 0", [](TranscodeSettings& s) { s.audioSettings.channels = 0; }, -7,
         "audio_config_ error -7"},
        {"audio bit rate 0", [](TranscodeSettings& s) { s.audioSettings.bitRate = 0; }, -7,
         "audio_config_ error -7"},
        {"audio codec without code",
         [](TranscodeSettings& s) { s.audioSettings.codecId = AV_CODEC_ID_OPUS; }, -8,
         "audio_config_ error -8"},
        {"video checked before audio",
         [](TranscodeSettings& s) {
             // Width 0 alone gives -5 and 0 channels alone gives -7, so -5 here shows that the
             // video check answers first.
             s.videoSettings.width = 0;
             s.audioSettings.channels = 0;
         },
         -5, "video_config_ error -5"},
    };
    for (const ValidationCase& c : cases) {
        SCOPED_TRACE(c.name);
        TranscodeSettings settings = validSettings();
        c.change(settings);
        // A capture per row, opened after the change and just before validate, keeps one row's log
        // line from answering for another.
        CaptureFd capture;
        EXPECT_EQ(validate(settings), c.expected);
        const std::string text = capture.text();
        if (c.message != nullptr) {
            EXPECT_TRUE(hasLine(text, std::string("<tessara>[avtranscoder]") + c.message)) << text;
        } else {
            EXPECT_EQ(text.find("[avtranscoder]"), std::string::npos) << text;
        }
    }
}

TEST(TranscoderValidation, UnknownVideoCodecIsPrintedBeforeItsMessage) {
    TranscodeSettings settings = validSettings();
    settings.videoSettings.codecId = AV_CODEC_ID_PRORES;
    CaptureFd capture;
    EXPECT_EQ(validate(settings), -6);
    const std::string text = capture.text();
    // The line break makes the match end with the line, so a longer number that begins with the
    // same digits does not count.
    const auto number = text.find(std::to_string(AV_CODEC_ID_PRORES) + "\n");
    ASSERT_NE(number, std::string::npos) << text;
    EXPECT_LT(number, text.find("video_config_ codec_type error -6"));
}

// validate may return 0 and still rewrite the settings in place. For an .flv output the whole VP9
// block is replaced, not the codec alone: size and bit rate become 540x960 and 500000. AAC at
// 48000 Hz likewise becomes MP3 at 44100 Hz.
TEST(TranscoderValidation, ContainerDefaultsReplaceRefusedSettings) {
    TranscodeSettings settings = validSettings();
    settings.outputPath = "/tmp/out.flv";
    settings.videoSettings = {AV_CODEC_ID_VP9, 320, 240, 800000, 25.0f, 25, 1};
    settings.audioSettings = {AV_CODEC_ID_AAC, 2, 48000, 128000};
    ASSERT_EQ(validate(settings), 0);
    EXPECT_EQ(settings.videoSettings,
              (VideoSettings{AV_CODEC_ID_FLV1, 540, 960, 500000, 25.0f, 25, 1}));
    EXPECT_EQ(settings.audioSettings, (AudioSettings{AV_CODEC_ID_MP3, 2, 44100, 128000}));

    // Accepted settings stay as they are.
    TranscodeSettings accepted = validSettings();
    const TranscodeSettings before = accepted;
    ASSERT_EQ(validate(accepted), 0);
    EXPECT_EQ(accepted.videoSettings, before.videoSettings);
    EXPECT_EQ(accepted.audioSettings, before.audioSettings);
}

// The ratio goes from 1.67 to 1.39 and the code is still 0, so a caller has to read the size back
// from the settings.
TEST(TranscoderValidation, LargePicturesAreReducedWithoutKeepingTheAspect) {
    TranscodeSettings settings = validSettings();
    settings.videoSettings.width = 5000;
    settings.videoSettings.height = 3000;
    ASSERT_EQ(validate(settings), 0);
    EXPECT_EQ(settings.videoSettings.width, 3900);
    EXPECT_EQ(settings.videoSettings.height, 2800);
}

// The extension is passed without its dot. An empty result names no format: trp needs mpegts
// spelled out, while ts and mp4 do not.
TEST(TranscoderRules, OutputFormatFollowsTheExtension) {
    EXPECT_EQ(outputFormatFor("trp"), "mpegts");
    EXPECT_EQ(outputFormatFor("m4b"), "mov");
    EXPECT_EQ(outputFormatFor("m4r"), "mov");
    EXPECT_EQ(outputFormatFor("ts"), "");
    EXPECT_EQ(outputFormatFor("mp4"), "");
    EXPECT_EQ(outputFormatFor(""), "");
}

struct MxfCase {
    const char* name;
    std::string extension;
    VideoSettings in;
    VideoSettings expected;
    AVRational timeBase;
};

// Size and bit rate together pick a DNxHD profile. 1920x1080 at 185000000 matches one whose own
// rate of 25 replaces the configured 30. 1280x720 at 1000 bit/s matches none, so the first of that
// size gives 90000000 and 24000/1001. 320x240 has no profile and falls back to H.264 at 24. The
// time base becomes the inverse of the resulting rate.
TEST(TranscoderRules, MxfVideoRule) {
    const std::vector<MxfCase> cases = {
        {"profile with its own rate", "mxf",
         {AV_CODEC_ID_H264, 1920, 1080, 185000000, 30.0f, 30, 1},
         {AV_CODEC_ID_DNXHD, 1920, 1080, 185000000, 25.0f, 25, 1},
         {1, 25}},
        {"size matches, bit rate does not: first of that size", "mxf",
         {AV_CODEC_ID_H264, 1280, 720, 1000, 25.0f, 25, 1},
         {AV_CODEC_ID_DNXHD, 1280, 720, 90000000, 23.976025f, 24000, 1001},
         {1001, 24000}},
        {"profile without rate keeps the configured one", "mxf",
         {AV_CODEC_ID_H264, 960, 720, 60000000, 30.0f, 30, 1},
         {AV_CODEC_ID_DNXHD, 960, 720, 60000000, 30.0f, 30, 1},
         {1, 30}},
        {"no profile of that size", "mxf",
         {AV_CODEC_ID_MPEG4, 320, 240, 800000, 30.0f, 30, 1},
         {AV_CODEC_ID_H264, 320, 240, 800000, 24.0f, 24, 1},
         {1, 24}},
        {"other containers keep the settings", "mp4",
         {AV_CODEC_ID_H264, 1920, 1080, 185000000, 30.0f, 30, 1},
         {AV_CODEC_ID_H264, 1920, 1080, 185000000, 30.0f, 30, 1},
         {7, 7}},
        {"MPEG-2 time base follows its rate", "mpg",
         {AV_CODEC_ID_MPEG2VIDEO, 720, 576, 800000, 25.0f, 25, 1},
         {AV_CODEC_ID_MPEG2VIDEO, 720, 576, 800000, 25.0f, 25, 1},
         {1, 25}},
    };
    for (const MxfCase& c : cases) {
        SCOPED_TRACE(c.name);
        VideoSettings video = c.in;
        // 7/7 is a marker that no row's rule produces: finding it afterwards, as the mp4 row
        // expects, shows that the time base was left alone.
        AVRational timeBase{7, 7};
        CaptureFd capture;
        applyMxfVideoRule(video, timeBase, c.extension);
        EXPECT_TRUE(hasLine(capture.text(), "suffix:" + c.extension));
        EXPECT_EQ(video.codecId, c.expected.codecId);
        EXPECT_EQ(video.bitRate, c.expected.bitRate);
        EXPECT_EQ(video.frameRateNum, c.expected.frameRateNum);
        EXPECT_EQ(video.frameRateDen, c.expected.frameRateDen);
        EXPECT_FLOAT_EQ(video.frameRate, c.expected.frameRate);
        EXPECT_EQ(timeBase.num, c.timeBase.num);
        EXPECT_EQ(timeBase.den, c.timeBase.den);
    }
}

// Reads an option of the encoder itself, as text. av_opt_get hands over a string allocated by
// FFmpeg, which is copied and then released with av_free. The context must have private data, so
// it has to be allocated for an encoder. An unknown name gives "?", which matches no expected
// value.
std::string privateOption(AVCodecContext* context, const char* name) {
    uint8_t* value = nullptr;
    if (av_opt_get(context->priv_data, name, 0, &value) < 0) return "?";
    std::string text(reinterpret_cast<char*>(value));
    av_free(value);
    return text;
}

// The context carries the encoder's defaults but is not opened, so a hook can still change its
// fields and options.
CodecContextPtr encoderContext(const char* name) {
    return ownCodecContext(avcodec_alloc_context3(avcodec_find_encoder_by_name(name)));
}

TEST(TranscoderHooks, VideoEncoderHookOnH264) {
    VideoEncoderSetup setup;
    setup.video = {AV_CODEC_ID_H264, 320, 240, 100000, 25.0f, 25, 1};
    setup.timeBase = {1, 25};
    setup.extension = "mp4";
    // Rate control 1 opens a window of 400000 bit/s on both sides of the bit rate: 100000 gives a
    // maximum of 500000, and a minimum of -300000 that is held at 0.
    setup.rateControl = 1;
    setup.profile = 3;
    CodecContextPtr context = encoderContext("libx264");
    ASSERT_TRUE(context);
    ASSERT_TRUE(videoEncoderHook(setup)(context.get()));
    EXPECT_EQ(context->time_base.num, 1);
    EXPECT_EQ(context->time_base.den, 25);
    EXPECT_EQ(privateOption(context.get(), "profile"), "high");
    EXPECT_EQ(privateOption(context.get(), "preset"), "veryfast");
    EXPECT_EQ(context->max_b_frames, 0);
    EXPECT_EQ(context->strict_std_compliance, -2);
    // MP4 keeps the stream headers apart from the packets, so the encoder has to place them in the
    // context's extradata.
    EXPECT_NE(context->flags & AV_CODEC_FLAG_GLOBAL_HEADER, 0);
    EXPECT_EQ(context->thread_count, codecThreadCount());
    EXPECT_EQ(context->rc_min_rate, 0);  // 100000 - 400000 stays at 0
    EXPECT_EQ(context->rc_max_rate, 500000);
    EXPECT_EQ(context->bit_rate, 100000);

    // No global header for MXF, and the rate window is computed without overflow.
    setup.extension = "mxf";
    // 2147483647 + 400000 does not fit a 32-bit int, so the sum has to be made in 64 bits; the
    // expected values below widen first as well.
    setup.video.bitRate = std::numeric_limits<int>::max();
    CodecContextPtr mxf = encoderContext("libx264");
    ASSERT_TRUE(videoEncoderHook(setup)(mxf.get()));
    EXPECT_EQ(mxf->flags & AV_CODEC_FLAG_GLOBAL_HEADER, 0);
    EXPECT_EQ(mxf->rc_max_rate, int64_t{std::numeric_limits<int>::max()} + 400000);
    EXPECT_EQ(mxf->rc_min_rate, int64_t{std::numeric_limits<int>::max()} - 400000);

    // Constant rate: every limit is the bit rate.
    setup.rateControl = 2;
    setup.video.bitRate = 700000;
    CodecContextPtr constant = encoderContext("libx264");
    ASSERT_TRUE(videoEncoderHook(setup)(constant.get()));
    EXPECT_EQ(constant->rc_min_rate, 700000);
    EXPECT_EQ(constant->rc_max_rate, 700000);
    EXPECT_EQ(constant->rc_buffer_size, 700000);
    EXPECT_EQ(constant->bit_rate_tolerance, 700000);
}

// The setup keeps its default rate control and profile. 2560x1600 gets the preset slow where
// 320x240 gets veryfast in the test above.
TEST(TranscoderHooks, LargePicturesUseTheSlowPresetWithoutLookaheadInMode0) {
    VideoEncoderSetup setup;
    setup.video = {AV_CODEC_ID_H264, 2560, 1600, 8000000, 25.0f, 25, 1};
    CodecContextPtr context = encoderContext("libx264");
    ASSERT_TRUE(videoEncoderHook(setup)(context.get()));
    EXPECT_EQ(privateOption(context.get(), "preset"), "slow");
    EXPECT_EQ(privateOption(context.get(), "rc-lookahead"), "0");
    EXPECT_EQ(privateOption(context.get(), "profile"), "main");
}

// Rate control 2 would set the maximum to the bit rate, as it does for H.264; for MJPEG the field
// keeps FFmpeg's default of 0.
TEST(TranscoderHooks, HooksLeaveMjpegSingleThreadedAndSkipItsRateControl) {
    VideoEncoderSetup setup;
    setup.video = {AV_CODEC_ID_MJPEG, 320, 240, 800000, 25.0f, 25, 1};
    setup.rateControl = 2;
    CodecContextPtr context = encoderContext("mjpeg");
    ASSERT_TRUE(videoEncoderHook(setup)(context.get()));
    EXPECT_EQ(context->thread_count, 1);
    EXPECT_EQ(context->rc_max_rate, 0);
}

TEST(TranscoderHooks, ContextWithoutCodecTakesTheHookWithoutPrivateOptions) {
    // The hardware probe prepares its context before any codec is chosen.
    VideoEncoderSetup setup;
    setup.video = {AV_CODEC_ID_H264, 320, 240, 800000, 25.0f, 25, 1};
    // Allocated with no codec, the context has no private data to hold a preset or profile. The
    // hook must still succeed and fill the general fields.
    CodecContextPtr context = ownCodecContext(avcodec_alloc_context3(nullptr));
    ASSERT_TRUE(videoEncoderHook(setup)(context.get()));
    EXPECT_EQ(context->bit_rate, 800000);
}

// The encoder policy rows of the transcoder and the merger's transcoder, side by side: where
// they differ, the same request must give each job its own settings.
CodecContextPtr hooked(const VideoEncoderPolicy& policy, const char* encoder,
                       VideoEncoderRequest request) {
    CodecContextPtr context = encoderContext(encoder);
    // ASSERT_TRUE needs a function returning void, so this only records the failure. The if below
    // keeps a null from being used, and the callers assert on the result.
    EXPECT_TRUE(context);
    if (context) {
        EXPECT_TRUE(videoEncoderHook(policy, std::move(request))(context.get()));
    }
    return context;
}

TEST(EncoderPolicy, RowsGiveEachJobItsOwnVideoSettings) {
    // Holds what one policy must yield. The policy is a reference, so it must outlive the table,
    // as the named constants do.
    struct Row {
        const char* name;
        const VideoEncoderPolicy& policy;
        const char* largeH264Preset;
        int64_t smallMpeg4BitRate;  // a configured 1000 bit/s at 320x240
        int mjpegThreads;
        AVRational mp4TimeBase;
        bool bitRateOption;
    };
    // A configured 1000 bit/s for MPEG-4 stays 1000 in the transcoder, while the merger raises it
    // to 320 * 240 * 500 = 38400000. At 25 frames per second in MP4 the transcoder counts in 1/25
    // and the merger in 1/60.
    const Row rows[] = {
        {"transcoder", kTranscoderVideoPolicy, "slow", 1000, 1, {1, 25}, false},
        {"merger", kMergerVideoPolicy, "veryfast", 320 * 240 * 500, codecThreadCount(), {1, 60},
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        VideoEncoderRequest large;
        large.video = {AV_CODEC_ID_H264, 2560, 1600, 8000000, 25.0f, 25, 1};
        CodecContextPtr h264 = hooked(row.policy, "libx264", large);
        ASSERT_TRUE(h264);
        EXPECT_EQ(privateOption(h264.get(), "preset"), row.largeH264Preset);
        EXPECT_EQ(privateOption(h264.get(), "profile"), "main");

        VideoEncoderRequest small;
        small.video = {AV_CODEC_ID_MPEG4, 320, 240, 1000, 25.0f, 25, 1};
        CodecContextPtr mpeg4 = hooked(row.policy, "mpeg4", small);
        ASSERT_TRUE(mpeg4);
        EXPECT_EQ(mpeg4->bit_rate, row.smallMpeg4BitRate);

        VideoEncoderRequest mjpeg;
        mjpeg.video = {AV_CODEC_ID_MJPEG, 320, 240, 800000, 25.0f, 25, 1};
        CodecContextPtr jpeg = hooked(row.policy, "mjpeg", mjpeg);
        ASSERT_TRUE(jpeg);
        EXPECT_EQ(jpeg->thread_count, row.mjpegThreads);

        const AVRational mp4 = videoEncoderTimeBase(row.policy, small.video, "mp4");
        EXPECT_EQ(av_cmp_q(mp4, row.mp4TimeBase), 0);
        EXPECT_EQ(videoEncoderOptions(row.policy, 300000).count("b"), row.bitRateOption ? 1u : 0u);
        // Both count MPEG-1/2 and the MXF and TRP outputs in the inverse of the frame rate.
        VideoEncoderRequest mpeg2;
        mpeg2.video = {AV_CODEC_ID_MPEG2VIDEO, 320, 240, 800000, 25.0f, 25, 1};
        for (const char* extension : {"mpg", "mxf", "trp"}) {
            const bool mpg = std::string(extension) == "mpg";
            // Only mpg gets MPEG-2 settings. For mxf and trp the request stays the MPEG-4 one that
            // gives the merger 1/60 in MP4, so there the extension must lead to 1/25.
            const VideoSettings& video = mpg ? mpeg2.video : small.video;
            EXPECT_EQ(av_cmp_q(videoEncoderTimeBase(row.policy, video, extension), {1, 25}), 0)
                << extension;
        }
    }
}

// The rule edits the settings in place and returns whether it applied. A profile brings its own
// 24000/1001 in place of the configured 30, and a false result must go with unchanged settings.
TEST(EncoderPolicy, MxfRuleTakesTheDnxhdProfileOrFallsBackToH264) {
    VideoSettings profiled{AV_CODEC_ID_H264, 1280, 720, 90000000, 30.0f, 30, 1};
    ASSERT_TRUE(applyMxfRule(profiled, "mxf"));
    EXPECT_EQ(profiled.codecId, AV_CODEC_ID_DNXHD);
    EXPECT_EQ(profiled.bitRate, 90000000);
    EXPECT_EQ(profiled.frameRateNum, 24000);
    EXPECT_EQ(profiled.frameRateDen, 1001);

    VideoSettings unknown{AV_CODEC_ID_MPEG4, 320, 240, 800000, 30.0f, 30, 1};
    ASSERT_TRUE(applyMxfRule(unknown, "mxf"));
    EXPECT_EQ(unknown.codecId, AV_CODEC_ID_H264);
    EXPECT_EQ(unknown.frameRateNum, 24);
    EXPECT_FLOAT_EQ(unknown.frameRate, 24.0f);

    VideoSettings other = unknown;
    EXPECT_FALSE(applyMxfRule(other, "mp4"));
    EXPECT_EQ(other, unknown);
}

TEST(TranscoderHooks, AudioEncoderAndVideoDecoderHooks) {
    CodecContextPtr audio = encoderContext("aac");
    // One tick of 1/22050 s is one sample at that rate, so time stamps can count samples.
    ASSERT_TRUE(audioEncoderHook(22050)(audio.get()));
    EXPECT_EQ(audio->time_base.num, 1);
    EXPECT_EQ(audio->time_base.den, 22050);
    CodecContextPtr decoder = ownCodecContext(avcodec_alloc_context3(nullptr));
    ASSERT_TRUE(videoDecoderHook()(decoder.get()));
    EXPECT_EQ(decoder->thread_count, decoderThreadCount());
    // The lower bound follows the machine: where codecThreadCount is 2 the decoder must use
    // exactly 2, where it is 16 anything from 4 to 16 passes.
    EXPECT_GE(decoder->thread_count, std::min(codecThreadCount(), 4));
    EXPECT_LE(decoder->thread_count, codecThreadCount());
    EXPECT_GE(codecThreadCount(), 1);
    EXPECT_LE(codecThreadCount(), 16);
    // A PQ source goes through the tone-mapping chain, which needs fewer.
    CodecContextPtr hdr = ownCodecContext(avcodec_alloc_context3(nullptr));
    // Set before the hook runs, since the count depends on the transfer curve in the context.
    hdr->color_trc = AVCOL_TRC_SMPTE2084;
    ASSERT_TRUE(videoDecoderHook()(hdr.get()));
    EXPECT_EQ(hdr->thread_count, decoderThreadCount(true));
    EXPECT_LE(hdr->thread_count, decoder->thread_count);
    EXPECT_GE(hdr->thread_count, std::min(codecThreadCount(), 2));
}

}  // namespace
}  // namespace tessara::test
