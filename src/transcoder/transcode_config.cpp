#include "transcoder/transcode_config.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include "exec/log.h"
#include "exec/trace_lines.h"
#include "media/utils.h"
#include "mediainfo/codec_table.h"
#include "mediainfo/dnxhd_profiles.h"
#include "mediainfo/limits_table.h"

namespace tessara {
namespace {

constexpr std::string_view kTag = LogTag::avtranscoder;
constexpr size_t kMinPathLength = 5;
// Half the width of the rate-control window of setting 1, in bit/s.
constexpr int64_t kRateWindow = 400000;
// x264 presets: below this many pixels per picture the fast one keeps up.
constexpr int64_t kLargePicturePixels = 4000000;
constexpr AVRational kMxfFallbackRate{24, 1};

int fail(std::string_view message, int code) {
    log(kTag, message);
    return code;
}

bool isPositiveRate(const VideoSettings& video) {
    // NaN fails every comparison, so the finite test also catches it.
    return std::isfinite(video.frameRate) && video.frameRate > 0.0f && video.frameRateNum > 0 &&
           video.frameRateDen > 0;
}

// Steps 5 to 7 of the validation: -9, -5 or -6, else 0 with the size clamped.
int validateVideo(VideoSettings& video, const std::string& extension) {
    const LimitsTable& limits = LimitsTable::instance();
    if (!limits.checkVideo(extension, video)) {
        VideoSettings replacement;
        if (limits.videoDefaults(extension, video, replacement) != 0) return -9;
        video = replacement;
    }
    if (video.width <= 0 || video.height <= 0 || video.bitRate <= 0 || !isPositiveRate(video)) {
        return fail("video_config_ error -5", -5);
    }
    if (CodecTable::instance().codecCodeOf(video.codecId) == 0) {
        traceUnknownVideoCodec(static_cast<int>(video.codecId));
        return fail("video_config_ codec_type error -6", -6);
    }
    video.width = std::min(video.width, kMaxOutputWidth);
    video.height = std::min(video.height, kMaxOutputHeight);
    return 0;
}

// Steps 8 to 10: -10, -7 or -8, else 0.
int validateAudio(AudioSettings& audio, const std::string& extension) {
    const LimitsTable& limits = LimitsTable::instance();
    if (!limits.checkAudio(extension, audio)) {
        AudioSettings replacement;
        if (limits.audioDefaults(extension, audio, replacement) != 0) return -10;
        audio = replacement;
    }
    if (audio.channels <= 0 || audio.sampleRate <= 0 || audio.bitRate <= 0) {
        return fail("audio_config_ error -7", -7);
    }
    audio.sampleRate = limits.audioSampleRateFor(audio);
    audio.bitRate = limits.audioBitRateFor(audio);
    if (CodecTable::instance().codecCodeOf(audio.codecId) == 0) {
        return fail("audio_config_ error -8", -8);
    }
    return 0;
}

void setRate(VideoSettings& video, AVRational rate) {
    video.frameRateNum = rate.num;
    video.frameRateDen = rate.den;
    video.frameRate = static_cast<float>(static_cast<double>(rate.num) / rate.den);
}

void setOption(AVCodecContext* context, const char* name, const char* value) {
    // A context allocated without a codec (the hardware probe's) has no private options.
    if (context->priv_data != nullptr) av_opt_set(context->priv_data, name, value, 0);
}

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

void applyH264Options(AVCodecContext* context, const VideoEncoderSetup& setup) {
    if (setup.extension != "mxf") setOption(context, "profile", h264Profile(setup.profile));
    const int64_t pixels = static_cast<int64_t>(setup.video.width) * setup.video.height;
    if (pixels < kLargePicturePixels) {
        setOption(context, "preset", "veryfast");
        return;
    }
    setOption(context, "preset", "slow");
    if (setup.mode == 0) setOption(context, "rc-lookahead", "0");
}

bool skipsRateControl(AVCodecID id) {
    return id == AV_CODEC_ID_WMV1 || id == AV_CODEC_ID_WMV2 || id == AV_CODEC_ID_MJPEG ||
           id == AV_CODEC_ID_FLV1;
}

void applyRateControl(AVCodecContext* context, const VideoEncoderSetup& setup) {
    if (skipsRateControl(setup.video.codecId)) return;
    const int64_t bitRate = setup.video.bitRate;
    if (setup.rateControl == 1) {
        context->rc_min_rate = std::max<int64_t>(bitRate - kRateWindow, 0);
        context->rc_max_rate = bitRate + kRateWindow;
    } else if (setup.rateControl == 2) {
        context->rc_min_rate = bitRate;
        context->rc_max_rate = bitRate;
        context->bit_rate_tolerance = setup.video.bitRate;
        context->rc_buffer_size = setup.video.bitRate;
    }
}

void applyVideoSettings(AVCodecContext* context, const VideoEncoderSetup& setup) {
    const AVCodecID id = setup.video.codecId;
    context->time_base = setup.timeBase;
    if (id == AV_CODEC_ID_H264) applyH264Options(context, setup);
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
    if (id == AV_CODEC_ID_MPEG1VIDEO || id == AV_CODEC_ID_MPEG2VIDEO) {
        const AVRational rate{setup.video.frameRateNum, setup.video.frameRateDen};
        context->time_base = av_inv_q(rate);
        context->framerate = rate;
        context->sample_aspect_ratio = AVRational{1, 1};
    }
    context->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
    context->max_b_frames = 0;
    if (setup.extension != "mxf") context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    context->thread_count = id == AV_CODEC_ID_MJPEG ? 1 : codecThreadCount();
    applyRateControl(context, setup);
    context->bit_rate = setup.video.bitRate;
}

}  // namespace

int validate(TranscodeSettings& settings) {
    const std::string& in = settings.inputPath;
    const std::string& out = settings.outputPath;
    if (in.size() < kMinPathLength || out.size() < kMinPathLength || in == out ||
        sameFile(in.c_str(), out.c_str())) {
        return fail("config_ err -1", -1);
    }
    if (static_cast<unsigned>(settings.mode) > 2) return fail("config_ error -2", -2);
    if (!settings.video && !settings.audio) return fail("config_ error -3", -3);
    if (settings.clip && (settings.start < 0 || settings.end < 0)) {
        return fail("config_ error -4", -4);
    }
    // Such a clip holds nothing: no job could write anything for it.
    if (settings.clip && settings.end <= settings.start) {
        return fail("config_ error -4: the clip does not end after its start", -4);
    }
    const std::string extension = fileExtension(out);
    if (settings.video) {
        if (const int result = validateVideo(settings.videoSettings, extension)) return result;
    }
    if (settings.audio) {
        if (const int result = validateAudio(settings.audioSettings, extension)) return result;
    }
    return 0;
}

AVRational frameTimeBase(const VideoSettings& video) {
    return AVRational{video.frameRateDen, video.frameRateNum};
}

void applyMxfVideoRule(VideoSettings& video, AVRational& videoTimeBase,
                       const std::string& extension) {
    traceExtension(extension);
    if (extension == "mxf") {
        DnxhdProfile profile;
        if (DnxhdProfileTable::instance().findDnxhdProfile(video.width, video.height, video.bitRate,
                                                           profile) == 0) {
            video.codecId = AV_CODEC_ID_DNXHD;
            video.bitRate = profile.bitRateMbps * 1000000;
            // Some profiles name no frame rate (0/0): the configured one stays.
            if (profile.frameRateNum > 0 && profile.frameRateDen > 0) {
                setRate(video, AVRational{profile.frameRateNum, profile.frameRateDen});
            }
        } else {
            video.codecId = AV_CODEC_ID_H264;
            setRate(video, kMxfFallbackRate);
        }
        videoTimeBase = frameTimeBase(video);
    }
    if (video.codecId == AV_CODEC_ID_MPEG1VIDEO || video.codecId == AV_CODEC_ID_MPEG2VIDEO) {
        videoTimeBase = frameTimeBase(video);
    }
}

CodecContextHook videoEncoderHook(VideoEncoderSetup setup) {
    return [setup = std::move(setup)](AVCodecContext* context) {
        applyVideoSettings(context, setup);
        return true;
    };
}

CodecContextHook audioEncoderHook(int sampleRate) {
    return [sampleRate](AVCodecContext* context) {
        context->time_base = AVRational{1, sampleRate};
        return true;
    };
}

CodecContextHook videoDecoderHook() {
    return [](AVCodecContext* context) {
        context->thread_count = codecThreadCount();
        return true;
    };
}

}  // namespace tessara
