/*
 * Checks each packet against the last dts kept for its stream. open() sizes that state and reads
 * the container's rules; before it, repair() finds no stream and returns false. A dts above its
 * pts is mended first, and the result then goes through the check against the last dts.
 */
#include "media/muxed_dts.h"

#include <algorithm>

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

namespace tessara {

void MuxedDts::open(const AVFormatContext* context) {
    streams_.assign(context->nb_streams, Stream{});
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        const AVMediaType type = context->streams[i]->codecpar->codec_type;
        streams_[i].timed = type == AVMEDIA_TYPE_AUDIO || type == AVMEDIA_TYPE_VIDEO ||
                            type == AVMEDIA_TYPE_SUBTITLE;
    }
    strict_ = (context->oformat->flags & AVFMT_TS_NONSTRICT) == 0;
    timestamps_ = (context->oformat->flags & AVFMT_NOTIMESTAMPS) == 0;
    repaired_ = 0;
}

bool MuxedDts::repair(AVPacket& packet) {
    if (!timestamps_ || packet.stream_index < 0 ||
        static_cast<size_t>(packet.stream_index) >= streams_.size()) {
        return false;
    }
    Stream& stream = streams_[static_cast<size_t>(packet.stream_index)];
    bool changed = false;
    // The smallest dts the muxer takes after the last one; the first packet passes as it is.
    const bool follows = stream.last != INT64_MIN;
    // INT64_MAX has no next tick, and adding one would overflow.
    const int64_t next = follows && stream.last < INT64_MAX ? stream.last + (strict_ ? 1 : 0)
                                                            : stream.last;
    if (packet.dts != AV_NOPTS_VALUE && packet.pts != AV_NOPTS_VALUE && packet.dts > packet.pts) {
        // The middle one of pts, dts and the tick after the last dts.
        const int64_t after = follows && stream.last < INT64_MAX ? stream.last + 1 : packet.pts;
        // With a last dts of 10, pts 9 and dts 14 both become 11; pts 5 and dts 8 both become 8,
        // which the next step lifts further if the stream is timed.
        packet.pts = packet.dts = std::clamp(after, packet.pts, packet.dts);
        changed = true;
    }
    if (stream.timed && follows && packet.dts != AV_NOPTS_VALUE && packet.dts < next) {
        if (packet.pts != AV_NOPTS_VALUE && packet.pts >= packet.dts) {
            packet.pts = std::max(packet.pts, next);
        }
        packet.dts = next;
        changed = true;
    }
    // Taken after the repair, so the next packet is measured against the corrected dts.
    if (packet.dts != AV_NOPTS_VALUE) stream.last = packet.dts;
    if (changed) ++repaired_;
    return changed;
}

}  // namespace tessara
