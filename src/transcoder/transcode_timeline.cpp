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

// Samples [first, last) of `frame` in a frame of their own, stamped with their own time.
FramePtr copySamples(const AVFrame* frame, AVRational timeBase, int first, int last) {
    FramePtr out = allocFrame();
    if (!out) return {};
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
    out->pts = frame->pts + av_rescale_q(first, AVRational{1, frame->sample_rate}, timeBase);
    return out;
}

}  // namespace

void TimeOrigin::reset(int streams) {
    firsts_.assign(static_cast<size_t>(std::max(streams, 0)), std::nullopt);
    origin_.reset();
    fixed_ = false;
}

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
    if (fromUs != kUnboundedStart && fromUs > *start) {
        first = av_rescale_q(fromUs - *start, kMicroseconds, sampleTime);
    }
    if (toUs != kUnboundedEnd)
        last = std::min(last, av_rescale_q(toUs - *start, kMicroseconds, sampleTime));
    first = std::clamp<int64_t>(first, 0, count);
    last = std::clamp<int64_t>(last, 0, count);
    if (first == 0 && last == count) return frame;
    if (last <= first) return {};
    if (first == 0) {
        // Dropping the tail only needs a shorter count; the buffers stay as they are.
        frame->nb_samples = static_cast<int>(last);
        return frame;
    }
    return copySamples(frame.get(), timeBase, static_cast<int>(first), static_cast<int>(last));
}

}  // namespace tessara
