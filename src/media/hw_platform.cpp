/*
 * Answers the hardware codec probes from constant tables and switches, with the platform choice
 * made at compile time. A codec name is made of a base name and a suffix, and a decoder's pixel
 * format then leads to its device type.
 */
#include "media/hw_platform.h"

#include <array>

namespace tessara::hw {
namespace {

#if defined(_WIN32)
constexpr AVPixelFormat kNativeHardwareFormat = AV_PIX_FMT_DXVA2_VLD;
constexpr AVHWDeviceType kNativeDeviceType = AV_HWDEVICE_TYPE_DXVA2;
#else
constexpr AVPixelFormat kNativeHardwareFormat = AV_PIX_FMT_VAAPI;
constexpr AVHWDeviceType kNativeDeviceType = AV_HWDEVICE_TYPE_VAAPI;
#endif

constexpr std::array<DecoderCandidate, 4> kDecoderCandidates{{
    {"_cuvid", AV_PIX_FMT_CUDA},
    {"", kNativeHardwareFormat},
    {"_qsv", AV_PIX_FMT_QSV},
    {"_amf", AV_PIX_FMT_NV12},
}};

// The order differs from the decoders': "_qsv" comes first here but third there.
constexpr std::array<const char*, 3> kEncoderSuffixes{"_qsv", "_nvenc", "_amf"};

}  // namespace

std::span<const DecoderCandidate> decoderCandidates() { return kDecoderCandidates; }

const char* decoderBaseName(AVCodecID codecId) {
    switch (codecId) {
        case AV_CODEC_ID_MPEG1VIDEO: return "mpeg1";
        case AV_CODEC_ID_MPEG2VIDEO: return "mpeg2";
        case AV_CODEC_ID_MPEG4: return "mpeg4";
        case AV_CODEC_ID_H264: return "h264";
        case AV_CODEC_ID_VP8: return "vp8";
        case AV_CODEC_ID_VP9: return "vp9";
        case AV_CODEC_ID_HEVC: return "hevc";
        default: return nullptr;
    }
}

AVHWDeviceType decoderDeviceType(AVPixelFormat hardwareFormat) {
    // Tested ahead of the switch because this format depends on the platform. AV_PIX_FMT_NV12, an
    // ordinary memory format, falls through to AV_HWDEVICE_TYPE_NONE.
    if (hardwareFormat == kNativeHardwareFormat) return kNativeDeviceType;
    switch (hardwareFormat) {
        case AV_PIX_FMT_QSV: return AV_HWDEVICE_TYPE_QSV;
        case AV_PIX_FMT_CUDA: return AV_HWDEVICE_TYPE_CUDA;
        default: return AV_HWDEVICE_TYPE_NONE;
    }
}

std::span<const char* const> encoderSuffixes() { return kEncoderSuffixes; }

const char* encoderBaseName(AVCodecID codecId) {
    switch (codecId) {
        case AV_CODEC_ID_H264: return "h264";
        case AV_CODEC_ID_HEVC: return "hevc";
        // Callers must test for null before adding a suffix; VP9, for one, has a decoder base name
        // but none here.
        default: return nullptr;
    }
}

}  // namespace tessara::hw
