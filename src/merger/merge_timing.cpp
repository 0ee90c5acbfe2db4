#include "merger/merge_timing.h"

#include <algorithm>

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

namespace tessara {

std::optional<int64_t> containerDurationMs(const AVFormatContext* context) {
    if (context == nullptr || context->duration == AV_NOPTS_VALUE || context->duration <= 0) {
        return std::nullopt;
    }
    return context->duration * 1000 / AV_TIME_BASE;
}

int64_t containerStartMs(const AVFormatContext* context) {
    if (context == nullptr || context->start_time == AV_NOPTS_VALUE) return 0;
    return context->start_time * 1000 / AV_TIME_BASE;
}

std::optional<int64_t> packetTimeMs(const AVPacket& packet, AVRational timeBase) {
    const int64_t time = packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts;
    if (time == AV_NOPTS_VALUE) return std::nullopt;
    return av_rescale_q(time, timeBase, kMilliseconds);
}

void SourceExtent::see(const AVPacket& packet, AVRational timeBase) {
    const int64_t time = packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts;
    if (time == AV_NOPTS_VALUE) return;
    const int64_t end = time + std::max<int64_t>(packet.duration, 0);
    endMs_ = std::max(endMs_, av_rescale_q(end, timeBase, kMilliseconds));
}

int64_t sourceLengthMs(std::optional<int64_t> durationMs, const SourceExtent& extent) {
    return durationMs ? *durationMs : extent.endMs();
}

float sourcePercent(int64_t timeMs, int64_t startMs, std::optional<int64_t> durationMs) {
    if (!durationMs) return 0.0f;
    const int64_t percent = (timeMs - startMs) * 100 / *durationMs;
    return static_cast<float>(std::clamp<int64_t>(percent, 0, 100));
}

void placeCopiedPacket(AVPacket* packet, AVRational source, AVRational target, int64_t offsetMs,
                       int64_t& lastDts) {
    // Leaves missing timestamps missing and converts the duration as well.
    av_packet_rescale_ts(packet, source, target);
    const int64_t shift = av_rescale_q(offsetMs, kMilliseconds, target);
    if (packet->pts != AV_NOPTS_VALUE) packet->pts += shift;
    if (packet->dts != AV_NOPTS_VALUE) packet->dts += shift;
    // AV_NOPTS_VALUE is INT64_MIN, so a missing pts is raised to dts here and a missing dts
    // to the next free tick below.
    if (packet->pts < packet->dts) packet->pts = packet->dts;
    const int64_t next = lastDts + 1;
    if (packet->dts < next) {
        if (packet->pts < next) packet->pts = next;
        packet->dts = next;
    }
    lastDts = packet->dts;
}

}  // namespace tessara
