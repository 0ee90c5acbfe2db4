#include "media/colour.h"

#include <charconv>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/pixdesc.h>
}

#include "media/filter_stages.h"

namespace tessara {
namespace {

template <typename T>
T orFallback(T value, T unspecified, T fallback) {
    return value != unspecified ? value : fallback;
}

// zscale's names for the inputs it can linearise. HDR pictures whose primaries or matrix are
// unstated (or unknown to zscale) are taken as BT.2020, as practically all of them are.
const char* zscalePrimaries(AVColorPrimaries primaries) {
    switch (primaries) {
        case AVCOL_PRI_BT709: return "bt709";
        case AVCOL_PRI_BT470BG: return "bt470bg";
        case AVCOL_PRI_SMPTE170M: return "smpte170m";
        case AVCOL_PRI_SMPTE432: return "smpte432";
        default: return "bt2020";
    }
}

const char* zscaleMatrix(AVColorSpace matrix) {
    switch (matrix) {
        case AVCOL_SPC_BT709: return "bt709";
        case AVCOL_SPC_BT470BG: return "bt470bg";
        case AVCOL_SPC_SMPTE170M: return "smpte170m";
        case AVCOL_SPC_BT2020_CL: return "bt2020c";
        default: return "bt2020nc";
    }
}

const char* zscaleTransfer(AVColorTransferCharacteristic transfer) {
    return transfer == AVCOL_TRC_ARIB_STD_B67 ? "arib-std-b67" : "smpte2084";
}

// Limited range unless the source says otherwise: the range of nearly every HDR stream.
const char* zscaleRange(AVColorRange range) { return range == AVCOL_RANGE_JPEG ? "pc" : "tv"; }

// Shortest exact text with a '.' whatever the process's locale, as the option parser reads it.
std::string numberText(double value) {
    char buffer[32] = {};
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    return std::string(buffer, result.ptr);
}

bool fullRangeFormat(AVPixelFormat format) {
    switch (format) {
        case AV_PIX_FMT_YUVJ420P:
        case AV_PIX_FMT_YUVJ422P:
        case AV_PIX_FMT_YUVJ444P:
        case AV_PIX_FMT_YUVJ440P:
        case AV_PIX_FMT_YUVJ411P: return true;
        default: return false;
    }
}

FilterStage linearStage(const ColourDescription& source) {
    return {"Linearise",
            "zscale",
            {{"tin", zscaleTransfer(source.transfer)},
             {"pin", zscalePrimaries(source.primaries)},
             {"min", zscaleMatrix(source.matrix)},
             {"rin", zscaleRange(source.range)},
             {"t", "linear"},
             {"npl", numberText(kSdrWhiteNits)},
             {"p", "bt709"}}};
}

FilterStage toneMapStage(double peakNits) {
    // tonemap's default desaturation pulls bright colours towards grey far beyond what the
    // highlights need; measured, any amount of it lowered the fidelity.
    return {"ToneMap",
            "tonemap",
            {{"tonemap", kToneMapCurve},
             {"peak", numberText(peakNits / kSdrWhiteNits)},
             {"desat", "0"}}};
}

FilterStage displayStage() {
    return {"Display", "zscale", {{"t", "bt709"}, {"m", "bt709"}, {"p", "bt709"}, {"r", "tv"}}};
}

}  // namespace

ColourDescription colour_of(const AVCodecContext* decoder) {
    return {decoder->color_primaries, decoder->color_trc, decoder->colorspace,
            decoder->color_range};
}

ColourDescription colour_of(const AVFrame* picture, const ColourDescription& fallback) {
    return {orFallback(picture->color_primaries, AVCOL_PRI_UNSPECIFIED, fallback.primaries),
            orFallback(picture->color_trc, AVCOL_TRC_UNSPECIFIED, fallback.transfer),
            orFallback(picture->colorspace, AVCOL_SPC_UNSPECIFIED, fallback.matrix),
            orFallback(picture->color_range, AVCOL_RANGE_UNSPECIFIED, fallback.range)};
}

bool is_hdr(const ColourDescription& colour) {
    return colour.transfer == AVCOL_TRC_SMPTE2084 || colour.transfer == AVCOL_TRC_ARIB_STD_B67;
}

double stated_peak_nits(const AVFrame* picture) {
    const AVFrameSideData* light =
        av_frame_get_side_data(picture, AV_FRAME_DATA_CONTENT_LIGHT_LEVEL);
    if (light != nullptr && light->size >= sizeof(AVContentLightMetadata)) {
        const auto* level = reinterpret_cast<const AVContentLightMetadata*>(light->data);
        if (level->MaxCLL > 0) return level->MaxCLL;
    }
    const AVFrameSideData* display =
        av_frame_get_side_data(picture, AV_FRAME_DATA_MASTERING_DISPLAY_METADATA);
    if (display != nullptr && display->size >= sizeof(AVMasteringDisplayMetadata)) {
        const auto* mastering = reinterpret_cast<const AVMasteringDisplayMetadata*>(display->data);
        if (mastering->has_luminance && mastering->max_luminance.den != 0) {
            const double peak = av_q2d(mastering->max_luminance);
            if (peak > 0) return peak;
        }
    }
    return 0;
}

bool append_tone_map_stages(FilterStageList& stages, const ColourDescription& source,
                            double peakNits) {
    if (!is_hdr(source)) return false;
    const double peak = peakNits > 0 ? peakNits : kDefaultHdrPeakNits;
    stages.push_back(linearStage(source));
    // tonemap works on float RGB only; zscale gives it that straight from the source.
    stages.push_back(format_stage("Linear", AV_PIX_FMT_GBRPF32LE));
    if (peak > kSdrWhiteNits) stages.push_back(toneMapStage(peak));
    stages.push_back(displayStage());
    stages.push_back(format_stage("Sdr", AV_PIX_FMT_YUV420P));
    // What follows (the scaler, mostly) gets a graph of its own, which can work on the last
    // picture while this one works on the next. Here the pictures are plain YUV again: a
    // picture waiting between the two holds little memory, where a float one would not.
    // Every filter above works on each picture alone.
    stages.push_back(graph_break_stage(true));
    return true;
}

bool append_colour_stages(FilterStageList& stages, const AVFrame* picture,
                          const AVCodecContext* decoder) {
    const ColourDescription source = colour_of(picture, colour_of(decoder));
    return append_tone_map_stages(stages, source, stated_peak_nits(picture));
}

AVPixelFormat colour_stage_format(const ColourDescription& source, AVPixelFormat decoded) {
    return is_hdr(source) ? AV_PIX_FMT_YUV420P : decoded;
}

ColourDescription encoded_colour(const ColourDescription& source, AVPixelFormat sourceFormat,
                                 AVPixelFormat encoderFormat, bool converted) {
    ColourDescription encoded = source;
    if (is_hdr(source)) {
        encoded = {AVCOL_PRI_BT709, AVCOL_TRC_BT709, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG};
        sourceFormat = AV_PIX_FMT_YUV420P;
    }
    if (fullRangeFormat(encoderFormat)) {
        encoded.range = AVCOL_RANGE_JPEG;
    } else if (converted || encoderFormat != sourceFormat || fullRangeFormat(sourceFormat) ||
               encoded.range != AVCOL_RANGE_JPEG) {
        // swscale brings every picture it converts into a plain YUV format to limited range.
        encoded.range = AVCOL_RANGE_MPEG;
    }
    return encoded;
}

void apply_colour(AVCodecContext* encoder, const ColourDescription& colour) {
    encoder->color_primaries = colour.primaries;
    encoder->color_trc = colour.transfer;
    encoder->colorspace = colour.matrix;
    encoder->color_range = colour.range;
}

CodecContextHook with_encoded_colour(CodecContextHook hook, const ColourDescription& source,
                                     AVPixelFormat sourceFormat, bool converted) {
    return [hook = std::move(hook), source, sourceFormat, converted](AVCodecContext* context) {
        if (hook && !hook(context)) return false;
        apply_colour(context, encoded_colour(source, sourceFormat, context->pix_fmt, converted));
        return true;
    };
}

void drop_hdr_light_levels(AVFrame* picture) {
    if (picture->color_trc == AVCOL_TRC_SMPTE2084 || picture->color_trc == AVCOL_TRC_ARIB_STD_B67)
        return;
    av_frame_remove_side_data(picture, AV_FRAME_DATA_CONTENT_LIGHT_LEVEL);
    av_frame_remove_side_data(picture, AV_FRAME_DATA_MASTERING_DISPLAY_METADATA);
}

}  // namespace tessara
