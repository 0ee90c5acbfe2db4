/*
 * Opens one FFmpeg decoder and turns packets into frames whose times are in the codec's time base.
 * The stream constructor delegates to the general one, which assigns codecContext_ last, so an
 * early return leaves the decoder closed. decode() and flush() each send input and then share
 * receive(), which rescales times and, for video, repairs missing ones. nextPictureUs_ carries the
 * expected time from picture to picture and call to call, so pictures must pass through in the
 * order the codec gives them.
 */
#include "media/decoder.h"

#include <algorithm>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "media/compat.h"
#include "exec/log.h"

namespace tessara {
namespace {

constexpr std::string_view kTag = LogTag::decoder;

// Fills a fresh context from the stream and picks the time base the frames will carry.
bool setUpFromStream(AVCodecContext* context, const AVStream* stream,
                     const CodecContextHook& hook) {
    // A null stream gets this far because timeBaseOf() accepts it too; the false makes the
    // constructor log the failure and stay closed.
    if (stream == nullptr) return false;
    const int result = avcodec_parameters_to_context(context, stream->codecpar);
    if (result < 0) {
        logError(kTag, result);
        return false;
    }
    // codec_id and sample_rate below were filled in by the parameter copy above, so that copy has
    // to come first. At 48000 Hz the audio time base is 1/48000, one tick per sample.
    switch (stream->codecpar->codec_type) {
        case AVMEDIA_TYPE_VIDEO:
            context->framerate = stream->r_frame_rate;
            context->time_base =
                compat::videoDecoderTimeBase(context->codec_id, stream->r_frame_rate);
            break;
        case AVMEDIA_TYPE_AUDIO: context->time_base = AVRational{1, context->sample_rate}; break;
        default: context->time_base = stream->time_base; break;
    }
    return !hook || hook(context);
}

// The zero numerator marks an unknown time base; the constructor then falls back on the context's
// own.
AVRational timeBaseOf(const AVStream* stream) {
    return stream != nullptr ? stream->time_base : AVRational{0, 1};
}

}  // namespace

Decoder::Decoder(AVStream* stream, CodecContextHook hook, const OptionMap& options)
    : Decoder([stream, hook = std::move(hook)](
                  AVCodecContext* context) { return setUpFromStream(context, stream, hook); },
              timeBaseOf(stream), options) {}

Decoder::Decoder(CodecContextHook initialise, AVRational inputTimeBase, const OptionMap& options)
    : inputTimeBase_(inputTimeBase) {
    const std::optional<DictionaryPtr> dictionary = makeOptions(options, kTag);
    if (!dictionary) return;
    // Allocated without a codec, because the codec id is known only once `initialise` has filled
    // the context.
    CodecContextPtr context = ownCodecContext(avcodec_alloc_context3(nullptr));
    if (!context) return;
    if (!initialise || !initialise(context.get())) {
        log(kTag, "setup failed.");
        return;
    }
    // Packets go in with the stream's own timestamps, and each picture's are rounded once, to
    // the context's time base, when it comes out.
    const bool streamTimed = inputTimeBase.num > 0 && inputTimeBase.den > 0;
    if (streamTimed) context->pkt_timebase = inputTimeBase;
    const AVCodec* codec = avcodec_find_decoder(context->codec_id);
    const int result = codec != nullptr ? openCodec(context.get(), codec, dictionary->get())
                                        : AVERROR_DECODER_NOT_FOUND;
    if (result < 0) {
        logError(kTag, result);
        return;
    }
    // Read after opening, since opening may change the context's time base, as 5.1's H.264 decoder
    // does.
    packetTimeBase_ = streamTimed ? inputTimeBase : context->time_base;
    codecContext_ = std::move(context);
}

Decoder::Decoder(Decoder&& other) noexcept
    : codecContext_(std::move(other.codecContext_)),
      inputTimeBase_(other.inputTimeBase_),
      packetTimeBase_(other.packetTimeBase_),
      currentFrame_(std::move(other.currentFrame_)),
      nextPictureUs_(other.nextPictureUs_) {}

Decoder& Decoder::operator=(Decoder&& other) noexcept {
    if (this != &other) {
        // Drains and frees this decoder's own codec before taking the other's; without the
        // self-check, a self-move would destroy the codec it is meant to keep.
        close();
        codecContext_ = std::move(other.codecContext_);
        inputTimeBase_ = other.inputTimeBase_;
        packetTimeBase_ = other.packetTimeBase_;
        currentFrame_ = std::move(other.currentFrame_);
        nextPictureUs_ = other.nextPictureUs_;
    }
    return *this;
}

Decoder::~Decoder() { close(); }

FrameList Decoder::decode(PacketPtr packet) {
    const std::optional<int> sent =
        sendPacket(codecContext_.get(), std::move(packet), inputTimeBase_, packetTimeBase_, kTag);
    if (!sent) return {};
    if (*sent < 0) {
        logError(kTag, *sent);
        return {};
    }
    return receive();
}

FrameList Decoder::flush() {
    if (!isOpen()) {
        log(kTag, "invalid instance.");
        return {};
    }
    // A null packet puts the codec into draining.
    const int result = avcodec_send_packet(codecContext_.get(), nullptr);
    if (result < 0) {
        logError(kTag, result);
        return {};
    }
    FrameList frames = receive();
    // A drained codec refuses packets until its buffers are flushed. This must follow receive(),
    // because flushing discards frames not yet collected.
    avcodec_flush_buffers(codecContext_.get());
    return frames;
}

void Decoder::close() {
    if (isOpen()) flush();
    currentFrame_.reset();
    codecContext_.reset();
}

// Works out the expected time, repairs the picture's if needed, then moves the expectation on by
// one duration. At 25 fps with a 1/25 time base, untimed pictures get 0, 1, 2 as nextPictureUs_
// goes 40000, 80000, 120000. A drained picture claiming 10 after one at 10 becomes 11. Only
// best_effort_timestamp is written; pts stays as it was.
void Decoder::stampUntimedPicture(AVFrame* frame) {
    const AVCodecContext* context = codecContext_.get();
    constexpr AVRational kMicroseconds{1, 1000000};
    const int64_t next =
        av_rescale_q(nextPictureUs_.value_or(0), kMicroseconds, context->time_base);
    if (frame->best_effort_timestamp == AV_NOPTS_VALUE && frame->pts == AV_NOPTS_VALUE) {
        frame->best_effort_timestamp = next;
    } else if (frame->pkt_dts == AV_NOPTS_VALUE && nextPictureUs_ &&
               frame->best_effort_timestamp != AV_NOPTS_VALUE &&
               frame->best_effort_timestamp < next) {
        // A picture drained at the end, behind a packed B-frame's placeholder packet, takes
        // the time the demuxer made up for that placeholder: the previous picture's.
        frame->best_effort_timestamp = next;
    }
    // One of the two is set by now, so AV_NOPTS_VALUE never enters the arithmetic below.
    const int64_t at = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp
                                                                       : frame->pts;
    int64_t durationUs = 0;
    if (const int64_t duration = compat::frameDuration(frame); duration > 0) {
        durationUs = av_rescale_q(duration, context->time_base, kMicroseconds);
    } else if (context->framerate.num > 0 && context->framerate.den > 0) {
        durationUs = av_rescale_q(1, av_inv_q(context->framerate), kMicroseconds);
    }
    int64_t nextUs = 0;
    // With no known duration the clock still advances by 1 microsecond, so the next expected time
    // is later than this one. The checked addition avoids signed overflow, which is undefined.
    if (__builtin_add_overflow(av_rescale_q(at, context->time_base, kMicroseconds),
                               std::max<int64_t>(durationUs, 1), &nextUs)) {
        nextUs = INT64_MAX / 2;  // a damaged stream's time next to the end of the range
    }
    nextPictureUs_ = nextUs;
}

FrameList Decoder::receive() {
    FrameList frames;
    receiveFrames(codecContext_.get(), currentFrame_, frames, {}, kTag, ReceiveFailure::Logged);
    for (FramePtr& frame : frames) {
        // Rescaling comes first because stampUntimedPicture() compares and computes in the codec's
        // time base.
        rescaleFrameTimes(frame.get(), packetTimeBase_, codecContext_->time_base);
        if (codecContext_->codec_type == AVMEDIA_TYPE_VIDEO) stampUntimedPicture(frame.get());
    }
    return frames;
}

}  // namespace tessara
