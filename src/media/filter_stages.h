// Builders of the filter stages that the jobs chain, and the chain rules they share.
//
// Each builder knows one FFmpeg filter and the exact option text it takes; the jobs pass the
// instance names "Deinterlace", "Rotate", "Scale", "Pad", "Drawtext", "Fps" and "Format" and hand
// the list to VideoFilter, which adds the source and the sink. Pure functions, safe on any thread,
// except that append_rotate_stage writes its angle line to standard error.
#pragma once

#include <cstdint>
#include <string>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/pixfmt.h>
}

#include "media/filter_graph.h"
#include "media/utils.h"

struct AVCodecContext;

namespace tessara {

// Text that the caption stage draws.
inline constexpr const char* kCaptionText = "Vantor Video Converter";

// "rotate": `angle` in radians, clockwise (pi/2 is a quarter turn); the output picture is
// width x height, the turned picture centred in it.
FilterStage rotate_stage(std::string name, float angle, uint32_t width, uint32_t height);
// "scale" to width x height, sliced over scaleThreadCount() threads.
FilterStage scale_stage(std::string name, uint32_t width, uint32_t height);
// Threads for one scale stage: a quarter of a codec's, between 1 and 4. The decoder and the
// encoder each run codecThreadCount() threads beside it, so more would only compete with them.
int scaleThreadCount();
// "pad": a black width x height picture with the input placed at x, y.
FilterStage pad_stage(std::string name, uint32_t x, uint32_t y, uint32_t width, uint32_t height);
// "setsar": marks the pictures' pixels square, after a scale that has given the picture its
// shape as shown.
FilterStage sar_stage(std::string name);
// "drawtext": white caption centred in the picture, pictureHeight / 20 tall (at least 1),
// drawn with the platform's caption font. The caption goes in unescaped, so it must not hold
// ':', '=', '\\' or '\''.
FilterStage drawtext_stage(std::string name, uint32_t pictureHeight, std::string caption);
// "fps": constant output rate in frames per second.
FilterStage fps_stage(std::string name, float rate);
// "bwdif" giving one picture per frame. `parity` is "tff", "bff" or "auto" (each picture's own
// flag); with `flaggedOnly`, pictures not flagged interlaced pass unchanged.
FilterStage deinterlace_stage(std::string name, const char* parity, bool flaggedOnly);
// "format": converts to the given pixel format.
FilterStage format_stage(std::string name, AVPixelFormat format);

// Description of the decoded pictures entering a job's chain: video_params_from the decoder
// context, with the time base set to the context's own.
VideoParams filter_source_params(const AVCodecContext* decoder);

struct PictureSize {
    uint32_t width = 0;
    uint32_t height = 0;
};

// A rotation in degrees (clockwise) as the radians that rotate_stage takes.
float rotation_radians(int degrees);
// The size of a picture once turned by `degrees`: width and height exchange for quarter
// turns only (rotationSwaps); a half turn keeps them.
PictureSize rotated_size(int degrees, PictureSize picture);
// Appends a "Rotate" stage turning by `degrees` into an output picture of size `box`, after
// writing "xxxxxxx:%f" with the angle to standard error; only for degrees above 0. Returns
// whether a stage was appended.
bool append_rotate_stage(FilterStageList& stages, int degrees, PictureSize box);
// The Rotate stage that turns a `picture`-sized source upright, into a box of
// rotated_size(degrees, picture), for degrees above 0. Returns the size of the pictures
// leaving the chain so far (the source's own size when no stage was needed).
PictureSize append_upright_rotate_stage(FilterStageList& stages, int degrees, PictureSize picture);

}  // namespace tessara
