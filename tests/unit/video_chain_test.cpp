// The transcoder's video chain as pure rules: the fit of nearly equal shapes, the size at
// which a source is shown with square pixels, and the stage that deinterlaces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transcoder/transcode_chain.h"
#include "transcoder/transcode_config.h"

namespace tessara::test {
namespace {

struct NearFit {
    PictureSize source;
    PictureSize target;
    PictureFit expected;
};

TEST(VideoChainFit, ShapesWithinHalfAPerCentFillTheFrameOthersAreCentred) {
    const std::vector<NearFit> cases = {
        {{720, 405}, {720, 404}, {0, 0, 720, 404}},   // an odd height rounded down
        {{361, 203}, {360, 202}, {0, 0, 360, 202}},
        {{1280, 720}, {1276, 720}, {0, 0, 1276, 720}},  // 0.3 % narrower
        {{1280, 720}, {1270, 720}, {0, 2, 1270, 714}},  // 0.8 %: a real difference
        {{320, 240}, {640, 360}, {80, 0, 480, 360}},
    };
    for (const NearFit& c : cases) {
        SCOPED_TRACE(std::to_string(c.source.width) + "x" + std::to_string(c.source.height) +
                     " into " + std::to_string(c.target.width) + "x" +
                     std::to_string(c.target.height));
        const PictureFit fit = fitPicture(c.source, c.target);
        EXPECT_EQ(fit.x, c.expected.x);
        EXPECT_EQ(fit.y, c.expected.y);
        EXPECT_EQ(fit.width, c.expected.width);
        EXPECT_EQ(fit.height, c.expected.height);
    }
}

struct Shown {
    const char* name;
    PictureSize storage;
    AVRational sampleAspect;
    int rotation;
    PictureSize expected;
};

TEST(VideoChainFit, ShownSizeHasSquarePixelsAndAnEvenWidthFromTheAspect) {
    const PictureSize limit{3900, 2800};
    const std::vector<Shown> cases = {
        {"16:9 PAL", {720, 576}, {64, 45}, 0, {1024, 576}},
        {"16:9 NTSC", {720, 480}, {32, 27}, 0, {854, 480}},
        {"4:3 NTSC", {720, 480}, {8, 9}, 0, {640, 480}},
        {"square", {1920, 1080}, {1, 1}, 0, {1920, 1080}},
        {"unknown aspect", {320, 240}, {0, 1}, 0, {320, 240}},
        {"odd and square", {720, 405}, {1, 1}, 0, {720, 405}},
        {"quarter turn", {720, 576}, {64, 45}, 90, {576, 1024}},
        {"half turn", {720, 576}, {64, 45}, 180, {1024, 576}},
        {"above the limit", {3840, 2160}, {4, 3}, 0, {3900, 1644}},
    };
    for (const Shown& c : cases) {
        SCOPED_TRACE(c.name);
        const PictureSize shown = squarePixelSize(c.storage, c.sampleAspect, c.rotation, limit);
        EXPECT_EQ(shown.width, c.expected.width);
        EXPECT_EQ(shown.height, c.expected.height);
    }
}

struct ScanCase {
    AVFieldOrder order;
    bool pictureInterlaced;
    const char* parity;  // of the Deinterlace stage; "" for none
    const char* deint;
};

TEST(VideoChainScan, InterlacedSourcesGetOneDeinterlaceStageInTheOrderShown) {
    const std::vector<ScanCase> cases = {
        {AV_FIELD_TT, false, "tff", "all"},       {AV_FIELD_TB, true, "tff", "all"},
        {AV_FIELD_BB, true, "bff", "all"},        {AV_FIELD_BT, false, "bff", "all"},
        {AV_FIELD_UNKNOWN, true, "auto", "interlaced"},
        {AV_FIELD_PROGRESSIVE, true, "auto", "interlaced"},
        {AV_FIELD_UNKNOWN, false, "", ""},        {AV_FIELD_PROGRESSIVE, false, "", ""},
    };
    for (const ScanCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.order) + (c.pictureInterlaced ? " flagged" : ""));
        FilterStageList stages;
        const SourceScan scan = sourceScan(c.order, c.pictureInterlaced);
        const bool added = append_deinterlace_stage(stages, scan);
        ASSERT_EQ(added, *c.parity != '\0');
        ASSERT_EQ(stages.size(), added ? 1u : 0u);
        if (!added) continue;
        EXPECT_EQ(stages[0].name, "Deinterlace");
        EXPECT_EQ(stages[0].filterName, "bwdif");
        EXPECT_EQ(stages[0].options.at("mode"), "send_frame");
        EXPECT_EQ(stages[0].options.at("parity"), c.parity);
        EXPECT_EQ(stages[0].options.at("deint"), c.deint);
    }
}

struct TimesCase {
    const char* name;
    std::vector<int64_t> times;  // in 1/1000
    AVRational rate;
    bool variable;
};

TEST(VideoChainRate, PicturesThatARateStageWouldRepeatOrDropComeAtAVariableRate) {
    const std::vector<TimesCase> cases = {
        {"25 a second", {0, 40, 80, 120, 160}, {25, 1}, false},
        {"in decoding order", {0, 120, 40, 80, 160}, {25, 1}, false},
        {"29.97 in whole milliseconds", {0, 33, 67, 100, 133, 167}, {30000, 1001}, false},
        {"one every two seconds", {0, 2000, 4000, 6000}, {25, 1}, true},
        {"a picture missing", {0, 40, 120, 160}, {25, 1}, true},
        {"two at once", {0, 40, 50, 80}, {25, 1}, true},
        {"a single picture", {0}, {25, 1}, false},
    };
    for (const TimesCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(comesAtVariableRate(c.times, {1, 1000}, c.rate), c.variable);
    }
}

}  // namespace
}  // namespace tessara::test
