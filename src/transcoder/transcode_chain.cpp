/*
 * Works out the geometry and the stage list that bring a decoded picture to the encoder's frame.
 * Sizes come in as stored pixels, and transcoder_chain widens them by the pixel shape, turns them
 * with the rotation and fits the result into the target. The stages run in the order they are
 * pushed, so each one sees the size and shape left by those before it.
 */
#include "transcoder/transcode_chain.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

extern "C" {
#include <libavutil/mathematics.h>
}

namespace tessara {
namespace {

// Compared as larger shape over smaller: 720x404 into 1280x720 gives 1.782 / 1.778 = 1.0025, so
// the picture fills the frame.
constexpr float kSameAspect = 0.005f;

}  // namespace

PictureFit fitPicture(PictureSize source, PictureSize target) {
    PictureFit fit{0, 0, target.width, target.height};
    // These sides are divisors here or would give a shape of zero; the whole target is the
    // fallback.
    if (source.width == 0 || source.height == 0 || target.height == 0) return fit;
    const float aspect = static_cast<float>(source.width) / static_cast<float>(source.height);
    const float targetAspect = static_cast<float>(target.width) / static_cast<float>(target.height);
    const auto targetWidth = static_cast<float>(target.width);
    const auto targetHeight = static_cast<float>(target.height);
    // A picture within half a per cent of the target's shape fills it: a bar of a pixel or
    // two is the rounding of an odd size, not a difference of aspect.
    if (std::max(aspect, targetAspect) / std::min(aspect, targetAspect) < 1.0f + kSameAspect) {
        return fit;
    }
    if (aspect > targetAspect) {
        fit.height = static_cast<uint32_t>(targetWidth / aspect);
        // The offset comes from the unrounded height, and both values are cut down, so the picture
        // never passes the frame's edge. A 900x300 source in 400x400 gets height 133 and y 133,
        // leaving 134 rows below.
        fit.y = static_cast<uint32_t>((targetHeight - targetWidth / aspect) * 0.5f);
    } else {
        fit.width = static_cast<uint32_t>(targetHeight * aspect);
        fit.x = static_cast<uint32_t>((targetWidth - targetHeight * aspect) * 0.5f);
    }
    return fit;
}

namespace {

bool isSquare(AVRational sampleAspect) {
    // Unknown or invalid terms count as square, so callers may divide by den once this is false.
    return sampleAspect.num <= 0 || sampleAspect.den <= 0 || sampleAspect.num == sampleAspect.den;
}

}  // namespace

PictureSize displaySize(PictureSize storage, AVRational sampleAspect) {
    if (isSquare(sampleAspect)) return storage;
    const int64_t width = av_rescale(storage.width, sampleAspect.num, sampleAspect.den);
    // A width that does not fit the field falls back to the stored size.
    if (width <= 0 || width > UINT32_MAX) return storage;
    return {static_cast<uint32_t>(width), storage.height};
}

PictureSize squarePixelSize(PictureSize storage, AVRational sampleAspect, int rotation,
                            PictureSize limit) {
    PictureSize shown = storage;
    if (!isSquare(sampleAspect)) {
        // Rounding half the width and doubling it gives the nearest even number: 720 at 32:27 is
        // 853.3, half rounds to 427, so the width is 854. The 64-bit factor keeps 2 * den from
        // overflowing.
        const int64_t halfWidth =
            av_rescale(storage.width, sampleAspect.num, 2 * int64_t{sampleAspect.den});
        if (halfWidth > 0 && halfWidth <= UINT32_MAX / 2) {
            shown.width = static_cast<uint32_t>(2 * halfWidth);
        }
    }
    // Turned before the limit is applied, because the limit holds for the upright picture.
    shown = rotated_size(rotation, shown);
    if (shown.width == 0 || shown.height == 0) return shown;
    if (shown.width <= limit.width && shown.height <= limit.height) return shown;
    const double scale = std::min(static_cast<double>(limit.width) / shown.width,
                                  static_cast<double>(limit.height) / shown.height);
    const auto even = [scale](uint32_t side) {
        // Rounding down to even keeps the side within the limit, and the minimum of 2 keeps a very
        // thin picture from losing a side.
        return std::max<uint32_t>(2, static_cast<uint32_t>(side * scale) / 2 * 2);
    };
    return {even(shown.width), even(shown.height)};
}

SourceScan sourceScan(AVFieldOrder streamOrder, bool pictureInterlaced) {
    // The first letter names the field shown first: ffmpeg itself states a top-first
    // source's H.264 as tb (and FFmpeg 7 reads such Matroska files as tb), as idet confirms.
    switch (streamOrder) {
        case AV_FIELD_TT:
        case AV_FIELD_TB: return SourceScan::TopFieldFirst;
        case AV_FIELD_BB:
        case AV_FIELD_BT: return SourceScan::BottomFieldFirst;
        default: break;
    }
    // A field order stated by the stream wins; the picture's flag counts only without one.
    return pictureInterlaced ? SourceScan::FlaggedPictures : SourceScan::Progressive;
}

bool append_deinterlace_stage(FilterStageList& stages, SourceScan scan) {
    switch (scan) {
        case SourceScan::Progressive: return false;
        case SourceScan::TopFieldFirst:
            stages.push_back(deinterlace_stage("Deinterlace", "tff", false));
            return true;
        case SourceScan::BottomFieldFirst:
            stages.push_back(deinterlace_stage("Deinterlace", "bff", false));
            return true;
        case SourceScan::FlaggedPictures:
            stages.push_back(deinterlace_stage("Deinterlace", "auto", true));
            return true;
    }
    return false;
}

FilterStageList transcoder_chain(const TranscodeChainSettings& settings) {
    FilterStageList stages;
    const PictureSize target = settings.target;
    const bool turned = append_rotate_stage(stages, settings.rotation,
                                            rotated_size(settings.rotation, settings.source));
    // The Rotate stage turns stored pixels; the picture as shown turns with them.
    PictureSize shown = displaySize(settings.source, settings.sampleAspect);
    // Follows the widening because the sample aspect describes stored pixels: 720x576 at 64:45
    // shows as 1024x576, and a quarter turn makes it 576x1024.
    if (turned) shown = rotated_size(settings.rotation, shown);
    const PictureFit fit = fitPicture(shown, target);
    stages.push_back(scale_stage("Scale", fit.width, fit.height));
    stages.push_back(pad_stage("Pad", fit.x, fit.y, target.width, target.height));
    // Scaling to the displayed shape has already made the pixels square, so the old sample aspect
    // must not reach the encoder.
    if (!isSquare(settings.sampleAspect)) stages.push_back(sar_stage("Setsar"));
    if (settings.caption) stages.push_back(drawtext_stage("Drawtext", target.height, kCaptionText));
    if (settings.constantRate) {
        // The cast comes before the division, so 30000/1001 gives 29.97 and not 29.
        const double rate = static_cast<double>(settings.frameRateNum) / settings.frameRateDen;
        stages.push_back(fps_stage("Fps", static_cast<float>(rate)));
    }
    if (settings.outputFormat != AV_PIX_FMT_NONE) {
        stages.push_back(format_stage("Format", settings.outputFormat));
    }
    return stages;
}

}  // namespace tessara
