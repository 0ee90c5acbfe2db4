// Encoder policies: how each kind of job sets up the encoders it opens.
//
// The jobs share one way of setting up a codec context; where they differ, each has a row in
// the tables below, side by side, so that a difference is a value in a row and not a second
// function. The rows are constants and every function here is a pure function of its
// arguments (the DNxHD table is read-only), safe on any thread.
#pragma once

#include <cstdint>
#include <string>

struct AVCodecContext;

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/pixfmt.h>
#include <libavutil/rational.h>
}

#include "media/audio_lane.h"
#include "media/codec_loop.h"
#include "media/encoder.h"
#include "mediainfo/limits_table.h"

namespace tessara {

// The rules in which the video encoders of the jobs differ.
struct VideoEncoderPolicy {
    // Which time base the encoder counts pictures in.
    enum class TimeBase {
        FrameRate,          // the inverse of the frame rate
        FixedUnlessFramed,  // 1/60, the inverse of the frame rate for MXF and TRP outputs
    };
    // Which pixel format the encoder is opened with (MXF is always 4:2:2).
    enum class PixelFormat {
        ChainUnlessH26x,  // 4:2:0 for H.264 and HEVC, else what the chain's colour stage gives
        Always420,
    };
    // Which bit rate the context gets.
    enum class BitRate {
        AsConfigured,
        PerPixelUnlessGiven,  // pixels x 500 for the codecs that need much, x 4 else; a
                              // configured rate above 1024 bit/s wins
    };

    TimeBase timeBase;
    PixelFormat pixelFormat;
    BitRate bitRate;
    bool bitRateOption;      // the configured rate also goes to the encoder as option "b"
    bool h264PresetBySize;   // x264's slow preset for large pictures; else always veryfast
    bool noBFrames;          // max_b_frames = 0
    bool singleThreadMjpeg;  // MJPEG on one thread
};

// The rules in which the audio encoders of the jobs differ.
struct AudioEncoderPolicy {
    bool bitRateOption;  // the configured rate goes to the encoder as option "b"
    AudioLaneRules lane;
};

// The rows: the transcoder's, then the merger's transcoder's.
inline constexpr VideoEncoderPolicy kTranscoderVideoPolicy{
    .timeBase = VideoEncoderPolicy::TimeBase::FrameRate,
    .pixelFormat = VideoEncoderPolicy::PixelFormat::ChainUnlessH26x,
    .bitRate = VideoEncoderPolicy::BitRate::AsConfigured,
    .bitRateOption = false,
    .h264PresetBySize = true,
    .noBFrames = true,
    .singleThreadMjpeg = true,
};
inline constexpr VideoEncoderPolicy kMergerVideoPolicy{
    .timeBase = VideoEncoderPolicy::TimeBase::FixedUnlessFramed,
    .pixelFormat = VideoEncoderPolicy::PixelFormat::Always420,
    .bitRate = VideoEncoderPolicy::BitRate::PerPixelUnlessGiven,
    .bitRateOption = true,
    .h264PresetBySize = false,
    .noBFrames = false,
    .singleThreadMjpeg = false,
};

inline constexpr AudioEncoderPolicy kTranscoderAudioPolicy{
    .bitRateOption = true,
    .lane = {.fixedFrameCodecs = true, .defaultLayoutRepair = false},
};
inline constexpr AudioEncoderPolicy kMergerAudioPolicy{
    .bitRateOption = false,
    .lane = {.fixedFrameCodecs = false, .defaultLayoutRepair = true},
};

// The MXF rule, for an output of that extension: the DNxHD profile of the picture size (its
// bit rate, and its frame rate where it names one), else H.264 at 24 fps. A new frame rate
// also sets frameRate. False (nothing changed) for any other extension.
bool applyMxfRule(VideoSettings& video, const std::string& extension);

// The time base the encoder counts in, once the MXF rule has run. MPEG-1/2 always count in
// the inverse of their frame rate.
AVRational videoEncoderTimeBase(const VideoEncoderPolicy& policy, const VideoSettings& video,
                                const std::string& extension);

// The pixel format the encoder is opened with; `chainFormat` is what the chain's colour
// stage hands on.
AVPixelFormat videoEncoderPixelFormat(const VideoEncoderPolicy& policy, AVCodecID codec,
                                      const std::string& extension, AVPixelFormat chainFormat);

// Whether the encoder may be a hardware one.
bool videoEncoderMayUseHardware(int mode, const std::string& extension);

// What the video encoder hook reads; copied into the hook.
struct VideoEncoderRequest {
    VideoSettings video;
    AVRational timeBase{1, 25};
    std::string extension;
    int mode = 0;
    int rateControl = 0;  // 0 none, 1 a window around the bit rate, 2 constant
    int profile = 0;      // H.264: 1 baseline, 3 high, else main
};

// Applied to the video encoder's context after the encoder's own settings. A context being
// probed for hardware has no private data yet: the private options reach software ones only.
CodecContextHook videoEncoderHook(const VideoEncoderPolicy& policy, VideoEncoderRequest request);

// The parameters of the video encoder for pictures from `decoder`, once the MXF rule has run:
// its codec, its pixel format, and a size it opens with (the requested one brought within the
// codec's limits, also written back to `request`).
VideoParams videoEncoderParams(const VideoEncoderPolicy& policy, const AVCodecContext* decoder,
                               VideoEncoderRequest& request);
// Opens the video encoder with `params`, the request's settings and the colour of the
// decoder's pictures, which it states as the chain leaves them (`resampled`: the chain
// scales them). May be unopened; see Encoder::openError.
Encoder openVideoEncoder(const VideoEncoderPolicy& policy, const AVCodecContext* decoder,
                         const VideoParams& params, VideoEncoderRequest request, bool resampled);

// The options the video encoder is opened with.
OptionMap videoEncoderOptions(const VideoEncoderPolicy& policy, int64_t bitRate);
// The options the audio encoder is opened with.
OptionMap audioEncoderOptions(const AudioEncoderPolicy& policy, int64_t bitRate);

}  // namespace tessara
