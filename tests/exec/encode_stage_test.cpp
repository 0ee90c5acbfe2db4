#include "media/encode_stage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "media/encoder.h"
#include "media/utils.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace tessara {
namespace {

constexpr int kPictures = 40;

Encoder mpeg4Encoder() {
    VideoParams params;
    params.codecId = AV_CODEC_ID_MPEG4;
    params.frameRate = {25, 1};
    params.pixelFormat = AV_PIX_FMT_YUV420P;
    params.width = 64;
    params.height = 48;
    return Encoder(params,
                   [](AVCodecContext* context) {
                       context->thread_count = 2;
                       context->max_b_frames = 2;  // the encoder keeps pictures back
                       return true;
                   },
                   {}, false);
}

// A picture whose content changes with `index`, so every packet differs.
FramePtr picture(int index) {
    FramePtr frame = allocFrame();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = 64;
    frame->height = 48;
    if (av_frame_get_buffer(frame.get(), 0) < 0) return {};
    for (int plane = 0; plane < 3; ++plane) {
        const int rows = plane == 0 ? 48 : 24;
        for (int y = 0; y < rows; ++y) {
            for (int x = 0; x < frame->linesize[plane]; ++x) {
                frame->data[plane][y * frame->linesize[plane] + x] =
                    static_cast<uint8_t>((x * 3 + y * 5 + index * 7 + plane * 11) & 0xff);
            }
        }
    }
    return frame;
}

struct Packet {
    int64_t pts;
    int64_t dts;
    std::string bytes;
    bool operator==(const Packet&) const = default;
};

void collect(std::vector<Packet>& into, PacketList packets) {
    for (const PacketPtr& packet : packets) {
        into.push_back({packet->pts, packet->dts,
                        std::string(reinterpret_cast<const char*>(packet->data),
                                    static_cast<size_t>(packet->size))});
    }
}

std::vector<Packet> encodedDirectly() {
    Encoder encoder = mpeg4Encoder();
    std::vector<Packet> packets;
    for (int i = 0; i < kPictures; ++i) collect(packets, encoder.encodeAt(picture(i), i * 2));
    collect(packets, encoder.flush());
    return packets;
}

class EncodeStageQueue : public ::testing::TestWithParam<size_t> {};

// Packets taken as they come, and the rest at the end, are exactly those of the encoder's own
// calls on this thread, in their order, however short the queue.
TEST_P(EncodeStageQueue, GivesTheEncodersOwnPacketsInOrder) {
    const std::vector<Packet> expected = encodedDirectly();
    ASSERT_GT(expected.size(), static_cast<size_t>(kPictures) - 1);
    Encoder encoder = mpeg4Encoder();
    ASSERT_TRUE(encoder.isOpen());
    std::vector<Packet> packets;
    {
        EncodeStage stage(encoder, GetParam());
        for (int i = 0; i < kPictures; ++i) {
            stage.encodeAt(picture(i), i * 2);
            if (i % 3 == 0) collect(packets, stage.ready());
        }
        collect(packets, stage.finish());
        // Nothing is taken once the stream has ended.
        stage.encodeAt(picture(0), 1000);
        EXPECT_TRUE(stage.finish().empty());
        EXPECT_TRUE(stage.ready().empty());
    }
    EXPECT_EQ(packets, expected);
}

INSTANTIATE_TEST_SUITE_P(Capacities, EncodeStageQueue, ::testing::Values(0, 1, 3, 64));

// A job destroyed while it runs drops its stage with pictures still queued and unflushed: the
// stage ends without waiting for them, and the encoder can then be released.
TEST(EncodeStage, EndsWithPicturesStillQueued) {
    Encoder encoder = mpeg4Encoder();
    ASSERT_TRUE(encoder.isOpen());
    {
        EncodeStage stage(encoder, 4);
        for (int i = 0; i < kPictures; ++i) stage.encodeAt(picture(i), i);
    }
    {
        EncodeStage never(encoder, 4);
    }
    encoder.close();
    EXPECT_FALSE(encoder.isOpen());
}

struct QueueCase {
    int width;
    int height;
    AVPixelFormat format;
    size_t pictures;
};

// 32 MiB and at most 8: 720p and 1080p pictures fill the queue, 4K ones only two places.
TEST(EncodeStage, QueueLengthFollowsThePictureSize) {
    const std::vector<QueueCase> cases = {
        {1280, 720, AV_PIX_FMT_YUV420P, 8},   {1920, 1080, AV_PIX_FMT_YUV420P, 8},
        {2560, 1440, AV_PIX_FMT_YUV420P, 6},  {3840, 2160, AV_PIX_FMT_YUV420P, 2},
        {7680, 4320, AV_PIX_FMT_YUV420P, 2},  {1920, 1080, AV_PIX_FMT_NONE, 8},
    };
    for (const QueueCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        FramePtr frame = allocFrame();
        frame->width = c.width;
        frame->height = c.height;
        frame->format = c.format;
        EXPECT_EQ(picturesWithin(*frame, size_t{32} << 20, 8), c.pictures);
    }
}

}  // namespace
}  // namespace tessara
