#include "merger/merge_timing.h"

#include <algorithm>
#include <cstdint>

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

#include "media/media_time.h"

namespace tessara {
namespace {

// time + shift, held at the ends of the range (a damaged file's times may lie next to them).
int64_t shifted(int64_t time, int64_t shift) {
    int64_t out = 0;
    if (!__builtin_add_overflow(time, shift, &out)) return out;
    return shift > 0 ? INT64_MAX : INT64_MIN + 1;
}

}  // namespace

std::optional<int64_t> containerDurationMs(const AVFormatContext* context) {
    if (context == nullptr || context->duration == AV_NOPTS_VALUE || context->duration <= 0) {
        return std::nullopt;
    }
    // Microseconds to milliseconds by division alone: whatever a file claims, nothing
    // overflows. Below a millisecond the container tells nothing usable (and the percentages
    // would divide by it).
    const int64_t ms = context->duration / (AV_TIME_BASE / 1000);
    if (ms <= 0) return std::nullopt;
    return ms;
}

int64_t containerStartMs(const AVFormatContext* context) {
    return mediaStartUs(context) / (AV_TIME_BASE / 1000);
}

std::optional<int64_t> packetTimeMs(const AVPacket& packet, AVRational timeBase) {
    const int64_t time = packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts;
    if (time == AV_NOPTS_VALUE) return std::nullopt;
    return av_rescale_q(time, timeBase, kMilliseconds);
}

void SourceExtent::see(const AVPacket& packet, AVRational timeBase) {
    const int64_t time = packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts;
    if (time == AV_NOPTS_VALUE) return;
    int64_t end = 0;
    // Damaged files put times next to the top of the range.
    if (__builtin_add_overflow(time, std::max<int64_t>(packet.duration, 0), &end)) end = time;
    endMs_ = std::max(endMs_, av_rescale_q(end, timeBase, kMilliseconds));
    endUs_ = std::max(endUs_, av_rescale_q(end, timeBase, kMergeMicroseconds));
}

int64_t sourceLengthMs(const AVFormatContext* context, const SourceExtent& extent) {
    int64_t packetsMs = 0;
    if (__builtin_sub_overflow(extent.endMs(), containerStartMs(context), &packetsMs)) packetsMs = 0;
    packetsMs = std::max<int64_t>(packetsMs, 0);
    // A file cut short (or a header that was never updated) states more than it holds: the
    // next source goes where the packets end, not after a stretch of nothing.
    if (packetsMs > 0) return packetsMs;
    const std::optional<int64_t> durationMs = containerDurationMs(context);
    if (!durationMs || durationIsEstimated(context)) return 0;
    return *durationMs;
}

int64_t sourceLengthUs(const AVFormatContext* context, const SourceExtent& extent) {
    int64_t packetsUs = 0;
    if (__builtin_sub_overflow(extent.endUs(), mediaStartUs(context), &packetsUs)) packetsUs = 0;
    if (packetsUs > 0) return packetsUs;
    const std::optional<int64_t> durationMs = containerDurationMs(context);
    if (!durationMs || durationIsEstimated(context)) return 0;
    return context->duration;
}

std::optional<int64_t> JoinedTimeline::see(const AVPacket& packet, AVRational timeBase) {
    extent_.see(packet, timeBase);
    const std::optional<int64_t> time = packetTimeMs(packet, timeBase);
    if (time) reachedMs_ = std::max(reachedMs_, *time);
    return time;
}

int64_t JoinedTimeline::audioOffset(AVRational timeBase) const {
    const int64_t sourceStart = av_rescale_q(startMs_, kMilliseconds, timeBase);
    return std::max(sourceStart, nextAudioPts_ - sourceSamples_);
}

void JoinedTimeline::audioEncoded(int64_t offset, int samples) {
    sourceSamples_ += samples;
    nextAudioPts_ = offset + sourceSamples_;
}

void JoinedTimeline::endSource(const AVFormatContext* context) {
    startMs_ += sourceLengthMs(context, extent_);
    startUs_ += sourceLengthUs(context, extent_);
    extent_ = {};
    reachedMs_ = 0;
    sourceSamples_ = 0;
}

float sourcePercent(int64_t timeMs, int64_t startMs, std::optional<int64_t> durationMs) {
    if (!durationMs || *durationMs <= 0) return 0.0f;
    // 128 bits: a damaged file's times may lie anywhere in the 64-bit range.
    const __int128 percent = (static_cast<__int128>(timeMs) - startMs) * 100 / *durationMs;
    return static_cast<float>(std::clamp<__int128>(percent, 0, 100));
}

void placeCopiedPacket(AVPacket* packet, AVRational source, AVRational target, int64_t offsetUs,
                       int64_t& lastDts, int64_t step, bool reordered) {
    // Leaves missing timestamps missing and converts the duration as well.
    av_packet_rescale_ts(packet, source, target);
    const int64_t shift = av_rescale_q(offsetUs, kMergeMicroseconds, target);
    if (packet->pts != AV_NOPTS_VALUE) packet->pts = shifted(packet->pts, shift);
    if (packet->dts != AV_NOPTS_VALUE) packet->dts = shifted(packet->dts, shift);
    if (packet->pts != AV_NOPTS_VALUE && packet->dts != AV_NOPTS_VALUE &&
        packet->pts < packet->dts) {
        // A dts past the pts is the wrong one of the two (a stream whose first dts is missing
        // numbers the rest from its first pts). Raising the pts would show the picture where
        // the next one is shown: both go to the middle one of pts, dts and the next free tick.
        const int64_t free = lastDts != kNoDts ? shifted(lastDts, step) : packet->pts;
        packet->pts = packet->dts = std::clamp(free, packet->pts, packet->dts);
    }
    // The first packet: a dts of its own, else its pts, else 0.
    const int64_t next = lastDts != kNoDts                 ? shifted(lastDts, step)
                         : packet->dts != AV_NOPTS_VALUE ? packet->dts
                         : packet->pts != AV_NOPTS_VALUE ? packet->pts
                                                         : 0;
    // AV_NOPTS_VALUE is INT64_MIN, so a missing pts is raised to dts here and a missing dts
    // to the next free tick below.
    const bool keepsNoPts = reordered && packet->pts == AV_NOPTS_VALUE;
    if (packet->pts < packet->dts && !keepsNoPts) packet->pts = packet->dts;
    if (packet->dts < next) {
        if (packet->pts < next && !keepsNoPts) packet->pts = next;
        packet->dts = next;
    }
    lastDts = packet->dts;
}

int64_t sourceMoveUs(const AVPacket& packet, AVRational source, AVRational target,
                     int64_t offsetUs, int64_t lastDts, int64_t step) {
    const int64_t time = packet.dts != AV_NOPTS_VALUE ? packet.dts : packet.pts;
    if (lastDts == kNoDts || time == AV_NOPTS_VALUE) return 0;
    const int64_t placed = shifted(av_rescale_q(time, source, target),
                                   av_rescale_q(offsetUs, kMergeMicroseconds, target));
    const int64_t next = shifted(lastDts, step);
    if (placed >= next) return 0;
    int64_t missing = 0;
    if (__builtin_sub_overflow(next, placed, &missing)) return 0;
    return av_rescale_q_rnd(missing, target, kMergeMicroseconds, AV_ROUND_UP);
}

}  // namespace tessara
