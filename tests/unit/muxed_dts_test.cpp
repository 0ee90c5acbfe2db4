// The repair of decoding times that do not rise, as FFmpeg's command line makes it before its
// muxer sees them: a table of packet sequences and what the muxer gets.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

#include "media/muxed_dts.h"

namespace {

constexpr int64_t kNone = AV_NOPTS_VALUE;

struct Times {
    int64_t pts;
    int64_t dts;
    bool operator==(const Times&) const = default;
};

struct RepairCase {
    const char* name;
    const char* muxer;
    std::vector<Times> in;
    std::vector<Times> out;
    unsigned repaired;
};

void PrintTo(const RepairCase& c, std::ostream* os) { *os << c.name; }

class MuxedDtsRepair : public ::testing::TestWithParam<RepairCase> {};

TEST_P(MuxedDtsRepair, GivesTheMuxerRisingDts) {
    const RepairCase& c = GetParam();
    AVFormatContext* context = nullptr;
    ASSERT_GE(avformat_alloc_output_context2(&context, nullptr, c.muxer, nullptr), 0);
    AVStream* stream = avformat_new_stream(context, nullptr);
    stream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    tessara::MuxedDts repair;
    repair.open(context);
    std::vector<Times> out;
    for (const Times& times : c.in) {
        AVPacket* packet = av_packet_alloc();
        packet->pts = times.pts;
        packet->dts = times.dts;
        repair.repair(*packet);
        out.push_back({packet->pts, packet->dts});
        av_packet_free(&packet);
    }
    avformat_free_context(context);
    EXPECT_EQ(out.size(), c.out.size());
    for (size_t i = 0; i < out.size() && i < c.out.size(); ++i) {
        EXPECT_EQ(out[i].pts, c.out[i].pts) << "packet " << i;
        EXPECT_EQ(out[i].dts, c.out[i].dts) << "packet " << i;
    }
    EXPECT_EQ(repair.repaired(), c.repaired);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, MuxedDtsRepair,
    ::testing::Values(
        RepairCase{"rising", "mp4", {{1, 0}, {3, 1}, {2, 2}}, {{1, 0}, {3, 1}, {2, 2}}, 0},
        // MP4 needs each dts above the last; the pts is raised with it.
        RepairCase{"back_strict", "mp4", {{10, 10}, {20, 20}, {15, 15}, {30, 30}},
                   {{10, 10}, {20, 20}, {21, 21}, {30, 30}}, 1},
        // Matroska takes a dts equal to the last.
        RepairCase{"back_nonstrict", "matroska", {{10, 10}, {20, 20}, {15, 15}},
                   {{10, 10}, {20, 20}, {20, 20}}, 1},
        // A pts that lies before its dts keeps lying there: only the dts moves.
        RepairCase{"pts_missing", "mp4", {{kNone, 10}, {kNone, 5}}, {{kNone, 10}, {kNone, 11}}, 1},
        // A dts after its pts: both become the middle of pts, dts and the next tick.
        RepairCase{"dts_after_pts", "mp4", {{0, 0}, {5, 9}, {3, 12}}, {{0, 0}, {5, 5}, {6, 6}}, 2},
        RepairCase{"first_dts_after_pts", "mp4", {{4, 8}}, {{4, 4}}, 1}),
    [](const ::testing::TestParamInfo<RepairCase>& info) { return info.param.name; });

}  // namespace
