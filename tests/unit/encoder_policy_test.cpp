// The encoder policy rows of the transcoder and the merger's transcoder, side by side: where
// they differ, the same request must give each job its own settings.
#include <gtest/gtest.h>

#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include "media/handles.h"
#include "media/utils.h"
#include "mediainfo/encoder_policy.h"

namespace tessara {
namespace {

// Reads an option that belongs to the encoder itself, hence priv_data and not the context.
// av_opt_get allocates the string, so it is copied and then released with av_free. An unknown
// option yields "?", which matches no expected value.
std::string privateOption(AVCodecContext* context, const char* name) {
    uint8_t* value = nullptr;
    if (av_opt_get(context->priv_data, name, 0, &value) < 0) return "?";
    std::string text(reinterpret_cast<char*>(value));
    av_free(value);
    return text;
}

// Builds the hook from a policy and a request and runs it at once on a fresh context. The codec is
// not opened, so tests see the values exactly as the hook left them. The result is null if the
// encoder is not in the FFmpeg build, which callers assert against.
CodecContextPtr hooked(const VideoEncoderPolicy& policy, const char* encoder,
                       VideoEncoderRequest request) {
    CodecContextPtr context =
        ownCodecContext(avcodec_alloc_context3(avcodec_find_encoder_by_name(encoder)));
    EXPECT_TRUE(context);
    if (context) {
        EXPECT_TRUE(videoEncoderHook(policy, std::move(request))(context.get()));
    }
    return context;
}

TEST(EncoderPolicy, RowsGiveEachJobItsOwnVideoSettings) {
    struct Row {
        const char* name;
        const VideoEncoderPolicy& policy;
        const char* largeH264Preset;
        int64_t smallMpeg4BitRate;  // a configured 1000 bit/s at 320x240
        int mjpegThreads;
        AVRational mp4TimeBase;
        bool bitRateOption;
    };
    // For the small MPEG-4 picture the first policy keeps the 1000 bit/s asked for, while the
    // second raises it to 320 x 240 x 500 = 38400000.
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
        // av_cmp_q compares the values of the fractions and returns 0 when they are equal, so an
        // unreduced form would pass as well.
        EXPECT_EQ(av_cmp_q(mp4, row.mp4TimeBase), 0);
        EXPECT_EQ(videoEncoderOptions(row.policy, 300000).count("b"), row.bitRateOption ? 1u : 0u);
        // Both count MPEG-1/2 and the MXF and TRP outputs in the inverse of the frame rate.
        VideoEncoderRequest mpeg2;
        mpeg2.video = {AV_CODEC_ID_MPEG2VIDEO, 320, 240, 800000, 25.0f, 25, 1};
        for (const char* extension : {"mpg", "mxf", "trp"}) {
            // MPEG-2 settings go with "mpg", where the codec decides. The other two extensions get
            // MPEG-4 settings, whose mp4 time base differs between the rows, so there the
            // extension must decide.
            const VideoSettings& video = std::string(extension) == "mpg" ? mpeg2.video : small.video;
            EXPECT_EQ(av_cmp_q(videoEncoderTimeBase(row.policy, video, extension), {1, 25}), 0)
                << extension;
        }
    }
}

TEST(EncoderPolicy, MxfRuleTakesTheDnxhdProfileOrFallsBackToH264) {
    VideoSettings profiled{AV_CODEC_ID_H264, 1280, 720, 90000000, 30.0f, 30, 1};
    // These settings match a DNxHD profile: the bit rate stays at 90000000, but the frame rate
    // changes from 30 to 24000/1001.
    ASSERT_TRUE(applyMxfRule(profiled, "mxf"));
    EXPECT_EQ(profiled.codecId, AV_CODEC_ID_DNXHD);
    EXPECT_EQ(profiled.bitRate, 90000000);
    EXPECT_EQ(profiled.frameRateNum, 24000);
    EXPECT_EQ(profiled.frameRateDen, 1001);

    VideoSettings unknown{AV_CODEC_ID_MPEG4, 320, 240, 800000, 30.0f, 30, 1};
    // With no matching profile for 320x240 the rule still applies and returns true, switching to
    // H.264 at 24 fps. The fraction and the float rate must change together.
    ASSERT_TRUE(applyMxfRule(unknown, "mxf"));
    EXPECT_EQ(unknown.codecId, AV_CODEC_ID_H264);
    EXPECT_EQ(unknown.frameRateNum, 24);
    EXPECT_FLOAT_EQ(unknown.frameRate, 24.0f);

    VideoSettings other = unknown;
    // For another extension the rule returns false and must leave every field as it was.
    EXPECT_FALSE(applyMxfRule(other, "mp4"));
    EXPECT_EQ(other, unknown);
}

}  // namespace
}  // namespace tessara
