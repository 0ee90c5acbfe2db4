/*
 * Feeds an Encoder through a bounded queue: pushed pictures reach work by way of stage_, and
 * packets come back from ready along the way and from finish at the end. An item without a picture
 * marks the end and makes work flush the encoder. VideoEncodeRun creates its stage at the first
 * picture, whose size decides the queue's length.
 */
#include "media/encode_stage.h"

#include <algorithm>
#include <memory>
#include <utility>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

#include "exec/log.h"

namespace tessara {
namespace {

// Filtered pictures waiting for the video encoder's own thread: enough to ride out the
// unevenness of both sides, few enough to hold little memory (at most this many bytes).
constexpr size_t kQueuedPictures = 8;
constexpr size_t kQueuedPictureBytes = size_t{32} << 20;

}  // namespace

// With 32 MiB and at most 8, a 1920x1080 yuv420p picture (3110400 bytes) fits 10 times and gives
// 8; a 3840x2160 one gives 2. The minimum of 2 holds even when two pictures exceed the budget.
size_t picturesWithin(const AVFrame& picture, size_t bytes, size_t most) {
    constexpr size_t kLeast = 2;
    const int size = av_image_get_buffer_size(static_cast<AVPixelFormat>(picture.format),
                                              picture.width, picture.height, 1);
    if (size <= 0) return std::max(most, kLeast);
    return std::clamp(bytes / static_cast<size_t>(size), kLeast, std::max(most, kLeast));
}

EncodeStage::EncodeStage(Encoder& encoder, size_t capacity, std::string what)
    : encoder_(encoder),
      what_(std::move(what)),
      stage_(capacity, [this](Item item) { return work(std::move(item)); }) {}

EncodeStage::~EncodeStage() = default;

void EncodeStage::encodeAt(FramePtr picture, int64_t pts) {
    // A null picture must not get through, since work would take it for the end marker.
    if (picture) push(Item{std::move(picture), pts});
}

void EncodeStage::encode(FramePtr frame) {
    if (frame) push(Item{std::move(frame), std::nullopt});
}

void EncodeStage::push(Item item) {
    if (!finished_) stage_.push(std::move(item));
}

PacketList EncodeStage::ready() { return stage_.ready(); }

PacketList EncodeStage::finish() {
    if (!finished_) {
        // A second call pushes no second marker, and later pictures are dropped by push.
        finished_ = true;
        stage_.push(Item{});
    }
    PacketList packets = stage_.drain();
    if (!what_.empty()) {
        log(LogTag::encoder, stageTimesLine(what_, "encoding", stage_.times()));
        what_.clear();
    }
    return packets;
}

PacketList EncodeStage::work(Item item) {
    if (!item.picture) return encoder_.flush();
    return item.pts ? encoder_.encodeAt(std::move(item.picture), *item.pts)
                    : encoder_.encode(std::move(item.picture));
}

void VideoEncodeRun::encodeAt(Encoder& encoder, FramePtr picture, int64_t pts) {
    if (!stage_) {
        // Only the first call's encoder and picture size count; later calls reuse the stage.
        stage_ = std::make_unique<EncodeStage>(
            encoder, picturesWithin(*picture, kQueuedPictureBytes, kQueuedPictures), "video");
    }
    stage_->encodeAt(std::move(picture), pts);
}

PacketList VideoEncodeRun::ready() { return stage_ ? stage_->ready() : PacketList(); }

PacketList VideoEncodeRun::finish(Encoder& encoder) {
    // Without any picture there is no stage, so the encoder is flushed directly.
    return stage_ ? stage_->finish() : encoder.flush();
}

}  // namespace tessara
