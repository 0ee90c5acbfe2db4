#include "transcoder/transcode_chain.h"

namespace tessara {

PictureFit fitPicture(PictureSize source, PictureSize target) {
    PictureFit fit{0, 0, target.width, target.height};
    if (source.width == 0 || source.height == 0 || target.height == 0) return fit;
    const float aspect = static_cast<float>(source.width) / static_cast<float>(source.height);
    const float targetAspect = static_cast<float>(target.width) / static_cast<float>(target.height);
    const auto targetWidth = static_cast<float>(target.width);
    const auto targetHeight = static_cast<float>(target.height);
    if (aspect > targetAspect) {
        fit.height = static_cast<uint32_t>(targetWidth / aspect);
        fit.y = static_cast<uint32_t>((targetHeight - targetWidth / aspect) * 0.5f);
    } else {
        fit.width = static_cast<uint32_t>(targetHeight * aspect);
        fit.x = static_cast<uint32_t>((targetWidth - targetHeight * aspect) * 0.5f);
    }
    return fit;
}

FilterStageList transcoder_chain(const TranscodeChainSettings& settings) {
    FilterStageList stages;
    const PictureSize target = settings.target;
    const PictureSize upright =
        append_upright_rotate_stage(stages, settings.rotation, settings.source);
    const PictureFit fit = fitPicture(upright, target);
    stages.push_back(scale_stage("Scale", fit.width, fit.height));
    stages.push_back(pad_stage("Pad", fit.x, fit.y, target.width, target.height));
    if (settings.caption) stages.push_back(drawtext_stage("Drawtext", target.height, kCaptionText));
    const double rate = static_cast<double>(settings.frameRateNum) / settings.frameRateDen;
    stages.push_back(fps_stage("Fps", static_cast<float>(rate)));
    if (settings.outputFormat != AV_PIX_FMT_NONE) {
        stages.push_back(format_stage("Format", settings.outputFormat));
    }
    return stages;
}

}  // namespace tessara
