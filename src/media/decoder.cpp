#include "media/decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "media/compat.h"
#include "media/log.h"

namespace tessara {
namespace {

constexpr std::string_view kTag = LogTag::decoder;

// Fills a fresh context from the stream and picks the time base the frames will carry.
bool setUpFromStream(AVCodecContext* context, const AVStream* stream,
                     const CodecContextHook& hook) {
    if (stream == nullptr) return false;
    const int result = avcodec_parameters_to_context(context, stream->codecpar);
    if (result < 0) {
        logError(kTag, result);
        return false;
    }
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
    CodecContextPtr context = ownCodecContext(avcodec_alloc_context3(nullptr));
    if (!context) return;
    if (!initialise || !initialise(context.get())) {
        log(kTag, "setup failed.");
        return;
    }
    const AVCodec* codec = avcodec_find_decoder(context->codec_id);
    const int result = codec != nullptr ? openCodec(context.get(), codec, dictionary->get())
                                        : AVERROR_DECODER_NOT_FOUND;
    if (result < 0) {
        logError(kTag, result);
        return;
    }
    codecContext_ = std::move(context);
}

Decoder::Decoder(Decoder&& other) noexcept
    : codecContext_(std::move(other.codecContext_)),
      inputTimeBase_(other.inputTimeBase_),
      currentFrame_(std::move(other.currentFrame_)) {}

Decoder& Decoder::operator=(Decoder&& other) noexcept {
    if (this != &other) {
        close();
        codecContext_ = std::move(other.codecContext_);
        inputTimeBase_ = other.inputTimeBase_;
        currentFrame_ = std::move(other.currentFrame_);
    }
    return *this;
}

Decoder::~Decoder() { close(); }

FrameList Decoder::decode(PacketPtr packet) {
    const std::optional<int> sent =
        sendPacket(codecContext_.get(), std::move(packet), inputTimeBase_, kTag);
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
    avcodec_flush_buffers(codecContext_.get());
    return frames;
}

void Decoder::close() {
    if (isOpen()) flush();
    currentFrame_.reset();
    codecContext_.reset();
}

FrameList Decoder::receive() {
    FrameList frames;
    receiveFrames(codecContext_.get(), currentFrame_, frames, {}, kTag, ReceiveFailure::Logged);
    return frames;
}

}  // namespace tessara
