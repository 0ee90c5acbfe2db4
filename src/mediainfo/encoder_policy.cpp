/*
 * Turns a job's video settings and its policy row into an opened encoder. The calls build on one
 * another: applyMxfRule may replace codec, bit rate and frame rate, videoEncoderTimeBase reads the
 * result, videoEncoderParams settles pixel format and size, and openVideoEncoder packs the request
 * into a hook that configures the codec context. The request carries the state between these
 * steps, so a step that is skipped or run too early leaves the later ones with old values.
 */
#include "mediainfo/encoder_policy.h"

#include <algorithm>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include "media/colour.h"
#include "media/utils.h"
#include "mediainfo/dnxhd_profiles.h"

namespace tessara {
namespace {

// Half the width of the rate-control window of setting 1, in bit/s.
constexpr int64_t kRateWindow = 400000;
// x264 presets: below this many pixels per picture the fast one keeps up.
constexpr int64_t kLargePicturePixels = 4000000;
// Used for an MXF output whose picture size has no DNxHD profile.
constexpr AVRational kMxfFallbackRate{24, 1};
constexpr AVRational kFixedVideoTimeBase{1, 60};
// Per-pixel bit rates of the merger's rule, and the configured rate from which it is used as is.
constexpr int64_t kHungryBitsPerPixel = 500;
constexpr int64_t kBitsPerPixel = 4;
constexpr int64_t kGivenBitRateFloor = 1024;

// Keeps the fraction and its float form in step; changing one without the other would leave the
// settings contradicting themselves. The division is done in double, so 30000/1001 gives about
// 29.97 and not 29. The denominator must not be zero.
void setRate(VideoSettings& video, AVRational rate) {
    video.frameRateNum = rate.num;
    video.frameRateDen = rate.den;
    video.frameRate = static_cast<float>(static_cast<double>(rate.num) / rate.den);
}

// One tick per picture: 30000/1001 frames per second become a time base of 1001/30000.
AVRational inverseFrameRate(const VideoSettings& video) {
    return AVRational{video.frameRateDen, video.frameRateNum};
}

bool isMpeg12(AVCodecID id) {
    return id == AV_CODEC_ID_MPEG1VIDEO || id == AV_CODEC_ID_MPEG2VIDEO;
}

// The result of av_opt_set is dropped, so an option that the encoder does not have is passed over
// without failing the job.
void setOption(AVCodecContext* context, const char* name, const char* value) {
    if (context->priv_data != nullptr) av_opt_set(context->priv_data, name, value, 0);
}

// Callers write int64_t{0} and not 0, because a bare 0 also converts to a null const char* and the
// call would be ambiguous between the two overloads.
void setOption(AVCodecContext* context, const char* name, int64_t value) {
    if (context->priv_data != nullptr) av_opt_set_int(context->priv_data, name, value, 0);
}

const char* h264Profile(int profile) {
    switch (profile) {
        case 1: return "baseline";
        case 3: return "high";
        default: return "main";
    }
}

// Widened before multiplying: the merger's rule takes the result times 500, and 3840x2160 then
// gives 4147200000, more than a 32-bit int holds.
int64_t pixelsOf(const VideoSettings& video) {
    return static_cast<int64_t>(video.width) * video.height;
}

void applyH264Options(AVCodecContext* context, const VideoEncoderPolicy& policy,
                      const VideoEncoderRequest& request) {
    // MXF pictures are 4:2:2, which the baseline, main and high profiles cannot carry, so no
    // profile is forced on them.
    if (request.extension != "mxf") setOption(context, "profile", h264Profile(request.profile));
    // With the size rule on, 2560x1440 (3686400 pixels) still gets veryfast, while 3840x2160
    // (8294400) goes on to slow.
    if (!policy.h264PresetBySize || pixelsOf(request.video) < kLargePicturePixels) {
        setOption(context, "preset", "veryfast");
        return;
    }
    setOption(context, "preset", "slow");
    // Lookahead holds pictures back before the first one comes out; mode 0 switches off what the
    // slow preset would bring.
    if (request.mode == 0) setOption(context, "rc-lookahead", "0");
}

bool skipsRateControl(AVCodecID id) {
    return id == AV_CODEC_ID_WMV1 || id == AV_CODEC_ID_WMV2 || id == AV_CODEC_ID_MJPEG ||
           id == AV_CODEC_ID_FLV1;
}

// Setting 1 allows 400000 bit/s either way: 2000000 gives 1600000 to 2400000, and 300000 gives 0
// to 700000 because the lower bound is kept from going negative. Setting 2 pins both bounds to the
// rate and sizes the buffer to one second of it. Other settings, and the codecs named in
// skipsRateControl, leave the context's rate-control fields as they were.
void applyRateControl(AVCodecContext* context, const VideoEncoderRequest& request) {
    if (skipsRateControl(request.video.codecId)) return;
    const int64_t bitRate = request.video.bitRate;
    if (request.rateControl == 1) {
        context->rc_min_rate = std::max<int64_t>(bitRate - kRateWindow, 0);
        context->rc_max_rate = bitRate + kRateWindow;
    } else if (request.rateControl == 2) {
        context->rc_min_rate = bitRate;
        context->rc_max_rate = bitRate;
        context->bit_rate_tolerance = request.video.bitRate;
        context->rc_buffer_size = request.video.bitRate;
    }
}

bool isBitRateHungry(AVCodecID id) {
    return id == AV_CODEC_ID_MPEG4 || isMpeg12(id) || id == AV_CODEC_ID_MJPEG;
}

// With the per-pixel rule a configured rate of 1024 or less, 0 included, counts as not given.
// 1280x720 has 921600 pixels, so H.264 then gets 3686400 bit/s and MPEG-4 460800000.
int64_t contextBitRate(const VideoEncoderPolicy& policy, const VideoSettings& video) {
    if (policy.bitRate == VideoEncoderPolicy::BitRate::AsConfigured) return video.bitRate;
    if (video.bitRate > kGivenBitRateFloor) return video.bitRate;
    return pixelsOf(video) * (isBitRateHungry(video.codecId) ? kHungryBitsPerPixel : kBitsPerPixel);
}

void applyVideoSettings(AVCodecContext* context, const VideoEncoderPolicy& policy,
                        const VideoEncoderRequest& request) {
    const AVCodecID id = request.video.codecId;
    context->time_base = request.timeBase;
    if (id == AV_CODEC_ID_H264) applyH264Options(context, policy, request);
    if (id == AV_CODEC_ID_HEVC) {
        setOption(context, "profile", "main");
        setOption(context, "preset", "veryfast");
        setOption(context, "crf", int64_t{1});
        setOption(context, "lossless", int64_t{1});
        setOption(context, "qscale", int64_t{0});
    }
    if (id == AV_CODEC_ID_VP8 || id == AV_CODEC_ID_VP9) {
        context->profile = 0;
        setOption(context, "crf", int64_t{id == AV_CODEC_ID_VP8 ? 4 : 0});
    }
    // MPEG-1/2 state a picture rate in their sequence header, so the time base from the request is
    // replaced here by the inverse of the frame rate. This must come after the general assignment
    // above, which would otherwise undo it.
    if (isMpeg12(id)) {
        const AVRational rate{request.video.frameRateNum, request.video.frameRateDen};
        context->time_base = av_inv_q(rate);
        context->framerate = rate;
        context->sample_aspect_ratio = AVRational{1, 1};
    }
    // Lets FFmpeg open encoders that it marks as experimental, which it refuses by default.
    context->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
    if (policy.noBFrames) context->max_b_frames = 0;
    // The flag moves the codec headers out of the packets into extradata. For MXF they stay in the
    // stream.
    if (request.extension != "mxf") context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    const bool oneThread = policy.singleThreadMjpeg && id == AV_CODEC_ID_MJPEG;
    context->thread_count = oneThread ? 1 : codecThreadCount();
    applyRateControl(context, request);
    context->bit_rate = contextBitRate(policy, request.video);
}

}  // namespace

// Changes the settings in place. A listed size becomes DNxHD whatever rate was asked for:
// 1920x1080 at 8000000 comes out at 175000000 and 24000/1001. An unlisted one such as 640x480
// becomes H.264 at 24 fps and keeps its bit rate. The comparison is case-sensitive, so the
// extension must arrive in lower case.
bool applyMxfRule(VideoSettings& video, const std::string& extension) {
    if (extension != "mxf") return false;
    DnxhdProfile profile;
    if (DnxhdProfileTable::instance().findDnxhdProfile(video.width, video.height, video.bitRate,
                                                       profile) == 0) {
        video.codecId = AV_CODEC_ID_DNXHD;
        // The product is an int, which holds up to 2147 Mbit/s; the largest profile has 880.
        video.bitRate = profile.bitRateMbps * 1000000;
        // Some profiles name no frame rate (0/0): the configured one stays.
        if (profile.frameRateNum > 0 && profile.frameRateDen > 0) {
            setRate(video, AVRational{profile.frameRateNum, profile.frameRateDen});
        }
    } else {
        video.codecId = AV_CODEC_ID_H264;
        setRate(video, kMxfFallbackRate);
    }
    return true;
}

// At 25 fps the transcoder's row gives 1/25 for each extension, while the merger's gives 1/60 for
// an mp4 with H.264 and 1/25 for a trp.
AVRational videoEncoderTimeBase(const VideoEncoderPolicy& policy, const VideoSettings& video,
                                const std::string& extension) {
    if (policy.timeBase == VideoEncoderPolicy::TimeBase::FrameRate || isMpeg12(video.codecId) ||
        extension == "mxf" || extension == "trp") {
        return inverseFrameRate(video);
    }
    return kFixedVideoTimeBase;
}

AVPixelFormat videoEncoderPixelFormat(const VideoEncoderPolicy& policy, AVCodecID codec,
                                      const std::string& extension, AVPixelFormat chainFormat) {
    // Tested before the policy, so that MXF stays 4:2:2 even under Always420.
    if (extension == "mxf") return AV_PIX_FMT_YUV422P;
    if (policy.pixelFormat == VideoEncoderPolicy::PixelFormat::Always420) return AV_PIX_FMT_YUV420P;
    if (codec == AV_CODEC_ID_H264 || codec == AV_CODEC_ID_HEVC) return AV_PIX_FMT_YUV420P;
    return chainFormat;
}

bool videoEncoderMayUseHardware(int mode, const std::string& extension) {
    return mode == 2 && extension != "mxf";
}

CodecContextHook videoEncoderHook(const VideoEncoderPolicy& policy, VideoEncoderRequest request) {
    // Policy and request are held by value, because the hook can run after the caller's own
    // objects are gone.
    return [policy, request = std::move(request)](AVCodecContext* context) {
        applyVideoSettings(context, policy, request);
        return true;
    };
}

VideoParams videoEncoderParams(const VideoEncoderPolicy& policy, const AVCodecContext* decoder,
                               VideoEncoderRequest& request) {
    VideoSettings& video = request.video;
    const AVPixelFormat chainFormat = colour_stage_format(colour_of(decoder), decoder->pix_fmt);
    VideoParams params = video_params_from(decoder);
    params.codecId = video.codecId;
    // The chain ends in a Format stage, so the encoder is told the format that its pictures
    // will have: a full-range or 10-bit decoder format would have it misread them.
    params.pixelFormat =
        videoEncoderPixelFormat(policy, video.codecId, request.extension, chainFormat);
    // The pixel format has to be settled before this call, as it decides whether odd sizes must be
    // rounded. The result goes into both the request and the parameters, so that the hook's pixel
    // counts agree with the size the encoder is opened with.
    const FrameSize size = LimitsTable::encodableSize(
        video.codecId, params.pixelFormat,
        videoEncoderMayUseHardware(request.mode, request.extension), {video.width, video.height});
    video.width = size.width;
    video.height = size.height;
    params.width = video.width;
    params.height = video.height;
    return params;
}

Encoder openVideoEncoder(const VideoEncoderPolicy& policy, const AVCodecContext* decoder,
                         const VideoParams& params, VideoEncoderRequest request, bool resampled) {
    const ColourDescription colour = colour_of(decoder);
    const AVPixelFormat chainFormat = colour_stage_format(colour, decoder->pix_fmt);
    // The hardware flag and the options are worked out before the request is moved into the hook;
    // afterwards its extension can no longer be relied on.
    const bool hardware = videoEncoderMayUseHardware(request.mode, request.extension);
    const OptionMap options = videoEncoderOptions(policy, request.video.bitRate);
    CodecContextHook hook = with_encoded_colour(videoEncoderHook(policy, std::move(request)),
                                                colour, chainFormat, resampled);
    return Encoder(params, std::move(hook), options, hardware);
}

OptionMap videoEncoderOptions(const VideoEncoderPolicy& policy, int64_t bitRate) {
    if (!policy.bitRateOption) return {};
    return OptionMap{{"b", std::to_string(bitRate)}};
}

OptionMap audioEncoderOptions(const AudioEncoderPolicy& policy, int64_t bitRate) {
    if (!policy.bitRateOption) return {};
    return OptionMap{{"b", std::to_string(bitRate)}};
}

}  // namespace tessara
