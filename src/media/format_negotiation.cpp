/*
 * Settles which pixel or sample format an encoder can be opened with, by searching the encoder's
 * own list for the requested one. The two public functions differ only in the Negotiation they
 * fill in: how to get the list, how to name a format and what to log. The shared negotiate
 * template does the rest and keeps no state between calls.
 */
#include "media/format_negotiation.h"

#include <string>
#include <string_view>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixdesc.h>
}

#include "media/compat.h"
#include "exec/log.h"

namespace tessara {
namespace {

// Both negotiations are the same walk over a list ended by the format type's -1.
template <class Format>
struct Negotiation {
    std::string_view tag;
    const Format* (*declared)(const AVCodec*);
    const char* (*name)(Format);
    std::string_view changeText;
};

template <class Format>
Format negotiate(const Negotiation<Format>& negotiation, AVCodecID codecId, Format requested) {
    // Both FFmpeg enums use -1 for their NONE value, so one constant serves as list terminator and
    // as failure result.
    constexpr Format none = static_cast<Format>(-1);
    const AVCodec* encoder = avcodec_find_encoder(codecId);
    if (encoder == nullptr) {
        log(negotiation.tag, "invalid codec id.");
        return none;
    }
    const Format* formats = negotiation.declared(encoder);
    // A list holding only its terminator declares nothing either.
    if (formats == nullptr || formats[0] == none) {
        log(negotiation.tag, "codec support nothing.");
        return none;
    }
    for (const Format* format = formats; *format != none; ++format) {
        // A requested NONE never matches, since the loop stops at the terminator; it gets the
        // first format instead.
        if (*format == requested) return requested;
    }
    const char* name = negotiation.name(formats[0]);
    // FFmpeg returns a null name for an unknown format, and a std::string must not be built from
    // null.
    log(negotiation.tag, std::string(negotiation.changeText) + (name != nullptr ? name : ""));
    return formats[0];
}

const AVPixelFormat* declaredPixelFormats(const AVCodec* encoder) {
    return compat::encoderPixelFormats(encoder);
}
const AVSampleFormat* declaredSampleFormats(const AVCodec* encoder) {
    return compat::encoderSampleFormats(encoder);
}

}  // namespace

AVPixelFormat get_valid_encode_pixcel_format(AVCodecID codecId, AVPixelFormat requested) {
    static const Negotiation<AVPixelFormat> negotiation{LogTag::validPixelFormat,
                                                        declaredPixelFormats, av_get_pix_fmt_name,
                                                        "change pixel format to "};
    return negotiate(negotiation, codecId, requested);
}

AVSampleFormat get_valid_encode_sample_format(AVCodecID codecId, AVSampleFormat requested) {
    static const Negotiation<AVSampleFormat> negotiation{
        LogTag::validSampleFormat, declaredSampleFormats, av_get_sample_fmt_name,
        "change sample format to "};
    return negotiate(negotiation, codecId, requested);
}

}  // namespace tessara
