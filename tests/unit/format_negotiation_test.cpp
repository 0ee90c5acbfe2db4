/*
 * Runs the encoder format pickers over tables of codec, requested format, expected format and log
 * line. Each case starts a capture, calls the picker once, then checks the returned format and the
 * whole captured text, so a stray or doubled line fails just as a missing one does. The pixel and
 * sample halves follow the same scheme with their own case types, since FFmpeg keeps the two kinds
 * of format in separate enums.
 */
#include "media/format_negotiation.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"

namespace tessara {
namespace {

struct PixelCase {
    AVCodecID codec;
    AVPixelFormat requested;
    AVPixelFormat expected;
    const char* line;  // empty when nothing is logged
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// PixelCase; without it a failing case would print as raw bytes.
void PrintTo(const PixelCase& c, std::ostream* os) {
    *os << avcodec_get_name(c.codec) << " " << c.requested;
}

class PixelFormatNegotiation : public ::testing::TestWithParam<PixelCase> {};

TEST_P(PixelFormatNegotiation, KeepsADeclaredFormatElseTakesTheFirst) {
    const PixelCase& c = GetParam();
    // The capture has to begin before the picker runs, because the log line is written during the
    // call.
    test::CaptureFd capture;
    EXPECT_EQ(get_valid_encode_pixcel_format(c.codec, c.requested), c.expected);
    const std::string line = c.line;
    EXPECT_EQ(capture.text(),
              line.empty() ? "" : "<tessara>[get_valid_encode_pixcel_format]" + line + "\n");
}

// MPEG-4 asked for RGB24 falls back to yuv420p and logs the change. The last two cases both return
// AV_PIX_FMT_NONE, so only the log line tells them apart.
INSTANTIATE_TEST_SUITE_P(
    Codecs, PixelFormatNegotiation,
    ::testing::Values(PixelCase{AV_CODEC_ID_H264, AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV420P, ""},
                      PixelCase{AV_CODEC_ID_H264, AV_PIX_FMT_YUV444P, AV_PIX_FMT_YUV444P, ""},
                      PixelCase{AV_CODEC_ID_MPEG4, AV_PIX_FMT_RGB24, AV_PIX_FMT_YUV420P,
                                "change pixel format to yuv420p"},
                      // MJPEG's first format is full range.
                      PixelCase{AV_CODEC_ID_MJPEG, AV_PIX_FMT_NONE, AV_PIX_FMT_YUVJ420P,
                                "change pixel format to yuvj420p"},
                      PixelCase{AV_CODEC_ID_NONE, AV_PIX_FMT_YUV420P, AV_PIX_FMT_NONE,
                                "invalid codec id."},
                      // rawvideo takes any format and so declares none.
                      PixelCase{AV_CODEC_ID_RAWVIDEO, AV_PIX_FMT_YUV420P, AV_PIX_FMT_NONE,
                                "codec support nothing."}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

struct SampleCase {
    AVCodecID codec;
    AVSampleFormat requested;
    AVSampleFormat expected;
    const char* line;
};

void PrintTo(const SampleCase& c, std::ostream* os) {
    *os << avcodec_get_name(c.codec) << " " << c.requested;
}

class SampleFormatNegotiation : public ::testing::TestWithParam<SampleCase> {};

TEST_P(SampleFormatNegotiation, KeepsADeclaredFormatElseTakesTheFirst) {
    const SampleCase& c = GetParam();
    test::CaptureFd capture;
    EXPECT_EQ(get_valid_encode_sample_format(c.codec, c.requested), c.expected);
    const std::string line = c.line;
    EXPECT_EQ(capture.text(),
              line.empty() ? "" : "<tessara>[get_valid_encode_sample_format]" + line + "\n");
}

// MP3 asked for AV_SAMPLE_FMT_NONE takes the same fallback path as AAC asked for s16.
INSTANTIATE_TEST_SUITE_P(
    Codecs, SampleFormatNegotiation,
    ::testing::Values(SampleCase{AV_CODEC_ID_AAC, AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_FLTP,
                                 "change sample format to fltp"},
                      SampleCase{AV_CODEC_ID_AAC, AV_SAMPLE_FMT_FLTP, AV_SAMPLE_FMT_FLTP, ""},
                      SampleCase{AV_CODEC_ID_MP3, AV_SAMPLE_FMT_NONE, AV_SAMPLE_FMT_S32P,
                                 "change sample format to s32p"},
                      SampleCase{AV_CODEC_ID_FLAC, AV_SAMPLE_FMT_S32, AV_SAMPLE_FMT_S32, ""},
                      SampleCase{AV_CODEC_ID_NONE, AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_NONE,
                                 "invalid codec id."}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

}  // namespace
}  // namespace tessara
