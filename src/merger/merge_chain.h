// The filter chain of the merger's transcoder, between each source's video decoder and the
// one video encoder: turn the picture upright, scale it to the target, caption it, fix the
// frame rate and convert it to the encoder's pixel format.
//
// Pure function, safe on any thread, except that the Rotate stage writes its angle line to
// standard error.
#pragma once

#include <string>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include "media/filter_graph.h"
#include "media/filter_stages.h"

namespace tessara {

// What the chain of the multi-source transcoder depends on.
struct Transcoder2ChainSettings {
    int rotation = 0;  // degrees from the source's "rotate" tag
    PictureSize target;
    bool caption = false;
    int frameRateNum = 0;
    int frameRateDen = 1;
    std::string outputExtension;                  // lower-case, as fileExtension gives it
    AVCodecID decoderCodecId = AV_CODEC_ID_NONE;  // the source's video decoder
};

// Rotate (box = target size), Scale, Drawtext, Fps and Format, as the settings ask.
FilterStageList transcoder2_chain(const Transcoder2ChainSettings& settings);

}  // namespace tessara
