/*
 * Opens an audio or video encoder and turns frames into packets. The public constructors wrap
 * their parameters in a hook that fills a codec context; the private one applies it first to the
 * hardware candidates in turn and then, if none opens, to the software encoder. The encode calls
 * all pass through send(), which sets the frame's time, uploads the picture when hardware is in
 * use, and collects the packets that are ready. nextPts_ is the running counter for frames that
 * come without a time, and flush() ends the stream.
 */
#include "media/encoder.h"

#include <cstdio>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
}

#include "media/compat.h"
#include "media/format_negotiation.h"
#include "media/hw_platform.h"
#include "exec/log.h"
#include "exec/trace_lines.h"

namespace tessara {
namespace {

constexpr std::string_view kTag = LogTag::encoder;
constexpr int kGopSize = 120;
constexpr int kMinKeyInterval = 60;
constexpr int kPoolSize = 32;

// Fixed after the parameter hook, so no caller can change them.
void setKeyFrameInterval(AVCodecContext* context) {
    context->gop_size = kGopSize;
    context->keyint_min = kMinKeyInterval;
}

// The parameters and the caller's hook are captured by value, because the result can run several
// times: for a fresh hardware context and again for the software fallback. The caller's hook must
// therefore bear being repeated. It runs last and can override the values set here.
CodecContextHook videoParameterHook(const VideoParams& params, CodecContextHook hook) {
    return [params, hook = std::move(hook)](AVCodecContext* context) {
        context->pix_fmt = get_valid_encode_pixcel_format(params.codecId, params.pixelFormat);
        context->width = params.width;
        context->height = params.height;
        context->framerate = params.frameRate;
        // The inverse of the frame rate: 30000/1001 fps gives 1001/30000, so a pts that grows by 1
        // per picture advances by exactly one frame.
        context->time_base = AVRational{params.frameRate.den, params.frameRate.num};
        return !hook || hook(context);
    };
}

CodecContextHook audioParameterHook(const AudioParams& params, CodecContextHook hook) {
    return [params, hook = std::move(hook)](AVCodecContext* context) {
        context->sample_fmt = get_valid_encode_sample_format(params.codecId, params.sampleFormat);
        compat::setChannelMask(context, params.channelLayout);
        context->sample_rate = params.sampleRate;
        // One tick per sample, which is why stamp() can advance audio by nb_samples.
        context->time_base = AVRational{1, params.sampleRate};
        return !hook || hook(context);
    };
}

// An empty list means that hardware is not allowed or that the codec has no hardware name; the
// constructor then goes straight to software. The order of the suffixes is the order in which the
// encoders are tried.
std::vector<std::string> hardwareCandidateNames(AVCodecID codecId, bool allowHardware) {
    std::vector<std::string> names;
    const char* baseName = allowHardware ? hw::encoderBaseName(codecId) : nullptr;
    if (baseName == nullptr) return names;
    for (const char* suffix : hw::encoderSuffixes())
        names.push_back(std::string(baseName) + suffix);
    return names;
}

// The first configuration through which the encoder takes frames from a pool of our own.
const AVCodecHWConfig* framePoolConfig(const AVCodec* encoder) {
    for (int index = 0;; ++index) {
        const AVCodecHWConfig* config = avcodec_get_hw_config(encoder, index);
        // FFmpeg returns null past the last configuration, which ends the otherwise endless loop.
        if (config == nullptr) return nullptr;
        if ((config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_FRAMES_CTX) != 0) return config;
    }
}

// av_buffer_unref accepts a null reference and clears the pointer, so this also works after
// attachFramePool() stopped halfway.
void detachHardware(AVCodecContext* context) {
    av_buffer_unref(&context->hw_frames_ctx);
    av_buffer_unref(&context->hw_device_ctx);
}

}  // namespace

Encoder::Encoder(const VideoParams& params, CodecContextHook hook, const OptionMap& options,
                 bool allowHardware)
    : Encoder(params.codecId, videoParameterHook(params, std::move(hook)), options,
              hardwareCandidateNames(params.codecId, allowHardware), EncoderKind::Video) {
    // The delegated constructor derives this from the candidate list; it is set again so that a
    // request still counts when the codec has no candidates.
    hardwareRequested_ = allowHardware;
}

Encoder::Encoder(const AudioParams& params, CodecContextHook hook, const OptionMap& options)
    : Encoder(params.codecId, audioParameterHook(params, std::move(hook)), options, {},
              EncoderKind::Audio) {}

Encoder Encoder::withHardwareCandidates(const VideoParams& params, CodecContextHook hook,
                                        const OptionMap& options,
                                        std::vector<std::string> candidates) {
    Encoder encoder(params.codecId, videoParameterHook(params, std::move(hook)), options,
                    candidates, EncoderKind::Video);
    // Records the request even for an empty candidate list, where the software encoder is opened.
    encoder.hardwareRequested_ = true;
    return encoder;
}

Encoder::Encoder(AVCodecID codecId, const CodecContextHook& parameterHook, const OptionMap& options,
                 const std::vector<std::string>& hardwareCandidates, EncoderKind kind)
    : hardwareRequested_(!hardwareCandidates.empty()) {
    const std::optional<DictionaryPtr> dictionary = makeOptions(options, kTag);
    if (!dictionary) return;
    Probe probe = Probe::NoneOpened;
    if (!hardwareCandidates.empty()) {
        probe = probeHardware(parameterHook, hardwareCandidates, dictionary->get());
    }
    // Software is tried when there were no candidates or none could be used, but not after
    // SetupFailed, where no context could be prepared for the probe.
    if (probe == Probe::NoneOpened) openSoftware(codecId, parameterHook, dictionary->get());
    // The kind is set only on success, so a closed encoder keeps its initial one.
    if (isOpen()) kind_ = kind;
}

Encoder::Encoder(Encoder&& other) noexcept { *this = std::move(other); }

// The old context is replaced without being flushed, so packets it still holds are lost. The
// counter and flags are taken with exchange, so the source goes back to counting from 0 with no
// hardware in use.
Encoder& Encoder::operator=(Encoder&& other) noexcept {
    if (this == &other) return *this;
    codecContext_ = std::move(other.codecContext_);
    kind_ = std::exchange(other.kind_, EncoderKind::None);
    nextPts_ = std::exchange(other.nextPts_, 0);
    pendingPacket_ = std::move(other.pendingPacket_);
    hardwareRequested_ = std::exchange(other.hardwareRequested_, false);
    hardwareDevice_ = std::move(other.hardwareDevice_);
    hardwareInUse_ = std::exchange(other.hardwareInUse_, false);
    openError_ = std::exchange(other.openError_, 0);
    return *this;
}

Encoder::~Encoder() = default;

CodecContextPtr Encoder::prepareHardwareContext(const CodecContextHook& parameterHook) {
    // Not bound to a codec yet: every candidate is opened with it in turn.
    CodecContextPtr context = ownCodecContext(avcodec_alloc_context3(nullptr));
    if (!context) return {};
    if (!parameterHook(context.get())) {
        log(kTag, "setup failed.");
        return {};
    }
    setKeyFrameInterval(context.get());
    return context;
}

// Each candidate needs both a frame pool and a successful open. The context is reused after a
// failed open, so everything a candidate attached or changed is undone or set again before the
// next one.
Encoder::Probe Encoder::probeHardware(const CodecContextHook& parameterHook,
                                      const std::vector<std::string>& candidates,
                                      const AVDictionary* options) {
    CodecContextPtr context = prepareHardwareContext(parameterHook);
    if (!context) return Probe::SetupFailed;
    for (const std::string& name : candidates) {
        hardwareDevice_.reset();
        const AVCodec* encoder = avcodec_find_encoder_by_name(name.c_str());
        traceHardwareEncoderCandidate(name.c_str(), encoder);
        if (encoder == nullptr) continue;
        // Set for each candidate, because attachFramePool() reads it as the pool's software format
        // and then replaces it with the hardware format.
        context->pix_fmt = hw::kEncoderUploadFormat;
        // The pool has to be attached before opening, when the encoder reads it.
        const bool pooled = attachFramePool(context.get(), encoder);
        const int result = openCodec(context.get(), encoder, options);
        traceHardwareEncoderOpen(result);
        if (result >= 0 && pooled) {
            codecContext_ = std::move(context);
            hardwareInUse_ = true;
            traceHardwareEncoderOpened();
            return Probe::Opened;
        }
        detachHardware(context.get());
        if (result >= 0) {
            // Opened without a pool, it has nothing to upload frames into. An opened context
            // cannot be opened again, so the next candidate gets a fresh one.
            context = prepareHardwareContext(parameterHook);
            if (!context) return Probe::SetupFailed;
        }
    }
    return Probe::NoneOpened;
}

// Creates a device and a pool of its surfaces, then points the context at them. On false the
// context may still hold a device reference, which probeHardware() removes with detachHardware().
bool Encoder::attachFramePool(AVCodecContext* context, const AVCodec* encoder) {
    const AVCodecHWConfig* config = framePoolConfig(encoder);
    if (config == nullptr) return false;
    AVBufferRef* device = nullptr;
    av_hwdevice_ctx_create(&device, config->device_type, nullptr, nullptr, 0);
    hardwareDevice_ = ownBufferRef(device);
    // The result of the creation call is not needed: on failure the device stays null, and this
    // test catches it.
    if (!hardwareDevice_) return false;
    // The context owns a reference of its own; avcodec_free_context drops it.
    context->hw_device_ctx = newReference(hardwareDevice_).release();
    context->hw_frames_ctx = av_hwframe_ctx_alloc(hardwareDevice_.get());
    if (context->hw_frames_ctx == nullptr) return false;
    auto* pool = reinterpret_cast<AVHWFramesContext*>(context->hw_frames_ctx->data);
    // `format` is the surface format on the device and `sw_format` the layout of the pictures
    // uploaded into it. These fields must be filled in before av_hwframe_ctx_init, which builds
    // the pool from them.
    pool->format = config->pix_fmt;
    pool->sw_format = context->pix_fmt;
    pool->width = context->width;
    pool->height = context->height;
    pool->initial_pool_size = kPoolSize;
    if (av_hwframe_ctx_init(context->hw_frames_ctx) < 0) {
        // The encoder must not be handed a pool that did not initialise.
        av_buffer_unref(&context->hw_frames_ctx);
        return false;
    }
    // The encoder must be opened with the pool's surface format. Changing it last leaves the
    // upload format in place when the pool fails.
    context->pix_fmt = pool->format;
    return true;
}

void Encoder::openSoftware(AVCodecID codecId, const CodecContextHook& parameterHook,
                           const AVDictionary* options) {
    // Drops the device that the last failed candidate may have left behind.
    hardwareDevice_.reset();
    const AVCodec* codec = avcodec_find_encoder(codecId);
    // Allocating with the codec loads its defaults and private options before the hook runs, so
    // the hook can override them. With an unknown codec the allocation still works, and the error
    // is recorded below.
    CodecContextPtr context = ownCodecContext(avcodec_alloc_context3(codec));
    if (!context) return;
    if (!parameterHook(context.get())) {
        log(kTag, "setup failed.");
        openError_ = AVERROR(EINVAL);
        return;
    }
    setKeyFrameInterval(context.get());
    const int result =
        codec != nullptr ? openCodec(context.get(), codec, options) : AVERROR_ENCODER_NOT_FOUND;
    if (result < 0) {
        logError(kTag, result);
        openError_ = result;
        return;
    }
    traceSoftwareEncoderOpened();
    codecContext_ = std::move(context);
    log(kTag, "open success.");
}

PacketList Encoder::encode(FramePtr frame) { return send(std::move(frame), nullptr, 0); }

PacketList Encoder::encodeShifted(FramePtr frame, int64_t offset) {
    return send(std::move(frame), nullptr, offset);
}

// The given pts is used as it is, and the encoder's counter does not move.
PacketList Encoder::encodeAt(FramePtr frame, int64_t pts) {
    return send(std::move(frame), &pts, 0);
}

// The offset shifts only the current audio frame and is not added to the counter. With frames of
// 1024 samples and offsets 0, 100 and 0, the pts are 0, 1124 and 2048. Video counts pictures and
// ignores the offset.
void Encoder::stamp(AVFrame* frame, int64_t audioOffset) {
    switch (kind_) {
        case EncoderKind::Video: frame->pts = nextPts_++; break;
        case EncoderKind::Audio:
            frame->pts = nextPts_ + audioOffset;
            nextPts_ += frame->nb_samples;
            break;
        case EncoderKind::None: break;
    }
}

PacketList Encoder::send(FramePtr frame, const int64_t* pts, int64_t audioOffset) {
    if (!frame) {
        log(kTag, "invalid frame.");
        return {};
    }
    if (!isOpen()) {
        log(kTag, "invalid instance.");
        return {};
    }
    if (pts != nullptr) {
        frame->pts = *pts;
    } else {
        // The time is set before the upload, which copies it to the hardware frame. The counter
        // has advanced even if the upload or the send then fails, so later frames keep their
        // places.
        stamp(frame.get(), audioOffset);
    }
    FramePtr upload;
    if (hardwareInUse_) {
        upload = uploadFrame(frame.get());
        if (!upload) return {};
    }
    // libavcodec takes its own reference or copy, so both frames can be released on return.
    const int result = avcodec_send_frame(codecContext_.get(), upload ? upload.get() : frame.get());
    if (result < 0) {
        logError(kTag, result);
        return {};
    }
    PacketList packets;
    // Packets are collected after each send, since an encoder whose output is full refuses the
    // next frame. The list may be empty while the encoder holds pictures back to reorder them.
    receivePackets(codecContext_.get(), pendingPacket_, packets, kTag, ReceiveFailure::Silent);
    completeDurations(packets);
    return packets;
}

// Video encoders of libavcodec 5 leave the packet duration at 0, and a muxer then gives the
// last picture no time at all (MP4 readers drop it). One frame is what the picture lasts.
void Encoder::completeDurations(PacketList& packets) const {
    // At 25 fps one frame is 1 tick in a 1/25 time base, or 3600 ticks if the hook chose 1/90000.
    // The range check keeps a missing frame rate out of the division, and durations that the
    // encoder did set are kept.
    const AVRational rate = codecContext_->framerate;
    if (kind_ != EncoderKind::Video || rate.num <= 0 || rate.den <= 0) return;
    const int64_t frame = av_rescale_q(1, av_inv_q(rate), codecContext_->time_base);
    for (PacketPtr& packet : packets) {
        if (packet->duration <= 0) packet->duration = frame;
    }
}

FramePtr Encoder::uploadFrame(const AVFrame* frame) {
    FramePtr upload = allocFrame();
    if (!upload) return {};
    // The surface comes from the pool, which also sets its format and size.
    if (av_hwframe_get_buffer(codecContext_->hw_frames_ctx, upload.get(), 0) < 0) return {};
    av_hwframe_transfer_data(upload.get(), frame, 0);
    // The transfer moves only the pixels; the pts set in send() reaches the encoder through this
    // copy.
    av_frame_copy_props(upload.get(), frame);
    return upload;
}

PacketList Encoder::flush() {
    if (!isOpen()) {
        log(kTag, "invalid instance.");
        return {};
    }
    // A null frame starts draining. Unlike Decoder::flush(), nothing reopens the codec afterwards,
    // so this comes once, after the last frame; a second call gets an error from FFmpeg, logs it
    // and returns nothing.
    const int result = avcodec_send_frame(codecContext_.get(), nullptr);
    if (result < 0) {
        logError(kTag, result);
        return {};
    }
    PacketList packets;
    receivePackets(codecContext_.get(), pendingPacket_, packets, kTag, ReceiveFailure::Logged);
    completeDurations(packets);
    return packets;
}

// Frees the codec without draining it, so flush() must come first if its last packets are wanted.
void Encoder::close() {
    pendingPacket_.reset();
    codecContext_.reset();
}

// With hardware in use, pix_fmt names the device's surface format, so the pool's software format
// is returned instead: the one in which callers supply pictures.
AVPixelFormat Encoder::pixelFormat() const {
    if (!isOpen()) return AV_PIX_FMT_NONE;
    if (hardwareInUse_ && codecContext_->hw_frames_ctx != nullptr) {
        return reinterpret_cast<const AVHWFramesContext*>(codecContext_->hw_frames_ctx->data)
            ->sw_format;
    }
    return codecContext_->pix_fmt;
}

}  // namespace tessara
