/*
 * Checks the functions that describe a filter chain as a list of named stages, and the pictures
 * that come out when VideoFilter runs such a list. Stage options are compared as exact text, since
 * text is how they are stored. Rotation, caption and whole chains are also run on generated
 * pictures, where sizes or samples are checked. Appending a rotation prints its angle, so the
 * tests that do so directly capture the output, either to compare it or to keep it apart.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "media/compat.h"
#include "media/filter_stages.h"
#include "media/utils.h"
#include "media/video_filter.h"
#include "merger/merge_chain.h"
#include "support/test_support.h"
#include "unit/test_pictures.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace tessara {
namespace {

using test::hasLine;
using test::makePicture;
using test::pictureParams;

// The stage is built while the table is set up; the other fields hold what it must contain.
struct BuilderCase {
    const char* what;
    FilterStage stage;
    const char* name;
    const char* filterName;
    FilterOptions options;
};

// Whole option maps are compared, so a missing option fails as well as an extra one. Fractions
// carry six decimals: 1.57f becomes "1.570000".
TEST(FilterStages, BuildersGiveTheFilterAndItsExactOptions) {
    // Asked from the same function that the stage uses, because a fixed number might not hold on
    // each machine.
    const std::string scaleThreads = std::to_string(scaleThreadCount());
    const std::vector<BuilderCase> cases = {
        {"scale", scale_stage("Scale", 1280, 720), "Scale", "scale",
         {{"w", "1280"}, {"h", "720"}, {"threads", scaleThreads}}},
        {"pad", pad_stage("Pad", 0, 60, 1280, 720), "Pad", "pad",
         {{"color", "black"}, {"x", "0"}, {"y", "60"}, {"w", "1280"}, {"h", "720"}}},
        {"rotate", rotate_stage("Rotate", 1.57f, 1080, 1920), "Rotate", "rotate",
         {{"a", "1.570000"}, {"ow", "1080"}, {"oh", "1920"}}},
        {"largest sizes", scale_stage("S", 4294967295u, 0), "S", "scale",
         {{"w", "4294967295"}, {"h", "0"}, {"threads", scaleThreads}}},
        {"fps 25", fps_stage("Fps", 25.0f), "Fps", "fps", {{"fps", "25.000000"}}},
        {"fps ntsc", fps_stage("Fps", static_cast<float>(30000.0 / 1001.0)), "Fps", "fps",
         {{"fps", "29.970030"}}},
        {"format 422", format_stage("Format", AV_PIX_FMT_YUV422P), "Format", "format",
         {{"pix_fmts", "yuv422p"}}},
        {"format nv12", format_stage("Format", AV_PIX_FMT_NV12), "Format", "format",
         {{"pix_fmts", "nv12"}}},
    };
    for (const BuilderCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.stage.name, c.name);
        EXPECT_EQ(c.stage.filterName, c.filterName);
        EXPECT_EQ(c.stage.options, c.options);
    }
}

TEST(FilterStages, CaptionIsCentredWhiteTextInThePlatformFont) {
    const FilterStage stage = drawtext_stage("Drawtext", 1080, kCaptionText);
    EXPECT_EQ(stage.filterName, "drawtext");
    // The x and y expressions are evaluated by drawtext from the picture and text sizes, so the
    // caption is centred whatever the width. The font size is 1080 / 20 = 54.
    const FilterOptions expected = {{"fontfile", compat::captionFont()},
                                    {"fontcolor", "ffffff"},
                                    {"fontsize", "54"},
                                    {"text", "Vantor Video Converter"},
                                    {"x", "(w-text_w)/2"},
                                    {"y", "(h-text_h)/2"}};
    EXPECT_EQ(stage.options, expected);
    // drawtext needs a font file it can read, so a missing or empty one is reported here with its
    // path.
    EXPECT_GT(fileSize(compat::captionFont()), 0) << compat::captionFont();
}

TEST(FilterStages, CaptionSizeIsAOneTwentiethOfTheHeightButAtLeastOne) {
    // The division drops the fraction: 719 / 20 gives 35. Heights below 20 would give 0 and are
    // raised to 1.
    const std::vector<std::pair<uint32_t, const char*>> cases = {
        {1080, "54"}, {719, "35"}, {40, "2"}, {20, "1"}, {19, "1"}, {0, "1"}};
    for (const auto& [height, size] : cases) {
        SCOPED_TRACE(height);
        EXPECT_EQ(drawtext_stage("Drawtext", height, "x").options.at("fontsize"), size);
    }
}

TEST(FilterStages, SourceParamsCarryTheDecoderTimeBase) {
    // Made without a codec and never opened; it only carries the fields that are read.
    CodecContextPtr context = ownCodecContext(avcodec_alloc_context3(nullptr));
    context->codec_id = AV_CODEC_ID_H264;
    context->width = 320;
    context->height = 240;
    context->pix_fmt = AV_PIX_FMT_YUV420P;
    context->framerate = {25, 1};
    // Deliberately not the inverse of the frame rate, 1/25, so a time base derived from the rate
    // would be caught.
    context->time_base = {1, 50};
    const VideoParams params = filter_source_params(context.get());
    EXPECT_EQ(params.codecId, AV_CODEC_ID_H264);
    EXPECT_EQ(params.width, 320);
    EXPECT_EQ(params.height, 240);
    EXPECT_EQ(params.pixelFormat, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(av_cmp_q(params.frameRate, AVRational{25, 1}), 0);
    EXPECT_EQ(av_cmp_q(params.timeBase, AVRational{1, 50}), 0);
}

TEST(FilterStages, RotationUsesPiRadians) {
    // Exact comparison works because the expected value is rounded from double to float in the
    // same way.
    EXPECT_EQ(rotation_radians(90), static_cast<float>(M_PI / 2));
    EXPECT_EQ(rotation_radians(180), static_cast<float>(M_PI));
    EXPECT_EQ(rotation_radians(0), 0.0f);
}

// After whole turns are taken off, angles strictly between 45 and 135 or between 225 and 315 swap
// the sides, so 46 swaps and 45 does not. 450 acts like 90. Negative angles do not swap, not even
// -90.
TEST(FilterStages, OnlyQuarterTurnsExchangeWidthAndHeight) {
    const PictureSize picture{1920, 1080};
    const std::vector<std::pair<int, bool>> cases = {
        {0, false},   {45, false},  {46, true},   {90, true},  {134, true}, {135, false},
        {180, false}, {225, false}, {226, true},  {270, true}, {314, true}, {315, false},
        {450, true},  {540, false}, {-90, false}, {-270, false}};
    for (const auto& [degrees, swaps] : cases) {
        SCOPED_TRACE(degrees);
        const PictureSize turned = rotated_size(degrees, picture);
        EXPECT_EQ(turned.width, swaps ? 1080u : 1920u);
        EXPECT_EQ(turned.height, swaps ? 1920u : 1080u);
    }
}

TEST(FilterStages, RotateStageOnlyForPositiveRotationsWithItsAngleLine) {
    struct Case {
        int degrees;
        const char* line;  // null: no stage and no line
        const char* angle;
    };
    const std::vector<Case> cases = {{0, nullptr, nullptr},
                                     {-90, nullptr, nullptr},
                                     {90, "xxxxxxx:1.570796", "1.570796"},
                                     {180, "xxxxxxx:3.141593", "3.141593"},
                                     {270, "xxxxxxx:4.712389", "4.712389"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.degrees);
        FilterStageList stages;
        test::CaptureFd capture;
        // The box is passed on as it is: 240 and 320 become ow and oh for each angle, with no
        // swapping at this level.
        const bool added = append_rotate_stage(stages, c.degrees, {240, 320});
        const std::string log = capture.text();
        if (c.line == nullptr) {
            EXPECT_FALSE(added);
            EXPECT_TRUE(stages.empty());
            EXPECT_EQ(log, "");
            continue;
        }
        EXPECT_TRUE(added);
        ASSERT_EQ(stages.size(), 1u);
        // The whole captured text is compared, so any further output would fail the test.
        EXPECT_EQ(log, std::string(c.line) + "\n");
        EXPECT_EQ(stages[0].name, "Rotate");
        EXPECT_EQ(stages[0].options,
                  (FilterOptions{{"a", c.angle}, {"ow", "240"}, {"oh", "320"}}));
    }
}

// The chain output for one picture, or an empty handle when the chain gave none.
FramePtr runChain(int width, int height, FilterStageList stages, FramePtr picture) {
    // The filter gets one picture and no flush from here, so this suits chains that answer each
    // picture at once. An invalid filter and any count other than one both give the empty handle.
    VideoFilter filter(pictureParams(width, height), std::move(stages));
    if (!filter.isValid()) return {};
    FrameList out = filter.filter(std::move(picture));
    if (out.size() != 1) return {};
    return std::move(out.front());
}

// A quarter turn of 1920x1080 gets a 1080x1920 box. 30 degrees adds a stage but keeps the box,
// being below the swapping range. Zero and negative angles add nothing and return the size they
// were given.
TEST(FilterStages, UprightRotationBoxesTheTurnedPicture) {
    struct Case {
        int degrees;
        bool stage;
        PictureSize after;
    };
    const std::vector<Case> cases = {{0, false, {1920, 1080}},  {-90, false, {1920, 1080}},
                                     {90, true, {1080, 1920}},  {180, true, {1920, 1080}},
                                     {270, true, {1080, 1920}}, {30, true, {1920, 1080}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.degrees);
        FilterStageList stages;
        test::CaptureFd capture;
        const PictureSize after = append_upright_rotate_stage(stages, c.degrees, {1920, 1080});
        capture.text();
        EXPECT_EQ(after.width, c.after.width);
        EXPECT_EQ(after.height, c.after.height);
        ASSERT_EQ(stages.size(), c.stage ? 1u : 0u);
        if (c.stage) {
            EXPECT_EQ(stages[0].options.at("ow"), std::to_string(c.after.width));
            EXPECT_EQ(stages[0].options.at("oh"), std::to_string(c.after.height));
        }
    }
}

// Leaves out the returned size, which the callers already know. The list is empty for zero and
// negative angles.
FilterStageList uprightChain(int degrees, PictureSize picture) {
    FilterStageList stages;
    append_upright_rotate_stage(stages, degrees, picture);
    return stages;
}

// Compares the rotate filter with filters that only move samples: transpose for quarter turns,
// both flips for a half turn. The sides differ, 64 and 48, so a box with swapped sides would show.
TEST(FilterStages, TurnedPicturesMatchExactFlipsAndTransposes) {
    constexpr int kWidth = 64;
    constexpr int kHeight = 48;
    struct Case {
        int degrees;
        FilterStageList reference;
        int width;
        int height;
    };
    const std::vector<Case> cases = {
        {90, {{"T", "transpose", {{"dir", "clock"}}}}, kHeight, kWidth},
        {180, {{"H", "hflip", {}}, {"V", "vflip", {}}}, kWidth, kHeight},
        {270, {{"T", "transpose", {{"dir", "cclock"}}}}, kHeight, kWidth},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.degrees);
        FramePtr turned = runChain(kWidth, kHeight, uprightChain(c.degrees, {kWidth, kHeight}),
                                   makePicture(kWidth, kHeight, 0));
        // A second picture is made with the same arguments because runChain() takes over the one
        // it is given.
        FramePtr expected = runChain(kWidth, kHeight, c.reference, makePicture(kWidth, kHeight, 0));
        ASSERT_TRUE(turned);
        ASSERT_TRUE(expected);
        EXPECT_EQ(turned->width, c.width);
        EXPECT_EQ(turned->height, c.height);
        EXPECT_TRUE(test::samePicture(turned.get(), expected.get()));
    }
}

int brightSamples(const AVFrame* frame) {
    int count = 0;
    for (int y = 0; y < frame->height; ++y) {
        // Rows are found through linesize, since they may be padded beyond the width. Only the
        // first plane is read, one byte per sample, which is brightness in planar YUV.
        const uint8_t* row = frame->data[0] + y * frame->linesize[0];
        for (int x = 0; x < frame->width; ++x) count += row[x] > 200 ? 1 : 0;
    }
    return count;
}

// Height 240 gives font size 12, large enough to look for bright samples. Height 16 gives the
// minimum size 1, where only a working chain is asked for.
TEST(FilterStages, CaptionRendersAndSmallPicturesStillBuild) {
    for (const int height : {240, 16}) {
        SCOPED_TRACE(height);
        const int width = 320;
        FramePtr out = runChain(width, height,
                                {drawtext_stage("Drawtext", static_cast<uint32_t>(height), kCaptionText)},
                                test::makeFlatPicture(width, height));
        ASSERT_TRUE(out);
        if (height == 240) {
            EXPECT_GT(brightSamples(out.get()), 100);
        }
    }
}

struct ChainCase {
    const char* what;
    Transcoder2ChainSettings settings;
    std::vector<std::string> names;
    const char* format;  // pix_fmts of the Format stage, when there is one
};

// The order is fixed: Rotate, Scale, Drawtext, Fps, Format, with Rotate only for a positive angle
// and Drawtext only when the caption is on. MXF asks for yuv422p even without a decoder codec; for
// MP4 a missing codec leaves the Format stage out.
TEST(FilterStages, MultiSourceChainFollowsItsSettings) {
    const std::vector<ChainCase> cases = {
        {"plain", {0, {640, 360}, false, 25, 1, "mp4", AV_CODEC_ID_H264},
         {"Scale", "Fps", "Format"}, "yuv420p"},
        {"turned with caption", {90, {640, 360}, true, 30000, 1001, "mp4", AV_CODEC_ID_H264},
         {"Rotate", "Scale", "Drawtext", "Fps", "Format"}, "yuv420p"},
        {"negative rotation", {-90, {640, 360}, false, 25, 1, "mkv", AV_CODEC_ID_H264},
         {"Scale", "Fps", "Format"}, "yuv420p"},
        {"mxf", {0, {1920, 1080}, false, 25, 1, "mxf", AV_CODEC_ID_NONE},
         {"Scale", "Fps", "Format"}, "yuv422p"},
        {"no decoder codec", {0, {640, 360}, false, 25, 1, "mp4", AV_CODEC_ID_NONE},
         {"Scale", "Fps"}, nullptr},
    };
    for (const ChainCase& c : cases) {
        SCOPED_TRACE(c.what);
        test::CaptureFd capture;
        const FilterStageList stages = transcoder2_chain(c.settings);
        capture.text();
        std::vector<std::string> names;
        for (const FilterStage& stage : stages) names.push_back(stage.name);
        EXPECT_EQ(names, c.names);
        // Scale comes first unless a Rotate stage stands before it.
        const FilterStage& scale = stages[names[0] == "Rotate" ? 1 : 0];
        EXPECT_EQ(scale.options, (FilterOptions{{"w", std::to_string(c.settings.target.width)},
                                                {"h", std::to_string(c.settings.target.height)},
                                                {"threads", std::to_string(scaleThreadCount())}}));
        for (const FilterStage& stage : stages) {
            if (stage.name == "Rotate") {
                // The box is the target size, whatever the source's own size.
                EXPECT_EQ(stage.options.at("ow"), "640");
                EXPECT_EQ(stage.options.at("oh"), "360");
            } else if (stage.name == "Drawtext") {
                // The one case with a caption has a target height of 360, and 360 / 20 = 18.
                EXPECT_EQ(stage.options.at("fontsize"), "18");
                EXPECT_EQ(stage.options.at("text"), kCaptionText);
            } else if (stage.name == "Fps") {
                // The rate is narrowed to float before printing because fps_stage() takes a float.
                // 30000 / 1001 then reads "29.970030".
                const double rate = static_cast<double>(c.settings.frameRateNum) / c.settings.frameRateDen;
                char text[32];
                std::snprintf(text, sizeof(text), "%f", static_cast<double>(static_cast<float>(rate)));
                EXPECT_EQ(stage.options.at("fps"), text);
            } else if (stage.name == "Format") {
                EXPECT_EQ(stage.options.at("pix_fmts"), c.format);
            }
        }
    }
}

// A 64x96 source turned by 90 degrees ends at the 96x64 target, with rotation, caption, rate and
// format together in one real chain.
TEST(FilterStages, MultiSourceChainBuildsOnARealPicture) {
    const Transcoder2ChainSettings settings{90, {96, 64}, true, 25, 1, "mp4", AV_CODEC_ID_H264};
    test::CaptureFd capture;
    VideoFilter filter(pictureParams(64, 96), transcoder2_chain(settings));
    ASSERT_TRUE(filter.isValid());
    FrameList out;
    // The fps filter holds a picture back until it knows when the next one starts, so several are
    // sent before an output is expected.
    for (int i = 0; i < 3; ++i) out.splice(out.end(), filter.filter(makePicture(64, 96, i)));
    capture.text();
    // Must stop the test when nothing came out, since front() on an empty list is undefined.
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.front()->width, 96);
    EXPECT_EQ(out.front()->height, 64);
    EXPECT_EQ(out.front()->format, AV_PIX_FMT_YUV420P);
}

}  // namespace
}  // namespace tessara
