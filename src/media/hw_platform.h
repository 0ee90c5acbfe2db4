// Hardware codec candidates and the platform's hardware types, kept in one place.
//
// The hardware decoder and encoder probe FFmpeg's codecs by name in a fixed order; the tables
// here are that order. The one platform difference lives here too: FFmpeg's own decoder is
// tried with DXVA2 on Windows and with VA-API elsewhere. Everything is constant data.
#pragma once

#include <span>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixfmt.h>
}

namespace tessara::hw {

// One hardware decoder to try: the suffix added to the codec's base name, and the hardware
// pixel format its pictures arrive in.
struct DecoderCandidate {
    const char* suffix;
    AVPixelFormat hardwareFormat;
};

// The decoder candidates in probing order: the vendor decoder for NVIDIA, FFmpeg's own
// decoder with the platform's video acceleration, Intel Quick Sync, AMD.
std::span<const DecoderCandidate> decoderCandidates();

// Base name of the hardware decoders of a codec ("h264" gives h264_cuvid, h264, ...); null
// for a codec that is not probed.
const char* decoderBaseName(AVCodecID codecId);

// The device type that a decoder's pool of pictures in `hardwareFormat` is created on;
// AV_HWDEVICE_TYPE_NONE for a format that has no device of its own here.
AVHWDeviceType decoderDeviceType(AVPixelFormat hardwareFormat);

// Suffixes of the hardware encoders in probing order: Intel Quick Sync, NVIDIA, AMD.
std::span<const char* const> encoderSuffixes();

// Base name of the hardware encoders of a codec ("h264", "hevc"); null when the codec has no
// hardware encoder to try.
const char* encoderBaseName(AVCodecID codecId);

// The software pixel format that frames are uploaded from into a hardware encoder's pool.
inline constexpr AVPixelFormat kEncoderUploadFormat = AV_PIX_FMT_NV12;

}  // namespace tessara::hw
