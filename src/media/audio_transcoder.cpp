#include "media/audio_transcoder.h"

#include <array>
#include <cstdint>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include "media/compat.h"
#include "exec/log.h"

namespace tessara {
namespace {

constexpr std::string_view kTag = LogTag::audioTranscoder;

// swr_convert reads one input pointer per input channel even when the count is 0; this is
// SWR_CH_MAX, the most channels libswresample handles.
constexpr size_t kMaxChannels = 64;

FramePtr newOutputFrame(const AudioParams& target) {
    FramePtr frame = allocFrame();
    if (!frame) {
        logError(kTag, AVERROR(ENOMEM));
        return {};
    }
    frame->format = target.sampleFormat;
    compat::setChannelMask(frame.get(), target.channelLayout);
    frame->sample_rate = target.sampleRate;
    frame->nb_samples = target.frameSize;
    const int rc = av_frame_get_buffer(frame.get(), 0);
    if (rc < 0) {
        logError(kTag, rc);
        return {};
    }
    return frame;
}

// The frame's sample pointers advanced to sample `offset`.
std::vector<uint8_t*> samplePointers(AVFrame* frame, int offset) {
    const auto format = static_cast<AVSampleFormat>(frame->format);
    const int channels = compat::channelCount(frame);
    const bool planar = av_sample_fmt_is_planar(format) != 0;
    const size_t step = static_cast<size_t>(av_get_bytes_per_sample(format)) *
                        static_cast<size_t>(planar ? 1 : channels) * static_cast<size_t>(offset);
    std::vector<uint8_t*> pointers(planar ? channels : 1);
    for (size_t i = 0; i < pointers.size(); ++i) pointers[i] = frame->extended_data[i] + step;
    return pointers;
}

// Moves up to `count` held samples into `frame` from sample `offset` on; returns how many
// came, or a negative error. A NULL input tells libswresample that the stream has ended: it
// then pads the resampling filter's tail, which belongs at the very end only. Mid-stream pulls
// pass an input of zero samples instead.
int pullSamples(SwrContext* resampler, AVFrame* frame, int offset, int count, bool flush) {
    std::vector<uint8_t*> out = samplePointers(frame, offset);
    std::array<const uint8_t*, kMaxChannels> noInput{};
    return swr_convert(resampler, out.data(), count, flush ? nullptr : noInput.data(), 0);
}

}  // namespace

FrameList AudioTranscoder::convert(FramePtr frame) {
    FrameList out;
    if (!frame) {
        log(kTag, "invalid frame.");
        return out;
    }
    if (target_.frameSize <= 0) {
        log(kTag, "invalid instance.");
        return out;
    }
    if (!resampler_) setup(frame.get());
    if (!resampler_) {
        log(kTag, "invalid instance.");
        return out;
    }
    if (feed(frame.get(), out)) cut(out);
    return out;
}

FrameList AudioTranscoder::drain(LastFrame last) {
    FrameList out;
    if (target_.frameSize <= 0) {
        log(kTag, "invalid instance.");
        return out;
    }
    if (resampler_) flushInto(out);
    if (pendingSamples_ > 0) {
        if (last == LastFrame::Short) {
            pending_->nb_samples = pendingSamples_;
        } else {
            av_samples_set_silence(pending_->extended_data, pendingSamples_,
                                   target_.frameSize - pendingSamples_,
                                   compat::channelCount(pending_.get()), target_.sampleFormat);
        }
        out.push_back(takePending());
    }
    pending_.reset();
    pendingSamples_ = 0;
    resampler_.reset();
    return out;
}

void AudioTranscoder::setup(const AVFrame* frame) {
    SwrContext* raw = compat::allocResampler(target_.channelLayout, target_.sampleFormat,
                                             target_.sampleRate, frame);
    if (raw == nullptr) {
        log(kTag, "create context failed.");
        return;
    }
    SwrContextPtr resampler = ownSwrContext(raw);
    const int rc = swr_init(resampler.get());
    if (rc < 0) {
        logError(kTag, rc);
        return;
    }
    resampler_ = std::move(resampler);
}

bool AudioTranscoder::feed(const AVFrame* frame, FrameList& out) {
    // Without an output frame swr_convert_frame only takes the samples in and holds them.
    int rc = swr_convert_frame(resampler_.get(), nullptr, frame);
    if (rc == AVERROR_INPUT_CHANGED) {
        // The stream switched format, rate or layout. What the old context holds is the end
        // of the old stream: flush it out at the target format before building the new one.
        flushInto(out);
        resampler_.reset();
        setup(frame);
        if (!resampler_) {
            log(kTag, "invalid instance.");
            return false;
        }
        rc = swr_convert_frame(resampler_.get(), nullptr, frame);
    }
    if (rc < 0) {
        logError(kTag, rc);
        return false;
    }
    return true;
}

void AudioTranscoder::cut(FrameList& out) {
    const int64_t frameSize = target_.frameSize;
    int64_t count = 0;
    for (int64_t emitted = 0;; ++emitted) {
        const int64_t held = pendingSamples_ + swr_get_delay(resampler_.get(), target_.sampleRate);
        if (emitted == 0) count = held / frameSize;
        // Half a frame stays behind so that a resampler always has look-ahead to work with.
        if (held < frameSize + frameSize / 2) return;
        if (emitted >= count) return;
        if (fillPending(false) != Fill::Full) return;
        out.push_back(takePending());
    }
}

void AudioTranscoder::flushInto(FrameList& out) {
    // Terminates: a flushed resampler runs dry and then hands out nothing.
    while (fillPending(true) == Fill::Full) out.push_back(takePending());
}

AudioTranscoder::Fill AudioTranscoder::fillPending(bool flush) {
    if (!pending_) {
        pending_ = newOutputFrame(target_);
        pendingSamples_ = 0;
        if (!pending_) return Fill::Failed;
    }
    while (pendingSamples_ < target_.frameSize) {
        const int got = pullSamples(resampler_.get(), pending_.get(), pendingSamples_,
                                    target_.frameSize - pendingSamples_, flush);
        if (got < 0) {
            logError(kTag, got);
            return Fill::Failed;
        }
        if (got == 0) return Fill::Starved;
        pendingSamples_ += got;
    }
    return Fill::Full;
}

FramePtr AudioTranscoder::takePending() {
    pendingSamples_ = 0;
    return std::move(pending_);
}

AudioTranscoder::LastFrame lastFrameFor(const AVCodecContext* encoder) {
    const AVCodec* codec = encoder != nullptr ? encoder->codec : nullptr;
    constexpr int kShortFrameCaps = AV_CODEC_CAP_SMALL_LAST_FRAME | AV_CODEC_CAP_VARIABLE_FRAME_SIZE;
    if (codec != nullptr && (codec->capabilities & kShortFrameCaps) != 0) {
        return AudioTranscoder::LastFrame::Short;
    }
    return AudioTranscoder::LastFrame::Padded;
}

}  // namespace tessara
