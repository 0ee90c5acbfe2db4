#include "media/video_lane.h"

#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "media/encode_stage.h"
#include "exec/log.h"
#include "media/video_filter.h"

namespace tessara {
namespace {

// Pictures waiting for each stage: enough to ride out the unevenness of the stages on either
// side, few enough to hold little memory (at most this many bytes of pictures the size of the
// first one per queue; the decoder's queue holds packets, about one picture each).
constexpr size_t kQueuedPictures = 3;
constexpr size_t kQueuedPictureBytes = size_t{32} << 20;

VideoLane::Timing timingOf(const AVCodecContext* context) {
    if (context == nullptr) return {};
    return {context->time_base, context->framerate};
}

}  // namespace

std::string stageTimesLine(const std::string& what, const std::string& doing,
                           const StageTimes& times) {
    char line[200];
    std::snprintf(line, sizeof(line),
                  "%s stage: %s %.3f s, waiting for input %.3f s, input held back %.3f s.",
                  what.c_str(), doing.c_str(), times.working, times.idle, times.heldBack);
    return line;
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
    filterStage_ = std::make_unique<SerialStage<FramePtr, FramePtr>>(
        capacity, [this](FramePtr picture) { return filterHead(std::move(picture)); });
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
    if (!filterStage_) {
        if (!picture) {
            filtered_.splice(filtered_.end(), filter_->filter(FramePtr()));
            return;
        }
        overlap(*picture);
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
    log(LogTag::videoFilter, stageTimesLine(what_ + " filter", "filtering", filterStage_->times()));
    if (filterTailStage_) {
        log(LogTag::videoFilter,
            stageTimesLine(what_ + " filter tail", "filtering", filterTailStage_->times()));
    }
    what_.clear();
}

}  // namespace tessara
