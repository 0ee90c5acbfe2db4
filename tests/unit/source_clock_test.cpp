// The input's clock made continuous where it starts again: a table of packet sequences of one
// video stream at 25 fps (time base 1/1000) and the dts that come out.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

#include "media/source_clock.h"

namespace {

struct ClockCase {
    const char* name;
    const char* demuxer;
    std::vector<int64_t> in;   // dts, ms
    std::vector<int64_t> out;  // dts as placed
    unsigned jumps;
};

void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.name; }

class SourceClockPlacing : public ::testing::TestWithParam<ClockCase> {};

TEST_P(SourceClockPlacing, GoesOnWhereTheStreamWasDue) {
    const ClockCase& c = GetParam();
    AVFormatContext* context = avformat_alloc_context();
    ASSERT_NE(context, nullptr);
    context->iformat = av_find_input_format(c.demuxer);
    ASSERT_NE(context->iformat, nullptr);
    AVStream* stream = avformat_new_stream(context, nullptr);
    stream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    stream->time_base = {1, 1000};
    stream->avg_frame_rate = {25, 1};
    tessara::SourceClock clock;
    std::vector<int64_t> out;
    for (const int64_t dts : c.in) {
        AVPacket* packet = av_packet_alloc();
        packet->dts = packet->pts = dts;
        packet->duration = 40;
        clock.place(context, *packet);
        out.push_back(packet->dts);
        av_packet_free(&packet);
    }
    context->iformat = nullptr;
    avformat_free_context(context);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(clock.jumps(), c.jumps);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, SourceClockPlacing,
    ::testing::Values(
        ClockCase{"steady", "matroska", {0, 40, 80, 120}, {0, 40, 80, 120}, 0},
        // Clips glued together: the second one goes on where the first was due.
        ClockCase{"glued_back", "matroska", {0, 40, 80, 120, 160, 0, 40},
                  {0, 40, 80, 120, 160, 200, 240}, 1},
        // A glitch of less than a tenth of a second is the output's to repair.
        ClockCase{"small_back", "matroska", {0, 40, 80, 60, 120}, {0, 40, 80, 60, 120}, 0},
        // A jump ahead is kept where the clock cannot restart...
        ClockCase{"ahead_kept", "matroska", {0, 40, 80000, 80040}, {0, 40, 80000, 80040}, 0},
        // ...and closed where it can.
        ClockCase{"ahead_ts", "mpegts", {0, 40, 80000, 80040}, {0, 40, 80, 120}, 1}),
    [](const ::testing::TestParamInfo<ClockCase>& info) { return info.param.name; });

}  // namespace
