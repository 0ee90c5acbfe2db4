#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include "media/handles.h"
#include "media/media_time.h"

namespace tessara {
namespace {

TEST(EncodingFrameRate, RatesOf1001thsAreExactOthersKeepTheNearestSmallFraction) {
    struct Case {
        double rate;
        AVRational want;
    };
    const Case cases[] = {
        {23.976, {24000, 1001}},       {24000.0 / 1001, {24000, 1001}},
        {29.97, {30000, 1001}},        {29.97003, {30000, 1001}},
        {29.984, {30000, 1001}},       {59.94, {60000, 1001}},
        {29.99, {2999, 100}},          {24.0, {24, 1}},
        {25.0, {25, 1}},               {30.0, {30, 1}},
        {15.0, {15, 1}},               {12.5, {25, 2}},
        {187.35, {3747, 20}},          {240.0, {240, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        const AVRational got = encodingFrameRate(c.rate);
        if (c.want.den == 100) {
            // Beyond 0.05 % the rule of small terms holds, which cannot give 1001ths.
            EXPECT_EQ(av_cmp_q(got, av_d2q(c.rate, 120)), 0);
            EXPECT_NE(got.den, 1001);
            continue;
        }
        EXPECT_EQ(got.num, c.want.num);
        EXPECT_EQ(got.den, c.want.den);
    }
}

TEST(MediaInstant, CountsFromTheContainersStart) {
    OutputContextPtr context = ownOutputContext(avformat_alloc_context());
    context->start_time = AV_NOPTS_VALUE;
    EXPECT_EQ(mediaInstantUs(context.get(), 1500), 1500000);
    context->start_time = 11378667;
    EXPECT_EQ(mediaStartUs(context.get()), 11378667);
    EXPECT_EQ(mediaInstantUs(context.get(), 1500), 12878667);
    EXPECT_EQ(mediaInstantUs(nullptr, 20), 20000);
}

TEST(PacketSpan, MeasuresFromTheFirstPacketToTheLatestEnd) {
    PacketPtr packet = allocPacket();
    PacketSpan full, gaps;
    // A raw stream's made-up times leave a hole of one frame after its first picture: the
    // durations tell its length.
    for (const int64_t pts : {0, 80, 120, 160}) {
        packet->pts = packet->dts = pts;
        packet->duration = 40;
        full.see(*packet, {1, 1000});
    }
    EXPECT_EQ(full.endUs(), 200000);
    EXPECT_EQ(full.lengthUs(), 160000);
    // Packets without a duration: the span from the first time on.
    for (const int64_t pts : {10000, 10040, 10080}) {
        packet->pts = packet->dts = pts;
        packet->duration = 0;
        gaps.see(*packet, {1, 1000});
    }
    EXPECT_EQ(gaps.firstUs(), 10000000);
    EXPECT_EQ(gaps.lengthUs(), 80000);
    // Pictures in bursts two seconds apart: the silent stretches count, as the times say.
    PacketSpan bursts;
    for (const int64_t pts : {0, 40, 2000, 2040, 4000}) {
        packet->pts = packet->dts = pts;
        packet->duration = 40;
        bursts.see(*packet, {1, 1000});
    }
    EXPECT_EQ(bursts.lengthUs(), 4040000);
}

}  // namespace
}  // namespace tessara
