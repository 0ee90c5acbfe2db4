#include "media/packet_timer.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

namespace tessara {
namespace {

// Packets held while their pictures are still inside the decoder. A stream whose pictures stay
// away this long does not decode: its packets leave in decoding order.
constexpr size_t kMaxHeld = 256;

// One packet is one picture. The average rate is the pictures' rate on every version; for a
// field-coded stream without timestamps (raw H.264), FFmpeg 7 gives the field rate, twice
// the picture rate, as r_frame_rate.
AVRational frameRateOf(const AVStream* stream) {
    if (stream->avg_frame_rate.num > 0 && stream->avg_frame_rate.den > 0) {
        return stream->avg_frame_rate;
    }
    if (stream->r_frame_rate.num > 0 && stream->r_frame_rate.den > 0) return stream->r_frame_rate;
    return AVRational{25, 1};
}

}  // namespace

bool PacketTimer::needed(const AVFormatContext* context, const AVStream* stream,
                         const AVPacket& packet) {
    if (stream == nullptr || stream->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) return false;
    if (packet.pts == AV_NOPTS_VALUE && packet.dts == AV_NOPTS_VALUE) return true;
    const AVCodecID codec = stream->codecpar->codec_id;
    return context != nullptr && std::strcmp(context->iformat->name, "avi") == 0 &&
           (codec == AV_CODEC_ID_MPEG1VIDEO || codec == AV_CODEC_ID_MPEG2VIDEO ||
            codec == AV_CODEC_ID_MPEG4) &&
           stream->codecpar->video_delay > 0;
}

PacketTimer::PacketTimer(AVStream* stream, const AVPacket& first)
    : decoder_(stream, {}, OptionMap{}), timeBase_(stream->time_base) {
    frameTicks_ = std::max<int64_t>(1, av_rescale_q(1, av_inv_q(frameRateOf(stream)), timeBase_));
    delay_ = std::max(stream->codecpar->video_delay, 0);
    if (first.dts != AV_NOPTS_VALUE) start_ = first.dts;
}

PacketList PacketTimer::add(PacketPtr packet) {
    PacketPtr numbered = ownPacket(av_packet_clone(packet.get()));
    if (numbered && decoder_.isOpen()) {
        numbered->pts = sent_ * frameTicks_;
        numbered->dts = AV_NOPTS_VALUE;
        noteShown(decoder_.decode(std::move(numbered)));
    }
    ++sent_;
    held_.push_back(std::move(packet));
    return release(false);
}

PacketList PacketTimer::flush() {
    if (decoder_.isOpen()) noteShown(decoder_.flush());
    return release(true);
}

void PacketTimer::noteShown(FrameList pictures) {
    const AVCodecContext* context = decoder_.codecContext();
    for (const FramePtr& picture : pictures) {
        if (picture->pts == AV_NOPTS_VALUE) continue;
        const int64_t ticks = av_rescale_q(picture->pts, context->time_base, timeBase_);
        const int64_t number = (ticks + frameTicks_ / 2) / frameTicks_;
        shownAt_.emplace(number, shown_++);
    }
}

// Packet n is decoded n-th and shown k-th: pts k frames, dts n - delay frames, so that the
// pictures start at 0 and no pts lies below its dts.
PacketList PacketTimer::release(bool all) {
    PacketList out;
    while (!held_.empty()) {
        const auto shown = shownAt_.find(firstHeld_);
        const bool known = shown != shownAt_.end();
        if (!known && !all && held_.size() <= kMaxHeld) break;
        PacketPtr packet = std::move(held_.front());
        held_.pop_front();
        const int64_t position = known ? shown->second : firstHeld_;
        if (known) shownAt_.erase(shown);
        packet->dts = start_ + (firstHeld_ - delay_) * frameTicks_;
        packet->pts = std::max(start_ + position * frameTicks_, packet->dts);
        if (packet->duration <= 0) packet->duration = frameTicks_;
        ++firstHeld_;
        out.push_back(std::move(packet));
    }
    return out;
}

PacketList CopiedVideoTiming::pass(const AVFormatContext* context, AVStream* stream,
                                   PacketPtr packet, bool* started) {
    const bool starts = !timer_ && PacketTimer::needed(context, stream, *packet);
    if (started != nullptr) *started = starts;
    if (starts) timer_.emplace(stream, *packet);
    if (timer_) return timer_->add(std::move(packet));
    PacketList packets;
    packets.push_back(std::move(packet));
    return packets;
}

PacketList CopiedVideoTiming::flush() { return timer_ ? timer_->flush() : PacketList{}; }

}  // namespace tessara
