/*
 * Turns plain numbers and names into FilterStage records whose options are already text, so
 * nothing here touches an FFmpeg graph; a bad value only shows when the graph is built from the
 * list. The stage builders share the small text helpers at the top. The functions at the end work
 * out a rotation's angle and box, append the stage and hand back the picture size that later
 * stages must be sized for.
 */
#include "media/filter_stages.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixdesc.h>
}

#include "media/compat.h"
#include "exec/log.h"
#include "exec/trace_lines.h"
#include "media/utils.h"

namespace tessara {
namespace {

std::string decimal(uint32_t value) { return std::to_string(value); }

// The float widened to double, six digits after the point.
std::string fixedText(float value) {
    // The longest finite float has 39 digits before the point, so with sign, point, six decimals
    // and terminator it needs 47 characters and is never cut.
    char buffer[64] = {};
    std::snprintf(buffer, sizeof(buffer), "%f", static_cast<double>(value));
    return buffer;
}

// The option parser splits on ':' and treats '\\' as an escape, so a font path such as
// "c:/Windows/Fonts/x.ttf" must reach it as "c\:/Windows/Fonts/x.ttf".
std::string escapedPath(std::string_view path) {
    std::string text;
    for (const char c : path) {
        if (c == ':' || c == '\\' || c == '\'') text += '\\';
        text += c;
    }
    return text;
}

}  // namespace

FilterStage rotate_stage(std::string name, float angle, uint32_t width, uint32_t height) {
    return {std::move(name),
            "rotate",
            {{"a", fixedText(angle)}, {"ow", decimal(width)}, {"oh", decimal(height)}}};
}

// Integer division comes first, then the clamp: 3 codec threads give 0, raised to 1; 8 give 2; 32
// give 8, held at 4.
int scaleThreadCount() {
    constexpr int kMaxScaleThreads = 4;
    return std::clamp(codecThreadCount() / 4, 1, kMaxScaleThreads);
}

// swscale's slices give the same picture on any number of threads.
FilterStage scale_stage(std::string name, uint32_t width, uint32_t height) {
    return {std::move(name),
            "scale",
            {{"w", decimal(width)},
             {"h", decimal(height)},
             {"threads", decimal(static_cast<uint32_t>(scaleThreadCount()))}}};
}

FilterStage pad_stage(std::string name, uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
    return {std::move(name),
            "pad",
            {{"color", "black"},
             {"x", decimal(x)},
             {"y", decimal(y)},
             {"w", decimal(width)},
             {"h", decimal(height)}}};
}

FilterStage sar_stage(std::string name) { return {std::move(name), "setsar", {{"sar", "1"}}}; }

FilterStage drawtext_stage(std::string name, uint32_t pictureHeight, std::string caption) {
    // drawtext refuses a size of 0, which would fail the whole chain for small pictures.
    const uint32_t fontSize = std::max<uint32_t>(pictureHeight / 20, 1);
    // The x and y values are expressions that drawtext evaluates itself, because the caption's
    // width is known only once the font is loaded. A height of 1080 gives size 54.
    return {std::move(name),
            "drawtext",
            {{"fontfile", escapedPath(compat::captionFont())},
             {"fontcolor", "ffffff"},
             {"fontsize", decimal(fontSize)},
             {"text", std::move(caption)},
             {"x", "(w-text_w)/2"},
             {"y", "(h-text_h)/2"}}};
}

FilterStage fps_stage(std::string name, float rate) {
    return {std::move(name), "fps", {{"fps", fixedText(rate)}}};
}

FilterStage deinterlace_stage(std::string name, const char* parity, bool flaggedOnly) {
    return {std::move(name),
            "bwdif",
            {{"mode", "send_frame"},
             {"parity", parity},
             {"deint", flaggedOnly ? "interlaced" : "all"}}};
}

FilterStage format_stage(std::string name, AVPixelFormat format) {
    // The name is null for AV_PIX_FMT_NONE or an unknown format, and a std::string must not be
    // built from null.
    const char* formatName = av_get_pix_fmt_name(format);
    return {std::move(name), "format", {{"pix_fmts", formatName != nullptr ? formatName : "none"}}};
}

VideoParams filter_source_params(const AVCodecContext* decoder) {
    VideoParams params = video_params_from(decoder);
    params.timeBase = decoder->time_base;
    return params;
}

float rotation_radians(int degrees) { return static_cast<float>(degrees * M_PI / 180.0); }

// Works on its own copy, so the caller's size stays: 1920x1080 at 90 degrees returns 1080x1920.
PictureSize rotated_size(int degrees, PictureSize picture) {
    if (rotationSwaps(degrees)) std::swap(picture.width, picture.height);
    return picture;
}

bool append_rotate_stage(FilterStageList& stages, int degrees, PictureSize box) {
    if (degrees <= 0) return false;
    const float angle = rotation_radians(degrees);
    traceRotateAngle(angle);
    // The instance name is fixed, and names must be unique within a graph, so append at most one
    // such stage per graph.
    stages.push_back(rotate_stage("Rotate", angle, box.width, box.height));
    return true;
}

// The turned size counts only if a stage was really appended; for zero or negative degrees the
// pictures pass unturned and keep the source's size.
PictureSize append_upright_rotate_stage(FilterStageList& stages, int degrees, PictureSize picture) {
    const PictureSize upright = rotated_size(degrees, picture);
    return append_rotate_stage(stages, degrees, upright) ? upright : picture;
}

}  // namespace tessara
