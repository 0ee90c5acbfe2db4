// Synthetic pictures for the filter and output tests: a deterministic pattern in a frame
// allocated by FFmpeg, and a plane-by-plane comparison.
#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include "media/handles.h"
#include "media/utils.h"

namespace tessara::test {

// A yuv420p picture whose samples depend on their position, so any turn or shift shows.
inline FramePtr makePicture(int width, int height, int64_t pts, uint8_t shade = 0) {
    FramePtr frame = allocFrame();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = width;
    frame->height = height;
    frame->pts = pts;
    if (av_frame_get_buffer(frame.get(), 0) < 0) return {};
    for (int plane = 0; plane < 3; ++plane) {
        const int w = plane == 0 ? width : (width + 1) / 2;
        const int h = plane == 0 ? height : (height + 1) / 2;
        for (int y = 0; y < h; ++y) {
            uint8_t* row = frame->data[plane] + y * frame->linesize[plane];
            for (int x = 0; x < w; ++x) {
                row[x] = static_cast<uint8_t>(shade + x * 7 + y * 13 + plane * 50);
            }
        }
    }
    return frame;
}

// A yuv420p picture of one flat colour (black by default).
inline FramePtr makeFlatPicture(int width, int height, uint8_t luma = 16) {
    FramePtr frame = makePicture(width, height, 0);
    if (!frame) return {};
    for (int plane = 0; plane < 3; ++plane) {
        const int w = plane == 0 ? width : (width + 1) / 2;
        const int h = plane == 0 ? height : (height + 1) / 2;
        for (int y = 0; y < h; ++y) {
            uint8_t* row = frame->data[plane] + y * frame->linesize[plane];
            for (int x = 0; x < w; ++x) row[x] = plane == 0 ? luma : 128;
        }
    }
    return frame;
}

// What the video filter's source needs to accept makePicture's frames.
inline VideoParams pictureParams(int width, int height, AVRational timeBase = {1, 25}) {
    VideoParams params;
    params.pixelFormat = AV_PIX_FMT_YUV420P;
    params.width = width;
    params.height = height;
    params.timeBase = timeBase;
    params.frameRate = av_inv_q(timeBase);
    return params;
}

// True when both frames have the same format, size and samples.
inline bool samePicture(const AVFrame* a, const AVFrame* b) {
    if (a->format != b->format || a->width != b->width || a->height != b->height) return false;
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(a->format));
    for (int plane = 0; plane < desc->nb_components; ++plane) {
        const int w = plane == 0 ? a->width : AV_CEIL_RSHIFT(a->width, desc->log2_chroma_w);
        const int h = plane == 0 ? a->height : AV_CEIL_RSHIFT(a->height, desc->log2_chroma_h);
        for (int y = 0; y < h; ++y) {
            const uint8_t* rowA = a->data[plane] + y * a->linesize[plane];
            const uint8_t* rowB = b->data[plane] + y * b->linesize[plane];
            for (int x = 0; x < w; ++x) {
                if (rowA[x] != rowB[x]) return false;
            }
        }
    }
    return true;
}

}  // namespace tessara::test
