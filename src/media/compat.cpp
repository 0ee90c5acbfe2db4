/*
 * Gives callers one signature for each FFmpeg difference, chosen at compile time by a version
 * number or by whether a flag macro exists. Channel masks are read through maskOf and written
 * through assignMask. Rotation goes through displayMatrix and newDisplayMatrix, which hide whether
 * the matrix sits on the stream or in its codec parameters. No state is kept between calls. A
 * resampler or codec context allocated here belongs to the caller, while the format lists stay
 * FFmpeg's.
 */
#include "media/compat.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/codec_desc.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
}

namespace tessara::compat {
namespace {

// The order must be tested first: u is a union, and for a custom layout the same bytes hold a
// pointer to a channel map, not a mask.
uint64_t maskOf(const AVChannelLayout& layout) {
    return layout.order == AV_CHANNEL_ORDER_NATIVE ? layout.u.mask : 0;
}

// The layout must be zeroed or valid on entry, because uninit frees the map of a custom one. A
// mask wins over the count: mask 0x3 with channels 6 gives stereo. With both 0 the layout stays
// blank, which means unspecified.
void assignMask(AVChannelLayout* layout, uint64_t mask, int channels) {
    av_channel_layout_uninit(layout);
    if (mask != 0) {
        av_channel_layout_from_mask(layout, mask);
    } else if (channels > 0) {
        av_channel_layout_default(layout, channels);
    }
}

// FFmpeg 6.1 moved a stream's side data into its codec parameters (coded side data).
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(60, 30, 100)
#define TESSARA_CODED_SIDE_DATA 1
#endif

// The stream's display matrix (nine 32-bit values), or null.
const int32_t* displayMatrix(const AVStream* stream, size_t* size) {
#ifdef TESSARA_CODED_SIDE_DATA
    const AVCodecParameters* parameters = stream->codecpar;
    const AVPacketSideData* data = av_packet_side_data_get(
        parameters->coded_side_data, parameters->nb_coded_side_data, AV_PKT_DATA_DISPLAYMATRIX);
    if (data == nullptr) return nullptr;
    *size = data->size;
    return reinterpret_cast<const int32_t*>(data->data);
#else
    return reinterpret_cast<const int32_t*>(
        av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, size));
#endif
}

// A new display matrix of `size` bytes on the stream, replacing any it has; null on failure.
uint8_t* newDisplayMatrix(AVStream* stream, size_t size) {
#ifdef TESSARA_CODED_SIDE_DATA
    AVCodecParameters* parameters = stream->codecpar;
    // The old entry goes first, so if the allocation below fails the stream has no matrix rather
    // than the old one.
    av_packet_side_data_remove(parameters->coded_side_data, &parameters->nb_coded_side_data,
                               AV_PKT_DATA_DISPLAYMATRIX);
    AVPacketSideData* data =
        av_packet_side_data_new(&parameters->coded_side_data, &parameters->nb_coded_side_data,
                                AV_PKT_DATA_DISPLAYMATRIX, size, 0);
    return data != nullptr ? data->data : nullptr;
#else
    // av_stream_new_side_data replaces an entry of the same type.
    return av_stream_new_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, size);
#endif
}

}  // namespace

uint64_t channelMask(const AVCodecContext* context) { return maskOf(context->ch_layout); }
uint64_t channelMask(const AVFrame* frame) { return maskOf(frame->ch_layout); }
uint64_t channelMask(const AVCodecParameters* parameters) { return maskOf(parameters->ch_layout); }
// The count is valid for every channel order, so a custom layout reports its channels here
// although its mask is 0.
int channelCount(const AVCodecContext* context) { return context->ch_layout.nb_channels; }
int channelCount(const AVFrame* frame) { return frame->ch_layout.nb_channels; }
int channelCount(const AVCodecParameters* parameters) { return parameters->ch_layout.nb_channels; }

int maskChannelCount(uint64_t mask) { return __builtin_popcountll(mask); }

// Two channels give 0x3 (front left and right). For a count without a standard layout FFmpeg
// leaves the order unspecified, which maskOf turns into 0.
uint64_t defaultChannelMask(int channels) {
    if (channels <= 0) return 0;
    AVChannelLayout layout{};
    av_channel_layout_default(&layout, channels);
    const uint64_t mask = maskOf(layout);
    av_channel_layout_uninit(&layout);
    return mask;
}

void setChannelMask(AVCodecContext* context, uint64_t mask, int channels) {
    assignMask(&context->ch_layout, mask, channels);
}

void setChannelMask(AVFrame* frame, uint64_t mask, int channels) {
    assignMask(&frame->ch_layout, mask, channels);
}

SwrContext* allocResampler(uint64_t outMask, AVSampleFormat outFormat, int outRate,
                           const AVFrame* input) {
    AVChannelLayout outLayout{};
    assignMask(&outLayout, outMask, 0);
    // FFmpeg 5.1 takes the layouts through non-const pointers: hand it a copy of the frame's.
    AVChannelLayout inLayout{};
    SwrContext* context = nullptr;
    int rc = av_channel_layout_copy(&inLayout, &input->ch_layout);
    if (rc >= 0) {
        // swr_alloc_set_opts2 frees the context itself when an option is refused.
        rc = swr_alloc_set_opts2(&context, &outLayout, outFormat, outRate, &inLayout,
                                 static_cast<AVSampleFormat>(input->format), input->sample_rate,
                                 0, nullptr);
    }
    // The resampler keeps its own copies of both layouts, so these are released on success as well
    // as on failure.
    av_channel_layout_uninit(&inLayout);
    av_channel_layout_uninit(&outLayout);
    return rc < 0 ? nullptr : context;
}

// The tag's text is returned verbatim and hides the matrix. Otherwise the matrix's
// counterclockwise angle is negated: -90 becomes "90", while 90 becomes -90 and then "270".
std::optional<Rotation> streamRotation(const AVStream* stream) {
    if (const AVDictionaryEntry* tag = av_dict_get(stream->metadata, "rotate", nullptr, 0)) {
        return Rotation{tag->value, true};
    }
    size_t size = 0;
    const int32_t* matrix = displayMatrix(stream, &size);
    // The angle is computed from the matrix without a length, so fewer than 36 bytes would be read
    // past their end.
    if (matrix == nullptr || size < 9 * sizeof(int32_t)) return std::nullopt;
    const double angle = av_display_rotation_get(matrix);
    // A matrix with a zero scale has no angle and gives NaN, for which lround has no defined
    // result.
    if (std::isnan(angle)) return std::nullopt;
    // FFmpeg 4's demuxer exported -angle, rounded, in 0..359 as the "rotate" tag.
    int degrees = static_cast<int>(std::lround(-angle));
    if (degrees < 0) degrees += 360;
    degrees %= 360;
    return Rotation{std::to_string(degrees), false};
}

// Only an angle from the matrix is normalised to 0..359. A tag keeps its own range, so "-90" gives
// -90 and "450" gives 450.
int rotationDegrees(const AVStream* stream) {
    const auto rotation = streamRotation(stream);
    return rotation ? std::atoi(rotation->text.c_str()) : 0;
}

void copyRotation(const AVStream* from, AVStream* to) { applyRotation(saveRotation(from), to); }

// Matrix and tag are saved independently, without the preference that streamRotation applies. The
// bytes are copied because the stream owns the originals.
SavedRotation saveRotation(const AVStream* stream) {
    SavedRotation saved;
    size_t size = 0;
    const auto* matrix = reinterpret_cast<const uint8_t*>(displayMatrix(stream, &size));
    if (matrix != nullptr && size > 0) saved.matrix.assign(matrix, matrix + size);
    if (const AVDictionaryEntry* tag = av_dict_get(stream->metadata, "rotate", nullptr, 0)) {
        saved.tag = tag->value;
    }
    return saved;
}

// A missing part is skipped, not cleared: without a saved matrix or tag, the output keeps the one
// it already has.
void applyRotation(const SavedRotation& rotation, AVStream* to) {
    if (!rotation.matrix.empty()) {
        uint8_t* copy = newDisplayMatrix(to, rotation.matrix.size());
        if (copy != nullptr) std::copy(rotation.matrix.begin(), rotation.matrix.end(), copy);
    }
    if (rotation.tag) av_dict_set(&to->metadata, "rotate", rotation.tag->c_str(), 0);
}

int64_t frameDuration(const AVFrame* frame) {
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(57, 30, 100)
    return frame->duration;
#else
    return frame->pkt_duration;
#endif
}

void setFrameDuration(AVFrame* frame, int64_t duration) {
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(57, 30, 100)
    frame->duration = duration;
#else
    frame->pkt_duration = duration;
#endif
}

bool frameInterlaced(const AVFrame* frame) {
#ifdef AV_FRAME_FLAG_INTERLACED
    return (frame->flags & AV_FRAME_FLAG_INTERLACED) != 0;
#else
    return frame->interlaced_frame != 0;
#endif
}

bool frameTopFieldFirst(const AVFrame* frame) {
#ifdef AV_FRAME_FLAG_TOP_FIELD_FIRST
    return (frame->flags & AV_FRAME_FLAG_TOP_FIELD_FIRST) != 0;
#else
    return frame->top_field_first != 0;
#endif
}

const AVPixelFormat* encoderPixelFormats(const AVCodec* encoder) {
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(61, 13, 100)
    const void* formats = nullptr;
    // Success with a null list means that any format is accepted. A failed query also returns
    // null, so callers cannot tell the two apart.
    if (avcodec_get_supported_config(nullptr, encoder, AV_CODEC_CONFIG_PIX_FORMAT, 0, &formats,
                                     nullptr) < 0) {
        return nullptr;
    }
    return static_cast<const AVPixelFormat*>(formats);
#else
    return encoder->pix_fmts;
#endif
}

const AVSampleFormat* encoderSampleFormats(const AVCodec* encoder) {
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(61, 13, 100)
    const void* formats = nullptr;
    if (avcodec_get_supported_config(nullptr, encoder, AV_CODEC_CONFIG_SAMPLE_FORMAT, 0, &formats,
                                     nullptr) < 0) {
        return nullptr;
    }
    return static_cast<const AVSampleFormat*>(formats);
#else
    return encoder->sample_fmts;
#endif
}

// A rate of 30000/1001 inverts to 1001/30000, and becomes 1001/60000 for H.264 or MPEG-2. A rate
// of 0/1 inverts to 1/0 and is returned like that, so a usable time base needs a known rate.
AVRational videoDecoderTimeBase(int codec, AVRational frameRate) {
    AVRational timeBase = av_inv_q(frameRate);
#ifdef AV_CODEC_PROP_FIELDS
    // What FFmpeg 5.1's decoders of codecs that may code single fields (H.264, MPEG-2) did
    // on opening: a tick per field, so that pictures shown half a frame apart keep their time.
    const AVCodecDescriptor* descriptor = avcodec_descriptor_get(static_cast<AVCodecID>(codec));
    // The descriptor's property alone is not enough: other codecs that have it keep one tick per
    // frame.
    const bool fields = descriptor != nullptr && (descriptor->props & AV_CODEC_PROP_FIELDS) != 0 &&
                        (codec == AV_CODEC_ID_H264 || codec == AV_CODEC_ID_MPEG2VIDEO);
    if (fields && timeBase.num > 0) {
        // Doubling a denominator beyond this bound could overflow int, so the numerator is halved
        // instead. That rounds down (5 becomes 2), and a numerator of 1 stays 1, leaving the time
        // base unchanged.
        if (timeBase.den < INT_MAX / 2) {
            timeBase.den *= 2;
        } else {
            timeBase.num = std::max(timeBase.num / 2, 1);
        }
    }
#else
    (void)codec;
#endif
    return timeBase;
}

// No codec is attached, so the context only describes the stream. The caller frees it with
// avcodec_free_context.
AVCodecContext* streamCodecContext(const AVStream* stream) {
    AVCodecContext* context = avcodec_alloc_context3(nullptr);
    if (context == nullptr) return nullptr;
    if (avcodec_parameters_to_context(context, stream->codecpar) < 0) {
        avcodec_free_context(&context);
        return nullptr;
    }
    // Set after the parameters are copied, so that the stream's own values stand whatever the copy
    // wrote.
    context->framerate = stream->avg_frame_rate;
    context->time_base = stream->time_base;
    return context;
}

// The macro has no default here, so the build must define it as a string literal.
const char* captionFont() { return TESSARA_CAPTION_FONT; }

}  // namespace tessara::compat
