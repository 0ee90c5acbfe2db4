/*
 * Builds the ordered list of filter stages that brings decoded pictures to the size, rate and
 * pixel format of the merge.
 */
#include "merger/merge_chain.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace tessara {

FilterStageList transcoder2_chain(const Transcoder2ChainSettings& settings) {
    FilterStageList stages;
    const PictureSize target = settings.target;
    append_rotate_stage(stages, settings.rotation, target);
    stages.push_back(scale_stage("Scale", target.width, target.height));
    // Placed after scaling, so the text is sized for the target height and not resized with the
    // picture.
    if (settings.caption) stages.push_back(drawtext_stage("Drawtext", target.height, kCaptionText));
    // 30000/1001 gives about 29.97; a zero denominator gives 0 instead of a division by zero.
    const double rate = settings.frameRateDen != 0
                            ? static_cast<double>(settings.frameRateNum) / settings.frameRateDen
                            : 0.0;
    stages.push_back(fps_stage("Fps", static_cast<float>(rate)));
    const bool mxf = settings.outputExtension == "mxf";
    if (mxf || settings.decoderCodecId != AV_CODEC_ID_NONE) {
        stages.push_back(format_stage("Format", mxf ? AV_PIX_FMT_YUV422P : AV_PIX_FMT_YUV420P));
    }
    return stages;
}

}  // namespace tessara
