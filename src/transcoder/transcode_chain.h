// The filter chain between a transcoding job's video decoder and its video encoder: turn the
// picture upright, fit it into the target frame with bars, caption it, fix the frame rate and
// convert it to the encoder's pixel format.
//
// Pure functions, safe on any thread, except that the Rotate stage writes its angle line to
// standard error.
#pragma once

#include <string>

extern "C" {
#include <libavcodec/codec_par.h>
#include <libavutil/pixfmt.h>
#include <libavutil/rational.h>
}

#include "media/filter_graph.h"
#include "media/filter_stages.h"

namespace tessara {

// Where a picture lands inside the target frame: scaled to width x height, placed at x, y.
struct PictureFit {
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

// The largest picture of the source's aspect ratio that fits the target, centred on the axis
// that has room to spare. A source without area, or one whose aspect ratio is within 0.5 % of
// the target's, fills the whole target.
PictureFit fitPicture(PictureSize source, PictureSize target);

struct TranscodeChainSettings {
    PictureSize source;  // size of the decoded pictures
    // Shape of the decoded pictures' pixels: the fit works on the picture as it is shown,
    // width x sample aspect : height. 0/1 (unknown) counts as square.
    AVRational sampleAspect{1, 1};
    int rotation = 0;    // degrees clockwise, as the source's rotation reads
    PictureSize target;
    bool caption = false;
    int frameRateNum = 25;
    int frameRateDen = 1;
    // false: no Fps stage, the pictures keep their own times.
    bool constantRate = true;
    // Pixel format that the encoder takes; AV_PIX_FMT_NONE adds no Format stage.
    AVPixelFormat outputFormat = AV_PIX_FMT_NONE;
};

// The size at which a picture of `storage` pixels, each `sampleAspect` wide, is shown.
PictureSize displaySize(PictureSize storage, AVRational sampleAspect);

// The size at which a picture of `storage` pixels, each `sampleAspect` wide and turned by
// `rotation` degrees, is shown with square pixels: the stored height, and a width from the
// display aspect rounded to the nearest even number (the sides swapped by a quarter turn).
// A size above `limit` on either side is reduced to fit it, keeping the aspect, even.
PictureSize squarePixelSize(PictureSize storage, AVRational sampleAspect, int rotation,
                            PictureSize limit);

// How the source's pictures were scanned: whole, or as two fields shown in an order.
enum class SourceScan {
    Progressive,
    TopFieldFirst,     // the stream says so (field order tt or tb)
    BottomFieldFirst,  // bb or bt
    FlaggedPictures,   // the stream says nothing interlaced, its pictures are flagged so
};

// The scan from the stream's field order and whether its first picture is flagged interlaced.
SourceScan sourceScan(AVFieldOrder streamOrder, bool pictureInterlaced);

// A "Deinterlace" stage for an interlaced scan: one picture per frame, the fields in the order
// the stream states (each picture's own order and flag for FlaggedPictures). Nothing for a
// progressive scan. Returns whether a stage was added.
bool append_deinterlace_stage(FilterStageList& stages, SourceScan scan);

// Rotate (when the rotation is above 0), Scale, Pad, Setsar (square pixels, when the source's
// are not), Drawtext (with the caption), Fps (at a constant rate) and Format (when an output
// format is given).
FilterStageList transcoder_chain(const TranscodeChainSettings& settings);

}  // namespace tessara
