#include "media/source_clock.h"

#include <algorithm>

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

namespace tessara {
namespace {

// FFmpeg's dts_delta_threshold: a jump this long either way is a new clock.
constexpr int64_t kJumpUs = 10 * int64_t{AV_TIME_BASE};
// A jump back this long is one as well.
constexpr int64_t kBackUs = AV_TIME_BASE / 10;
// Times beyond this are damage, not a clock (a year; rescaling stays far from overflow).
constexpr int64_t kSaneUs = int64_t{365} * 24 * 3600 * AV_TIME_BASE;

bool sane(int64_t us) { return us > -kSaneUs && us < kSaneUs; }

}  // namespace

void SourceClock::open(const AVFormatContext* context) {
    opened_ = true;
    restarts_ = context->iformat != nullptr && (context->iformat->flags & AVFMT_TS_DISCONT) != 0;
    streams_.resize(context->nb_streams);
    const int video = av_find_best_stream(const_cast<AVFormatContext*>(context), AVMEDIA_TYPE_VIDEO,
                                          -1, -1, nullptr, 0);
    leading_ = video >= 0 ? video
                          : av_find_best_stream(const_cast<AVFormatContext*>(context),
                                                AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        const AVStream* stream = context->streams[i];
        Stream& s = streams_[i];
        s.num = stream->time_base.num;
        s.den = stream->time_base.den > 0 ? stream->time_base.den : 1;
        const AVMediaType type = stream->codecpar->codec_type;
        s.timed = type == AVMEDIA_TYPE_AUDIO || type == AVMEDIA_TYPE_VIDEO;
        const AVRational rate = stream->avg_frame_rate;
        if (type == AVMEDIA_TYPE_VIDEO && rate.num > 0 && rate.den > 0) {
            s.frameUs = av_rescale(AV_TIME_BASE, rate.den, rate.num);
        }
    }
}

bool SourceClock::place(const AVFormatContext* context, AVPacket& packet) {
    if (!opened_) open(context);
    if (packet.stream_index < 0 ||
        static_cast<size_t>(packet.stream_index) >= streams_.size()) {
        return false;
    }
    Stream& s = streams_[static_cast<size_t>(packet.stream_index)];
    const AVRational timeBase{s.num, s.den};
    auto toUs = [&](int64_t t) { return av_rescale_q(t, timeBase, AV_TIME_BASE_Q); };
    const int64_t shift = av_rescale_q(offsetUs_, AV_TIME_BASE_Q, timeBase);
    if (packet.dts != AV_NOPTS_VALUE) packet.dts += shift;
    if (packet.pts != AV_NOPTS_VALUE) packet.pts += shift;
    if (!s.timed || packet.dts == AV_NOPTS_VALUE || !sane(toUs(packet.dts))) return false;
    const int64_t dtsUs = toUs(packet.dts);
    std::optional<int64_t> delta;
    if (s.nextUs) {
        const int64_t d = dtsUs - *s.nextUs;
        const bool far = restarts_ && (d < -kJumpUs || d > kJumpUs);
        // Where the clock cannot restart, only the leading stream tells a new part: a damaged
        // Ogg's audio times jump back on their own while the pictures go on.
        const bool tells = restarts_ || packet.stream_index == leading_;
        if (far || (tells && s.reachedUs && dtsUs + kBackUs < *s.reachedUs)) delta = d;
    } else if (restarts_ && lastUs_) {
        // The first packet of a stream against the input's last one.
        const int64_t d = dtsUs - *lastUs_;
        if (d < -kJumpUs || d > kJumpUs) delta = d;
    }
    if (delta) {
        offsetUs_ -= *delta;
        const int64_t back = av_rescale_q(*delta, AV_TIME_BASE_Q, timeBase);
        packet.dts -= back;
        if (packet.pts != AV_NOPTS_VALUE) packet.pts -= back;
        ++jumps_;
    }
    const int64_t placedUs = toUs(packet.dts);
    const int64_t lengthUs = packet.duration > 0 ? toUs(packet.duration) : s.frameUs;
    s.nextUs = placedUs + lengthUs;
    // As FFmpeg's copy, what a stream reached counts its dts only: a reordered picture's pts
    // lies ahead of the next packets' dts.
    s.reachedUs = s.reachedUs && !delta ? std::max(*s.reachedUs, placedUs) : placedUs;
    lastUs_ = placedUs;
    return delta.has_value();
}

}  // namespace tessara
