#include "media/media_time.h"

#include <algorithm>
#include <array>
#include <cmath>

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

namespace tessara {
namespace {

constexpr AVRational kMicroseconds{1, 1000000};

// Video rates whose fraction needs a denominator of 1001.
constexpr std::array<AVRational, 3> kNtscRates = {{{24000, 1001}, {30000, 1001}, {60000, 1001}}};
constexpr double kNtscTolerance = 0.0005;
constexpr int kMaxRateTerm = 120;
// No fraction of terms up to 120 lies above 120/1: a faster rate takes larger terms, held
// within the 16 bits that MPEG-4 Part 2 leaves for its time base.
constexpr int kMaxFastRateTerm = 65535;
constexpr int64_t kSeekLeadUs = 3 * 1000000 / 23;

// a + b, held at the ends of the range: damaged files put start times next to them.
int64_t addHeld(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    // Only operands of the same sign can overflow, so b alone tells the direction. INT64_MIN
    // itself is AV_NOPTS_VALUE, hence the + 1.
    return b > 0 ? INT64_MAX : INT64_MIN + 1;
}

}  // namespace

int64_t mediaStartUs(const AVFormatContext* context) {
    if (context == nullptr || context->start_time == AV_NOPTS_VALUE) return 0;
    return context->start_time;
}

int64_t mediaInstantUs(const AVFormatContext* context, int64_t mediaMs) {
    int64_t us = 0;
    if (__builtin_mul_overflow(mediaMs, int64_t{1000}, &us)) {
        us = mediaMs > 0 ? INT64_MAX : INT64_MIN + 1;
    }
    return addHeld(us, mediaStartUs(context));
}

int64_t mediaInstantIn(const AVFormatContext* context, const AVStream* stream, int64_t mediaMs) {
    // With a start time of 1400000 us, 2000 ms becomes 3400000 us, which is 306000 in a 1/90000
    // time base.
    return av_rescale_q(mediaInstantUs(context, mediaMs), kMicroseconds, stream->time_base);
}

int64_t seekLeadUs(const AVFormatContext* context) {
    if (context == nullptr || (context->iformat->flags & AVFMT_SEEK_TO_PTS) != 0) return 0;
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        if (context->streams[i]->codecpar->video_delay > 0) return kSeekLeadUs;
    }
    return 0;
}

bool durationIsEstimated(const AVFormatContext* context) {
    return context != nullptr && context->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE;
}

void PacketSpan::see(const AVPacket& packet, AVRational timeBase) {
    const int64_t duration =
        packet.duration > 0 ? av_rescale_q(packet.duration, timeBase, kMicroseconds) : 0;
    durationSumUs_ = addHeld(durationSumUs_, duration);
    if (duration <= 0) everyDurationKnown_ = false;
    longestUs_ = std::max(longestUs_, duration);
    const int64_t time = packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts;
    if (time == AV_NOPTS_VALUE) return;
    const int64_t at = av_rescale_q(time, timeBase, kMicroseconds);
    if (!seen_ || at < firstUs_) firstUs_ = at;
    endUs_ = seen_ ? std::max(endUs_, addHeld(at, duration)) : addHeld(at, duration);
    seen_ = true;
}

int64_t PacketSpan::lengthUs() const {
    if (!seen_) return durationSumUs_;
    int64_t span = 0;
    if (__builtin_sub_overflow(endUs_, firstUs_, &span)) span = INT64_MAX;
    // Durations rounded to microseconds may sum up a little apart from the times.
    const int64_t holeUs = addHeld(longestUs_, durationSumUs_ / 1000);
    if (everyDurationKnown_ && span <= addHeld(durationSumUs_, holeUs)) return durationSumUs_;
    return span;
}

double framesPerSecond(AVRational rate) {
    if (rate.num <= 0 || rate.den <= 0) return 0.0;
    return static_cast<double>(rate.num) / rate.den;
}

AVRational encodingFrameRate(double rate) {
    for (const AVRational ntsc : kNtscRates) {
        const double exact = av_q2d(ntsc);
        // The tolerance is relative: 29.97 is within 0.015 of 30000/1001 and takes it, while 30 is
        // 0.03 away and becomes 30/1.
        if (std::fabs(rate - exact) <= exact * kNtscTolerance) return ntsc;
    }
    return av_d2q(rate, rate > kMaxRateTerm ? kMaxFastRateTerm : kMaxRateTerm);
}

}  // namespace tessara
