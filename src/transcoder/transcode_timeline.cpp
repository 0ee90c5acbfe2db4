/*
 * Finds the common start of a job's streams and cuts decoded audio to the sample. First timestamps
 * are noted per stream while frames and packets wait; once due() holds, fix() settles the origin
 * and returns the waiting items, and later audio is placed relative to it. Offsets asked for
 * earlier would count from 0, so the origin must be fixed first. Timestamps keep their own time
 * base until they are compared or converted.
 */
#include "transcoder/transcode_timeline.h"

#include <algorithm>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
#include <libavutil/samplefmt.h>
}

#include "media/compat.h"
#include "exec/log.h"

namespace tessara {
namespace {

// Frames (or packets) held back while the streams' first timestamps are still unknown; past
// this, the origin is fixed from the streams seen so far.
constexpr size_t kMaxHeld = 64;

// Samples [first, last) of `frame` in a frame of their own, stamped with their own time.
FramePtr copySamples(const AVFrame* frame, AVRational timeBase, int first, int last) {
    FramePtr out = allocFrame();
    if (!out) return {};
    // Format, channels and sample count must be set before av_frame_get_buffer, which sizes the
    // buffers from them.
    out->format = frame->format;
    out->sample_rate = frame->sample_rate;
    compat::setChannelMask(out.get(), compat::channelMask(frame), compat::channelCount(frame));
    out->nb_samples = last - first;
    int result = av_frame_get_buffer(out.get(), 0);
    if (result >= 0) result = av_frame_copy_props(out.get(), frame);
    if (result < 0) {
        logError(LogTag::avtranscoder, result);
        return {};
    }
    av_samples_copy(out->extended_data, frame->extended_data, 0, first, last - first,
                    compat::channelCount(frame), static_cast<AVSampleFormat>(frame->format));
    // Has to follow av_frame_copy_props, which copies the old pts. Skipping 480 samples at 48000
    // Hz adds 10 ms, which is 10 in a time base of 1/1000.
    out->pts = frame->pts + av_rescale_q(first, AVRational{1, frame->sample_rate}, timeBase);
    return out;
}

}  // namespace

// A negative count becomes zero slots instead of a huge size. With zero slots complete() is true
// at once.
void TimeOrigin::reset(int streams) {
    firsts_.assign(static_cast<size_t>(std::max(streams, 0)), std::nullopt);
    origin_.reset();
    fixed_ = false;
}

// Slots out of range are ignored, -1 included. A timestamp noted after fix() is stored but no
// longer moves the origin.
void TimeOrigin::note(int slot, int64_t timestamp, AVRational timeBase) {
    if (slot < 0 || static_cast<size_t>(slot) >= firsts_.size()) return;
    if (timestamp == AV_NOPTS_VALUE || firsts_[slot]) return;
    firsts_[slot] = StreamTime{timestamp, timeBase};
}

bool TimeOrigin::hasFirst(int slot) const {
    return slot >= 0 && static_cast<size_t>(slot) < firsts_.size() && firsts_[slot].has_value();
}

std::optional<int64_t> TimeOrigin::firstMicroseconds(int slot) const {
    if (!hasFirst(slot)) return std::nullopt;
    const StreamTime& first = *firsts_[static_cast<size_t>(slot)];
    return toMicroseconds(first.value, first.timeBase);
}

bool TimeOrigin::complete() const {
    return std::all_of(firsts_.begin(), firsts_.end(), [](const auto& first) { return first; });
}

void TimeOrigin::fix() {
    if (fixed_) return;
    fixed_ = true;
    for (const auto& first : firsts_) {
        if (!first) continue;
        // av_compare_ts compares across time bases: 9000 at 1/90000 is 0.1 s and 2400 at 1/48000
        // is 0.05 s, so the second becomes the origin. On a tie the lower slot stays.
        if (!origin_ ||
            av_compare_ts(first->value, first->timeBase, origin_->value, origin_->timeBase) < 0) {
            origin_ = first;
        }
    }
}

int64_t TimeOrigin::in(AVRational timeBase) const {
    if (!fixed_ || !origin_) return 0;
    return av_rescale_q(origin_->value, origin_->timeBase, timeBase);
}

std::optional<int64_t> toMicroseconds(int64_t timestamp, AVRational timeBase) {
    if (timestamp == AV_NOPTS_VALUE) return std::nullopt;
    return av_rescale_q(timestamp, timeBase, kMicroseconds);
}

FramePtr trimAudioFrame(FramePtr frame, AVRational timeBase, int64_t fromUs, int64_t toUs) {
    if (!frame || frame->sample_rate <= 0 || frame->nb_samples <= 0) return frame;
    const std::optional<int64_t> start = toMicroseconds(frame->pts, timeBase);
    if (!start) return frame;
    const AVRational sampleTime{1, frame->sample_rate};
    const int64_t count = frame->nb_samples;
    int64_t first = 0;
    int64_t last = count;
    // The unbounded value is tested before the subtraction, which could overflow with it. With a
    // start at 1000000 and fromUs at 1010000, 480 samples are skipped at 48000 Hz.
    if (fromUs != kUnboundedStart && fromUs > *start) {
        first = av_rescale_q(fromUs - *start, kMicroseconds, sampleTime);
    }
    if (toUs != kUnboundedEnd)
        last = std::min(last, av_rescale_q(toUs - *start, kMicroseconds, sampleTime));
    // A cut beyond either end of the frame is brought back to it: a start after the frame gives
    // first == count and an end before it gives last == 0, so both come out empty below.
    first = std::clamp<int64_t>(first, 0, count);
    last = std::clamp<int64_t>(last, 0, count);
    if (first == 0 && last == count) return frame;
    if (last <= first) return {};
    if (first == 0) {
        // Dropping the tail only needs a shorter count; the buffers stay as they are.
        frame->nb_samples = static_cast<int>(last);
        return frame;
    }
    // Cutting the front moves the first sample, so the rest goes into a new frame with a later
    // pts.
    return copySamples(frame.get(), timeBase, static_cast<int>(first), static_cast<int>(last));
}

void SourceTimeline::reset(int streams) {
    origin_.reset(streams);
    held_.clear();
    arrivals_ = 0;
    aheadFirstUs_.reset();
    audioOffset_.reset();
}

// Counts the calls of arrive(), not the length of held_, so a stream that stays silent cannot
// delay the origin without end.
bool SourceTimeline::due() const { return origin_.complete() || arrivals_ >= kMaxHeld; }

bool SourceTimeline::frameWaiting(int outputIndex) const {
    return std::any_of(held_.begin(), held_.end(), [outputIndex](const Held& item) {
        return item.frame && item.outputIndex == outputIndex;
    });
}

// The origin is fixed first, because the audio offset is measured from it. An offset set here
// makes a later placeAudio do nothing.
std::list<SourceTimeline::Held> SourceTimeline::fix(AVRational audioTimeBase) {
    origin_.fix();
    if (aheadFirstUs_) audioOffset_ = samplesSinceOrigin(*aheadFirstUs_, audioTimeBase);
    std::list<Held> waiting = std::move(held_);
    // A list that was moved from has unspecified contents, so it is emptied explicitly.
    held_.clear();
    return waiting;
}

void SourceTimeline::audioAhead(std::optional<int64_t> firstUs) {
    if (!aheadFirstUs_) aheadFirstUs_ = firstUs;
}

// An unknown time falls back to the origin itself, which gives an offset of 0.
void SourceTimeline::placeAudio(std::optional<int64_t> firstUs, AVRational timeBase) {
    if (!audioOffset_) {
        audioOffset_ = samplesSinceOrigin(firstUs.value_or(origin_.microseconds()), timeBase);
    }
}

int64_t SourceTimeline::samplesSinceOrigin(int64_t firstUs, AVRational timeBase) const {
    const int64_t sinceOrigin = firstUs - origin_.microseconds();
    // Audio can begin before the origin if that was fixed without waiting for it; the offset is
    // then 0, not negative. With the origin at 50000 and the audio at 100000 microseconds, the
    // offset is 2400 in a time base of 1/48000.
    return av_rescale_q(std::max<int64_t>(sinceOrigin, 0), kMicroseconds, timeBase);
}

}  // namespace tessara
