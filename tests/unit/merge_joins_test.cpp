// Where a merge by copying places a source's first packets after the source before it.
#include <gtest/gtest.h>

#include <cstdint>

extern "C" {
#include <libavcodec/packet.h>
}

#include "media/handles.h"
#include "merger/merge_timing.h"

namespace {

using tessara::allocPacket;
using tessara::kNoDts;
using tessara::PacketPtr;

PacketPtr timed(int64_t pts, int64_t dts) {
    PacketPtr packet = allocPacket();
    packet->pts = pts;
    packet->dts = dts;
    return packet;
}

struct MoveCase {
    const char* name;
    int64_t dts;       // of the source's first packet, 1/8 s
    int64_t offsetUs;  // where the source is placed
    int64_t lastDts;   // of the source before, 1/8 s
    int64_t wantUs;
};

void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }

class SourceMove : public ::testing::TestWithParam<MoveCase> {};

TEST_P(SourceMove, IsWhatTheFirstPacketNeeds) {
    const MoveCase& c = GetParam();
    const PacketPtr packet = timed(c.dts + 2, c.dts);
    EXPECT_EQ(tessara::sourceMoveUs(*packet, {1, 8}, {1, 8}, c.offsetUs, c.lastDts), c.wantUs);
}

INSTANTIATE_TEST_SUITE_P(
    Joins, SourceMove,
    ::testing::Values(
        // Two B-frames put the first dts two ticks before the source's start (2 s, tick 16), at
        // 14, before the last dts of the source before it (15): it moves two ticks, 250 ms.
        MoveCase{"reordered_overlap", -2, 2000000, 15, 250000},
        MoveCase{"fits", 0, 2000000, 15, 0},
        MoveCase{"first_of_merge", -2, 0, kNoDts, 0}),
    [](const ::testing::TestParamInfo<MoveCase>& info) { return info.param.name; });

// The merge's first packet keeps a dts before 0; later ones are held a step apart.
TEST(PlaceCopiedPacket, FirstPacketKeepsItsDtsBeforeZero) {
    int64_t lastDts = kNoDts;
    PacketPtr first = timed(0, -2);
    tessara::placeCopiedPacket(first.get(), {1, 8}, {1, 8}, 0, lastDts);
    EXPECT_EQ(first->dts, -2);
    EXPECT_EQ(first->pts, 0);
    PacketPtr second = timed(2, -2);
    tessara::placeCopiedPacket(second.get(), {1, 8}, {1, 8}, 0, lastDts);
    EXPECT_EQ(second->dts, -1);
    EXPECT_EQ(second->pts, 2);
}

}  // namespace
