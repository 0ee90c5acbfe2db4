#include "media/video_lane.h"

#include <algorithm>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "media/encode_stage.h"
#include "exec/log.h"
#include "media/utils.h"
#include "media/video_filter.h"

namespace tessara {
namespace {

// Pictures waiting for each stage: enough to ride out the unevenness of the stages on either
// side, few enough to hold little memory (at most this many bytes of pictures the size of the
// first one per queue; the decoder's queue holds packets, about one picture each).
constexpr size_t kQueuedPictures = 3;
constexpr size_t kQueuedPictureBytes = size_t{32} << 20;
constexpr int kMostHeadCopies = 2;

// Each copy of an independent first part at work holds a picture of its own, in float RGB for
// a tone-mapping chain: copies only while one such picture of the source's size stays within
// the bytes a queue may hold.
size_t headCopiesFor(const AVFrame& first, size_t most) {
    const size_t floatPicture = static_cast<size_t>(std::max(first.width, 0)) *
                                static_cast<size_t>(std::max(first.height, 0)) * 3 * sizeof(float);
    return floatPicture <= kQueuedPictureBytes ? most : 1;
}

VideoLane::Timing timingOf(const AVCodecContext* context) {
    if (context == nullptr) return {};
    return {context->time_base, context->framerate};
}

}  // namespace

size_t VideoLane::defaultHeadCopies() {
    return static_cast<size_t>(std::clamp(codecThreadCount() / 4, 1, kMostHeadCopies));
}

VideoLane::~VideoLane() { close(); }

void VideoLane::openWith(DecodeCall decode, ContextCall context, VideoFilter& filter,
                         std::string what) {
    close();
    decode_ = std::move(decode);
    context_ = std::move(context);
    filter_ = &filter;
    what_ = std::move(what);
}

void VideoLane::close() {
    filterHeads_.reset();
    filterStage_.reset();
    filterTailStage_.reset();
    decodeStage_.reset();
    pending_.clear();
    filtered_.clear();
    decode_ = nullptr;
    context_ = nullptr;
    filter_ = nullptr;
    what_.clear();
}

VideoLane::DecodedList VideoLane::decodeHere(PacketPtr packet) {
    FrameList pictures = decode_(std::move(packet));
    const Timing timing = timingOf(context_());
    DecodedList out;
    for (FramePtr& picture : pictures) out.push_back(Decoded{std::move(picture), timing});
    return out;
}

void VideoLane::decode(PacketPtr packet) {
    if (!isOpen()) return;
    if (decodeStage_) {
        decodeStage_->push(std::move(packet));
    } else {
        pending_.splice(pending_.end(), decodeHere(std::move(packet)));
    }
}

VideoLane::DecodedList VideoLane::decoded() {
    DecodedList out = std::exchange(pending_, DecodedList());
    if (decodeStage_) out.splice(out.end(), decodeStage_->ready());
    return out;
}

VideoLane::DecodedList VideoLane::drainDecoder() {
    decode(PacketPtr());
    DecodedList out = std::exchange(pending_, DecodedList());
    if (decodeStage_) out.splice(out.end(), decodeStage_->drain());
    return out;
}

// From here on the decoder and the filter belong to the stages' threads.
void VideoLane::overlap(const AVFrame& first) {
    const size_t capacity = picturesWithin(first, kQueuedPictureBytes, kQueuedPictures);
    decodeStage_ = std::make_unique<SerialStage<PacketPtr, Decoded>>(
        capacity, [this](PacketPtr packet) { return decodeHere(std::move(packet)); });
    if (filter_->partCount() < 2) {
        filterStage_ = std::make_unique<SerialStage<FramePtr, FramePtr>>(
            capacity, [this](FramePtr picture) { return filter_->filter(std::move(picture)); });
        return;
    }
    // One picture waits for the tail while the head makes the next: each one held costs memory
    // and the tail gains nothing from more.
    filterTailStage_ = std::make_unique<SerialStage<FramePtr, FramePtr>>(
        1, [this](FramePtr picture) {
            return filter_->filterParts(1, filter_->partCount(), std::move(picture));
        });
    const size_t copies = headCopiesFor(first, headCopies_);
    if (copies > 1 && filter_->headIndependent() && filter_->copyHead(copies)) {
        filterHeads_ = std::make_unique<OrderedStage<FramePtr, FramePtr>>(
            copies, capacity,
            [this](size_t copy, FramePtr picture) {
                return filter_->filterHead(copy, std::move(picture));
            },
            [this](FrameList pictures) {
                for (FramePtr& picture : pictures) filterTailStage_->push(std::move(picture));
            });
        return;
    }
    filterStage_ = std::make_unique<SerialStage<FramePtr, FramePtr>>(
        capacity, [this](FramePtr picture) { return filterHead(std::move(picture)); });
}

// The end of input through the copies of the first part, then to the tail. The copies' threads
// are idle once the stage is drained.
void VideoLane::endHeadCopies() {
    filterHeads_->drain();
    for (size_t copy = 0; copy < filter_->headCopies(); ++copy) {
        for (FramePtr& passed : filter_->filterHead(copy, FramePtr())) {
            filterTailStage_->push(std::move(passed));
        }
    }
    filterTailStage_->push(FramePtr());
}

// The first part's pictures go on to the tail, and so does the end of input.
FrameList VideoLane::filterHead(FramePtr picture) {
    const bool end = !picture;
    for (FramePtr& passed : filter_->filterParts(0, 1, std::move(picture))) {
        filterTailStage_->push(std::move(passed));
    }
    if (end) filterTailStage_->push(FramePtr());
    return {};
}

void VideoLane::filter(FramePtr picture) {
    if (filter_ == nullptr) return;
    if (!filterStage_ && !filterHeads_) {
        if (!picture) {
            filtered_.splice(filtered_.end(), filter_->filter(FramePtr()));
            return;
        }
        overlap(*picture);
    }
    if (filterHeads_) {
        if (picture) {
            filterHeads_->push(std::move(picture));
        } else {
            endHeadCopies();
        }
        return;
    }
    filterStage_->push(std::move(picture));
}

FrameList VideoLane::filtered() {
    FrameList out = std::exchange(filtered_, FrameList());
    if (filterStage_) out.splice(out.end(), filterStage_->ready());
    if (filterTailStage_) out.splice(out.end(), filterTailStage_->ready());
    return out;
}

FrameList VideoLane::drainFilter() {
    FrameList out = std::exchange(filtered_, FrameList());
    // The head first: once it has nothing left, everything it had is in the tail's queue.
    if (filterStage_) out.splice(out.end(), filterStage_->drain());
    if (filterHeads_) filterHeads_->drain();
    if (filterTailStage_) out.splice(out.end(), filterTailStage_->drain());
    return out;
}

FrameList VideoLane::finishFilter() {
    filter(FramePtr());
    return drainFilter();
}

void VideoLane::logTimes() {
    if (what_.empty() || !decodeStage_) return;
    log(LogTag::decoder, stageTimesLine(what_ + " decode", "decoding", decodeStage_->times()));
    const StageTimes head = filterHeads_ ? filterHeads_->times() : filterStage_->times();
    log(LogTag::videoFilter, stageTimesLine(what_ + " filter", "filtering", head));
    if (filterTailStage_) {
        log(LogTag::videoFilter,
            stageTimesLine(what_ + " filter tail", "filtering", filterTailStage_->times()));
    }
    what_.clear();
}

}  // namespace tessara
