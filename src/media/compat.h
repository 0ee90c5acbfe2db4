// FFmpeg-version and platform differences, kept in one place.
//
// The library builds against FFmpeg 5.1, 7.1 and 9.0; every difference between them is
// answered here and nowhere else (9.0 takes the same answers as 7.1). The library describes
// audio layouts by the old 64-bit channel mask; this header is the only place that converts
// between that mask and FFmpeg's AVChannelLayout. The rotation of a video stream is
// display-matrix side data: on the stream in 5.1, in the codec parameters' coded side data in
// 7.1 and 9.0 (rather than a "rotate" tag). A frame's duration, an encoder's formats and the
// decoders' time base moved as well.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libavutil/rational.h>
#include <libavutil/samplefmt.h>
}

struct AVCodec;
struct AVCodecContext;
struct AVCodecParameters;
struct AVFrame;
struct AVStream;
struct SwrContext;

namespace tessara::compat {

// Channel mask of a native-order layout; 0 when the layout is unspecified or custom.
uint64_t channelMask(const AVCodecContext* context);
uint64_t channelMask(const AVFrame* frame);
uint64_t channelMask(const AVCodecParameters* parameters);
int channelCount(const AVCodecContext* context);
int channelCount(const AVFrame* frame);
int channelCount(const AVCodecParameters* parameters);
// Number of channels in a mask.
int maskChannelCount(uint64_t mask);
// The default mask for a channel count (0 when FFmpeg has none).
uint64_t defaultChannelMask(int channels);
// Sets a context's layout from a mask (a mask of 0 gives the default layout of `channels`).
void setChannelMask(AVCodecContext* context, uint64_t mask, int channels = 0);
void setChannelMask(AVFrame* frame, uint64_t mask, int channels = 0);
// An unopened resampler from the input frame's format, rate and layout to the given output
// (mask 0: unspecified). Null when the options are refused; swr_init is the caller's.
SwrContext* allocResampler(uint64_t outMask, AVSampleFormat outFormat, int outRate,
                           const AVFrame* input);

// The stream's rotation: the "rotate" tag's text when present, else the number that the
// display matrix gives (degrees clockwise, 0..359), as text. Empty when neither exists.
struct Rotation {
    std::string text;  // as the tag would read
    bool fromTag = false;
};
std::optional<Rotation> streamRotation(const AVStream* stream);
// The stream's rotation in degrees, read as atoi reads the text above: 0 when there is none
// or the tag is not a number.
int rotationDegrees(const AVStream* stream);

// Copies the input stream's rotation (display matrix and "rotate" tag) to an output stream,
// replacing a display matrix that it has. Call it once the output's codec parameters are set.
void copyRotation(const AVStream* from, AVStream* to);

// A stream's rotation kept apart from the stream, for an output made after its input closed.
struct SavedRotation {
    std::vector<uint8_t> matrix;  // display matrix bytes; empty when there is none
    std::optional<std::string> tag;
};
SavedRotation saveRotation(const AVStream* stream);
// Puts a saved rotation on an output stream as copyRotation does.
void applyRotation(const SavedRotation& rotation, AVStream* to);

// The decoded frame's duration in the decoder's time base; 0 when unknown.
int64_t frameDuration(const AVFrame* frame);
void setFrameDuration(AVFrame* frame, int64_t duration);

// Whether a decoded picture is flagged interlaced, and whether its top field is shown first
// (frame flags from FFmpeg 6.1 on, the frame's own fields before).
bool frameInterlaced(const AVFrame* frame);
bool frameTopFieldFirst(const AVFrame* frame);

// The formats that an encoder declares, terminated by the NONE value; null when it declares
// none (any format).
const AVPixelFormat* encoderPixelFormats(const AVCodec* encoder);
const AVSampleFormat* encoderSampleFormats(const AVCodec* encoder);

// The time base to give a video decoder of `codec` before it opens, so that its pictures
// carry pts in 1/(frame rate), or 1/(2 x frame rate) for H.264 (which counts in fields), on
// every version. FFmpeg 5.1's H.264 decoder halves the time base itself on opening; later
// ones keep it, so it is halved here instead. It must be set before opening: with frame
// threads, later FFmpeg copies the time base that the threads were opened with back into
// the context.
AVRational videoDecoderTimeBase(int codec, AVRational frameRate);

// Rebuilds the codec context that FFmpeg 4 kept in AVStream.codec: filled from codecpar,
// with framerate set to the stream's average frame rate. Null on failure.
AVCodecContext* streamCodecContext(const AVStream* stream);

// Font file of the caption stage.
const char* captionFont();

}  // namespace tessara::compat
