// The rules that decide whether a transcoding configuration may run and how it is adapted to
// its output container, and the codec-context hooks through which it reaches the codecs.
//
// Everything here is a pure function of its arguments (the limit and profile tables are
// read-only), safe on any thread. validate() writes its messages through the library log.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/rational.h>
}

struct AVStream;

#include "media/codec_loop.h"
#include "mediainfo/encoder_policy.h"
#include "transcoder/av_transcoder.h"

namespace tessara {

// Largest picture a job produces; larger requests are reduced to it (not keeping the aspect).
inline constexpr int kMaxOutputWidth = 3900;
inline constexpr int kMaxOutputHeight = 2800;

// 0 when the job may run, else -1..-10. May replace the video or audio settings by the
// container's defaults, reduces the picture size to kMaxOutputWidth x kMaxOutputHeight and
// brings the audio sample rate and bit rate to ones its encoder opens with. A video size of
// 0 x 0 is left to the source (isSourceSize).
int validate(TranscodeSettings& settings);

// Whether the video size is left to the source: both sides 0. The job then takes the size
// at which the source is shown, with square pixels (squarePixelSize).
bool isSourceSize(const VideoSettings& video);


// Whether the frame rate is left to the source: 0. The job then takes the source's rate
// (sourceFrameRate), and where the output holds pictures at any times
// (keepsPictureTimes) the pictures keep theirs instead of being made constant.
bool isSourceRate(const VideoSettings& video);
// The source's rate as the stream states it, its average one first, as a host reads it from
// the media information: 25 when it states none.
AVRational sourceFrameRate(const AVStream& stream);
// Whether a job whose rate is left to the source keeps the pictures' own times: outputs
// whose containers hold pictures at any times (Matroska, WebM, MP4 and MOV), with a codec
// that takes any times (not MPEG-1/2, whose rates are a fixed list).
bool keepsPictureTimes(const std::string& extension, AVCodecID codec);

// Whether a frame-rate stage at `rate` would repeat or leave out pictures that come at these
// times (in `timeBase`, any order): a gap of more than one and a half pictures of that rate,
// or two pictures closer than half of one. Such a source's pictures come at a variable rate.
bool comesAtVariableRate(std::vector<int64_t> times, AVRational timeBase, AVRational rate);

// The inverse of the configured frame rate (frame-rate denominator over numerator).
AVRational frameTimeBase(const VideoSettings& video);

// Adapts the video settings to an MXF output once the source is open: a DNxHD profile of that
// size, else H.264 at 24 fps. MPEG-1/2 get a time base that follows their frame rate, for
// every extension. Writes "suffix:%s" with the extension to standard error.
void applyMxfVideoRule(VideoSettings& video, AVRational& videoTimeBase,
                       const std::string& extension);


// What the video encoder hook reads; copied into the hook.
using VideoEncoderSetup = VideoEncoderRequest;

// Applied to the video encoder's context after the encoder's own settings.
CodecContextHook videoEncoderHook(VideoEncoderSetup setup);
// Time base 1 / sample rate on the audio encoder's context.
CodecContextHook audioEncoderHook(int sampleRate);
// Thread count on the video decoder's context.
CodecContextHook videoDecoderHook();

}  // namespace tessara
