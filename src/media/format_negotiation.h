// The picture and sample formats that an encoder is opened with.
//
// A requested format that FFmpeg's first encoder for the codec declares is kept; any other is
// replaced by the encoder's first declared format, with a log line naming it. No conversion
// happens here: the filter chain and the resampler are set up to produce the chosen format.
// Stateless; callable from any thread.
#pragma once

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/pixfmt.h>
#include <libavutil/samplefmt.h>
}

namespace tessara {

// AV_PIX_FMT_NONE when the codec has no encoder or the encoder declares no formats.
AVPixelFormat get_valid_encode_pixcel_format(AVCodecID codecId, AVPixelFormat requested);

// AV_SAMPLE_FMT_NONE when the codec has no encoder or the encoder declares no formats.
AVSampleFormat get_valid_encode_sample_format(AVCodecID codecId, AVSampleFormat requested);

}  // namespace tessara
