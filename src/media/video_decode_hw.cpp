/*
 * Decodes a video stream on a hardware decoder and hands its pictures out as copies outside the
 * hardware pool. ProbeHardware tries the platform's candidates in turn, each with a fresh codec
 * context, and keeps the first that opens. The device and frame pool are made before opening for
 * CUDA, otherwise in getFormat, when FFmpeg asks for a pixel format. After a successful probe,
 * decode feeds packets and reset drains the decoder, both collecting pictures through receive.
 * hardwareFrames_ only points into the pool that the codec context references, so it must be
 * cleared whenever that reference is dropped.
 */
#include "media/video_decode_hw.h"

#include <string>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include "media/hw_platform.h"
#include "exec/log.h"
#include "exec/trace_lines.h"

namespace tessara {
namespace {

constexpr std::string_view kTag = LogTag::decoder;
// Frames the pool is asked to allocate up front, through initial_pool_size.
constexpr int kPoolSize = 64;

bool hasMethod(const AVCodecHWConfig* config, int method) {
    return (config->methods & method) != 0;
}

// Options of some vendor decoders; a decoder without them ignores them.
void setVendorOptions(AVCodecContext* context) {
    if (context->priv_data == nullptr) return;
    av_opt_set_int(context->priv_data, "lossless", 1, 0);
    av_opt_set_int(context->priv_data, "qscale", 0, 0);
    av_opt_set(context->priv_data, "tune", "film", 0);
}

// Whether a device of this type can be created here at all.
bool deviceAvailable(AVHWDeviceType type) {
    AVBufferRef* device = nullptr;
    const int result = av_hwdevice_ctx_create(&device, type, nullptr, nullptr, 0);
    // Only a test: the decoder's own device and pool are made later, in getFormat.
    av_buffer_unref(&device);
    return result >= 0;
}

}  // namespace

// The index runs until FFmpeg returns null, which marks the end of the decoder's configs. The
// pointers belong to FFmpeg and must not be freed.
std::vector<const AVCodecHWConfig*> usableHardwareConfigs(const AVCodec* decoder,
                                                          AVPixelFormat hardwareFormat) {
    std::vector<const AVCodecHWConfig*> configs;
    for (int index = 0;; ++index) {
        const AVCodecHWConfig* config = avcodec_get_hw_config(decoder, index);
        if (config == nullptr) break;
        if (config->pix_fmt == hardwareFormat) configs.push_back(config);
    }
    return configs;
}

FramePtr downloadFrame(const AVFrame* picture) {
    // FFmpeg reads the source's pool without checking that there is one.
    if (picture->hw_frames_ctx == nullptr) return {};
    FramePtr copy = allocFrame();
    if (!copy) return {};
    // The copy has no buffers yet, so FFmpeg allocates them and picks a software format. The
    // transfer brings the picture data; av_frame_copy_props adds timestamps and other metadata.
    if (av_hwframe_transfer_data(copy.get(), picture, 0) < 0) return {};
    if (av_frame_copy_props(copy.get(), picture) < 0) return {};
    return copy;
}

VideoDecodeHW::VideoDecodeHW(VideoDecodeHW&& other) noexcept { *this = std::move(other); }

VideoDecodeHW& VideoDecodeHW::operator=(VideoDecodeHW&& other) noexcept {
    if (this == &other) return *this;
    release();
    hardwareDevice_ = std::move(other.hardwareDevice_);
    // The pointer stays valid, since the codec context that holds the pool moves along without
    // changing its address. The source is left with null, so it cannot reach a pool it no longer
    // owns.
    hardwareFrames_ = std::exchange(other.hardwareFrames_, nullptr);
    hardwarePixelFormat_ = other.hardwarePixelFormat_;
    inputTimeBase_ = other.inputTimeBase_;
    codecContext_ = std::move(other.codecContext_);
    // getFormat finds its decoder through `opaque`, which must follow the move.
    if (codecContext_) codecContext_->opaque = this;
    return *this;
}

VideoDecodeHW::~VideoDecodeHW() { release(); }

void VideoDecodeHW::release() {
    hardwareFrames_ = nullptr;
    // Our device reference can go before the codec context, because the context holds a reference
    // of its own.
    hardwareDevice_.reset();
    codecContext_.reset();
}

int VideoDecodeHW::ProbeHardware(AVStream* stream) {
    const char* baseName =
        stream != nullptr ? hw::decoderBaseName(stream->codecpar->codec_id) : nullptr;
    if (baseName != nullptr) {
        for (const hw::DecoderCandidate& candidate : hw::decoderCandidates()) {
            // The decoder is looked up by its full name: a base of "h264" with a suffix of
            // "_cuvid" would ask for "h264_cuvid". Names this FFmpeg build does not know are
            // skipped.
            const std::string name = std::string(baseName) + candidate.suffix;
            const AVCodec* decoder = avcodec_find_decoder_by_name(name.c_str());
            if (decoder == nullptr) continue;
            const int result = tryCandidate(stream, decoder, candidate.hardwareFormat);
            if (result >= 0) return result;
        }
    }
    release();
    hardwarePixelFormat_ = AV_PIX_FMT_NONE;
    return -1;
}

int VideoDecodeHW::tryCandidate(const AVStream* stream, const AVCodec* decoder,
                                AVPixelFormat hardwareFormat) {
    // Set before anything else, because setUpHardware selects configs by this format and getFormat
    // compares FFmpeg's offers with it.
    hardwarePixelFormat_ = hardwareFormat;
    if (!prepareContext(stream, decoder)) return -1;
    if (!setUpHardware(decoder)) {
        release();
        return -1;
    }
    const int result = openContext(decoder);
    if (result < 0) release();
    return result;
}

bool VideoDecodeHW::prepareContext(const AVStream* stream, const AVCodec* decoder) {
    // Clears what an earlier candidate or probe left, so each attempt starts without a device,
    // pool or context.
    release();
    codecContext_ = ownCodecContext(avcodec_alloc_context3(decoder));
    if (!codecContext_) return false;
    AVCodecContext* context = codecContext_.get();
    if (avcodec_parameters_to_context(context, stream->codecpar) >= 0) {
        inputTimeBase_ = stream->time_base;
        context->time_base = stream->time_base;
        context->pkt_timebase = stream->time_base;
        setVendorOptions(context);
        context->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
    }
    // On the CUDA path this becomes the pool's sw_format: createHardwareFrames reads pix_fmt
    // before replacing it with the hardware format.
    context->pix_fmt = AV_PIX_FMT_YUV420P;
    context->opaque = this;
    context->get_format = getFormat;
    return true;
}

bool VideoDecodeHW::setUpHardware(const AVCodec* decoder) {
    for (const AVCodecHWConfig* config : usableHardwareConfigs(decoder, hardwarePixelFormat_)) {
        // CUDA gets its device and pool here, before the codec is opened. Other types are only
        // tested for a usable device, and getFormat makes the pool later. A config that fails
        // either way leaves the next one to be tried.
        if (config->device_type == AV_HWDEVICE_TYPE_CUDA &&
            hasMethod(config, AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX)) {
            if (createHardwareFrames(AV_HWDEVICE_TYPE_CUDA, config->pix_fmt) >= 0) return true;
        } else if (hasMethod(config, AV_CODEC_HW_CONFIG_METHOD_HW_FRAMES_CTX)) {
            if (deviceAvailable(config->device_type)) return true;
        }
    }
    return false;
}

int VideoDecodeHW::openContext(const AVCodec* decoder) {
    AVCodecContext* context = codecContext_.get();
    const int result = openCodec(context, decoder, nullptr);
    if (result < 0) {
        av_buffer_unref(&context->hw_device_ctx);
        av_buffer_unref(&context->hw_frames_ctx);
        // It pointed into the pool whose reference was just dropped.
        hardwareFrames_ = nullptr;
    }
    traceHardwareDecoderOpen(result);
    return result;
}

int VideoDecodeHW::createHardwareFrames(AVHWDeviceType type, AVPixelFormat hardwareFormat) {
    AVBufferRef* device = nullptr;
    int result = av_hwdevice_ctx_create(&device, type, nullptr, nullptr, 0);
    hardwareDevice_ = ownBufferRef(device);
    // A failed creation returns FFmpeg's own error; ENOMEM covers a creation that reported success
    // but left no reference to hold.
    if (!hardwareDevice_) return result < 0 ? result : AVERROR(ENOMEM);
    AVCodecContext* context = codecContext_.get();
    av_buffer_unref(&context->hw_device_ctx);
    // The context owns a reference of its own; avcodec_free_context drops it.
    context->hw_device_ctx = newReference(hardwareDevice_).release();
    av_buffer_unref(&context->hw_frames_ctx);
    context->hw_frames_ctx = av_hwframe_ctx_alloc(hardwareDevice_.get());
    if (context->hw_frames_ctx == nullptr) {
        releaseHardwareFrames();
        return AVERROR(ENOMEM);
    }
    // Borrowed from the context's reference. The fields below must be filled in before
    // av_hwframe_ctx_init, which builds the pool from them.
    hardwareFrames_ = reinterpret_cast<AVHWFramesContext*>(context->hw_frames_ctx->data);
    hardwareFrames_->format = hardwareFormat;
    hardwareFrames_->sw_format = context->pix_fmt;
    hardwareFrames_->width = context->width;
    hardwareFrames_->height = context->height;
    hardwareFrames_->initial_pool_size = kPoolSize;
    result = av_hwframe_ctx_init(context->hw_frames_ctx);
    if (result < 0) {
        // A pool that did not initialise is of no use; keep nothing of it.
        releaseHardwareFrames();
        return result;
    }
    // Changed only after the pool exists, since sw_format was taken from the old value above.
    context->pix_fmt = hardwareFrames_->format;
    return result;
}

// Drops the device and pool but keeps the codec context, unlike release(). codecContext_ must be
// set.
void VideoDecodeHW::releaseHardwareFrames() {
    AVCodecContext* context = codecContext_.get();
    av_buffer_unref(&context->hw_frames_ctx);
    av_buffer_unref(&context->hw_device_ctx);
    hardwareFrames_ = nullptr;
    hardwareDevice_.reset();
}

AVPixelFormat VideoDecodeHW::getFormat(AVCodecContext* context, const AVPixelFormat* offered) {
    auto* self = static_cast<VideoDecodeHW*>(context->opaque);
    const AVPixelFormat wanted = self->hardwarePixelFormat_;
    bool isOffered = false;
    for (const AVPixelFormat* format = offered; *format != AV_PIX_FMT_NONE; ++format) {
        if (*format == wanted) isOffered = true;
    }
    // No software fallback: FFmpeg fails the decoding of this picture.
    if (!isOffered) return AV_PIX_FMT_NONE;
    // A device is already held when setUpHardware or an earlier call made the pool, so no second
    // one is created. A failed creation leaves hardwareDevice_ empty, and the next call tries
    // again.
    if (self->hardwareDevice_) return wanted;
    const AVHWDeviceType type = hw::decoderDeviceType(wanted);
    if (type != AV_HWDEVICE_TYPE_NONE) self->createHardwareFrames(type, wanted);
    return wanted;
}

FrameList VideoDecodeHW::decode(PacketPtr packet) {
    const std::optional<int> sent =
        sendPacket(codecContext_.get(), std::move(packet), inputTimeBase_, inputTimeBase_, kTag);
    if (!sent) return {};
    const int result = *sent;
    // With a pool in place, this error is taken as a failure of the hardware, and no pictures are
    // collected. Other send errors still go on to receive().
    if (result == AVERROR_EXTERNAL && hardwareFrames_ != nullptr) {
        traceHardwareDecodeFailed(result);
        return {};
    }
    // Whatever the send answered, the decoder may still hold pictures to hand out.
    return receive();
}

FrameList VideoDecodeHW::reset() {
    if (!isOpen()) {
        log(kTag, "invalid instance.");
        return {};
    }
    // A null packet tells the decoder that the stream has ended, so it gives out the pictures it
    // still holds. FFmpeg then accepts no more packets until avcodec_flush_buffers is called.
    const int result = avcodec_send_packet(codecContext_.get(), nullptr);
    if (result == AVERROR_EXTERNAL && hardwareFrames_ != nullptr) {
        traceHardwareResetFailed(result);
        return {};
    }
    return receive();
}

FrameList VideoDecodeHW::receive() {
    FrameList frames;
    FramePtr buffer;
    receiveFrames(
        codecContext_.get(), buffer, frames,
        [this](FramePtr picture, FrameList& out) {
            // Pictures leave only as copies out of the pool; without a pool none is handed out.
            if (hardwareFrames_ == nullptr) return;
            // Done before the download, because the copy takes its times from this picture's
            // properties.
            rescaleFrameTimes(picture.get(), inputTimeBase_, codecContext_->time_base);
            // A picture whose transfer failed would go out as an empty frame: drop it.
            if (FramePtr copy = downloadFrame(picture.get())) out.push_back(std::move(copy));
        },
        kTag, ReceiveFailure::Silent);
    return frames;
}

}  // namespace tessara
