// The codec settings of a transcoding configuration: what a job asks its video and audio
// encoders for. Plain values; the limits they are checked against are mediainfo's.
#pragma once

extern "C" {
#include <libavcodec/codec_id.h>
}

namespace tessara {

// The video part of a transcoding configuration.
struct VideoSettings {
    AVCodecID codecId = AV_CODEC_ID_NONE;
    int width = 0;
    int height = 0;
    int bitRate = 0;  // bit/s
    float frameRate = 0.0f;
    int frameRateNum = 0;  // the frame rate as a fraction
    int frameRateDen = 0;
    bool operator==(const VideoSettings&) const = default;
};

// The audio part of a transcoding configuration.
struct AudioSettings {
    AVCodecID codecId = AV_CODEC_ID_NONE;
    int channels = 0;
    int sampleRate = 0;  // Hz
    int bitRate = 0;     // bit/s
    bool operator==(const AudioSettings&) const = default;
};

}  // namespace tessara
