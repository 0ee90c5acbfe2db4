// The colour rules: which sources get tone-mapping stages and with which peak, and what an
// encoder fed by the chain states.
#include <gtest/gtest.h>

#include <string>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/mastering_display_metadata.h>
}

#include "media/colour.h"
#include "media/handles.h"

namespace tessara {
namespace {

// Both descriptions are limited range (MPEG); the tests copy them and change single fields.
const ColourDescription kPq{AVCOL_PRI_BT2020, AVCOL_TRC_SMPTE2084, AVCOL_SPC_BT2020_NCL,
                            AVCOL_RANGE_MPEG};
const ColourDescription kSd{AVCOL_PRI_SMPTE170M, AVCOL_TRC_SMPTE170M, AVCOL_SPC_SMPTE170M,
                            AVCOL_RANGE_MPEG};

// Writes a chain as one comparable string, with a graph break shown as a bar: a zscale stage
// followed by a break reads "zscale,|".
std::string filters(const FilterStageList& stages) {
    std::string text;
    for (const FilterStage& stage : stages) {
        text += (text.empty() ? "" : ",") + (is_graph_break(stage) ? "|" : stage.filterName);
    }
    return text;
}

// The sources keep the BT.2020 primaries and matrix of kPq and differ only in transfer, so the
// choice has to rest on the transfer alone. A stated peak of 1000 does not bring the stages in
// either.
TEST(ColourStages, OnlyPqAndHlgGetThem) {
    for (const AVColorTransferCharacteristic transfer :
         {AVCOL_TRC_UNSPECIFIED, AVCOL_TRC_BT709, AVCOL_TRC_SMPTE170M, AVCOL_TRC_BT2020_10}) {
        FilterStageList stages;
        ColourDescription source = kPq;
        source.transfer = transfer;
        EXPECT_FALSE(append_tone_map_stages(stages, source, 1000));
        EXPECT_TRUE(stages.empty());
    }
    ColourDescription hlg = kPq;
    hlg.transfer = AVCOL_TRC_ARIB_STD_B67;
    FilterStageList stages;
    EXPECT_TRUE(append_tone_map_stages(stages, hlg, 0));
    EXPECT_EQ(stages.front().options.at("tin"), "arib-std-b67");
}

// The peak sets how far the curve compresses; a source within SDR white is not compressed.
TEST(ColourStages, PeakFromTheSourceOrTheDefault) {
    struct Case {
        double peakNits;
        const char* chain;
        const char* peak;  // tonemap's, in SDR whites
    };
    for (const Case& c : {Case{0, "zscale,format,tonemap,zscale,format,|", "10"},
                          Case{4000, "zscale,format,tonemap,zscale,format,|", "40"},
                          Case{100, "zscale,format,zscale,format,|", ""},
                          Case{80, "zscale,format,zscale,format,|", ""}}) {
        SCOPED_TRACE(c.peakNits);
        FilterStageList stages;
        ASSERT_TRUE(append_tone_map_stages(stages, kPq, c.peakNits));
        EXPECT_EQ(filters(stages), c.chain);
        if (*c.peak) {
            // Index 2 is the tonemap only in the longer chain; in the shorter one the second
            // zscale sits there.
            EXPECT_EQ(stages[2].options.at("peak"), c.peak);
        }
        // Counted from the end because the chain length varies: the last stage is the graph break,
        // the one before it the final format.
        EXPECT_EQ(stages[stages.size() - 2].options.at("pix_fmts"), "yuv420p");
    }
}

TEST(ColourStages, StatedPeakPrefersTheContentLightLevel) {
    FramePtr picture = allocFrame();
    // A picture without side data reports 0, the value that selects the default peak above.
    EXPECT_EQ(stated_peak_nits(picture.get()), 0.0);
    AVMasteringDisplayMetadata* mastering = av_mastering_display_metadata_create_side_data(picture.get());
    ASSERT_NE(mastering, nullptr);
    // The luminance fields count only when this flag is set.
    mastering->has_luminance = 1;
    mastering->max_luminance = AVRational{4000, 1};
    EXPECT_EQ(stated_peak_nits(picture.get()), 4000.0);
    AVContentLightMetadata* level = av_content_light_metadata_create_side_data(picture.get());
    ASSERT_NE(level, nullptr);
    // The mastering data with its 4000 nits is still attached, so 600 shows which of the two wins.
    level->MaxCLL = 600;
    EXPECT_EQ(stated_peak_nits(picture.get()), 600.0);
}

TEST(EncodedColour, FollowsWhatTheChainDoes) {
    struct Case {
        const char* name;
        ColourDescription source;
        AVPixelFormat sourceFormat;
        AVPixelFormat encoderFormat;
        // Tells whether the filter chain converts the picture. The two full-range SD cases differ
        // in this flag alone: with it the result is limited, without it the range stays full.
        bool converted;
        ColourDescription expected;
    };
    ColourDescription sdFull = kSd;
    sdFull.range = AVCOL_RANGE_JPEG;
    const ColourDescription bt709{AVCOL_PRI_BT709, AVCOL_TRC_BT709, AVCOL_SPC_BT709,
                                  AVCOL_RANGE_MPEG};
    // Default values in all four fields, so an expected range can only come from the pixel
    // formats.
    const ColourDescription untagged{};
    ColourDescription untaggedLimited{};
    untaggedLimited.range = AVCOL_RANGE_MPEG;
    ColourDescription untaggedFull{};
    untaggedFull.range = AVCOL_RANGE_JPEG;
    // The yuvj formats imply full range. A yuvj source going to a plain encoder format ends up
    // limited even with the flag off, since the formats differ, and a yuvj encoder format makes
    // the result full.
    const Case cases[] = {
        {"HDR becomes BT.709", kPq, AV_PIX_FMT_YUV420P10LE, AV_PIX_FMT_YUV420P, true, bt709},
        {"SD keeps its tags", kSd, AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV420P, true, kSd},
        {"full range scaled is limited", sdFull, AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV420P, true, kSd},
        {"full range untouched stays full", sdFull, AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV420P, false,
         sdFull},
        {"yuvj source is converted", untagged, AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_YUV420P, false,
         untaggedLimited},
        {"yuvj encoder is full", untagged, AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUVJ420P, true,
         untaggedFull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ColourDescription got =
            encoded_colour(c.source, c.sourceFormat, c.encoderFormat, c.converted);
        // Compared field by field, so a failure names the property that is wrong.
        EXPECT_EQ(got.primaries, c.expected.primaries);
        EXPECT_EQ(got.transfer, c.expected.transfer);
        EXPECT_EQ(got.matrix, c.expected.matrix);
        EXPECT_EQ(got.range, c.expected.range);
    }
}

}  // namespace
}  // namespace tessara
