#include "transcoder/transcode_config.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "exec/log.h"
#include "exec/trace_lines.h"
#include "media/audio_lane.h"
#include "media/colour.h"
#include "media/media_time.h"
#include "media/utils.h"
#include "mediainfo/config_check.h"
#include "mediainfo/encoder_policy.h"
#include "mediainfo/limits_table.h"

namespace tessara {
namespace {

constexpr std::string_view kTag = LogTag::avtranscoder;
constexpr size_t kMinPathLength = 5;
// A source rate outside these is not one that pictures come at; such sources get the rate a
// host takes when a file states none.
constexpr double kLowestSourceRate = 1.0;
constexpr double kHighestSourceRate = 1000.0;
constexpr double kUnstatedSourceRate = 25.0;
// The size that a size left to the source is checked as.
constexpr int kStandInWidth = 1280;
constexpr int kStandInHeight = 720;

// Logs and hands the code back, so a check can fail in one return statement.
int fail(std::string_view message, int code) {
    log(kTag, message);
    return code;
}

bool isPositiveRate(const VideoSettings& video) {
    // NaN fails every comparison, so the finite test also catches it.
    return std::isfinite(video.frameRate) && video.frameRate > 0.0f && video.frameRateNum > 0 &&
           video.frameRateDen > 0;
}

// A rate left to the source is checked as the rate a host takes when a file states none.
void setStandInRate(VideoSettings& video) {
    const AVRational rate = encodingFrameRate(kUnstatedSourceRate);
    video.frameRate = static_cast<float>(kUnstatedSourceRate);
    video.frameRateNum = rate.num;
    video.frameRateDen = rate.den;
}

// Steps 5 to 7 of the validation: -9, -5 or -6, else 0 with the size clamped. A size left to
// the source (0 x 0) stays so unless the container's or codec's defaults replace the settings;
// it is checked as a size that every codec's limits take.
int validateVideo(VideoSettings& video, const std::string& extension) {
    const LimitsTable& limits = LimitsTable::instance();
    const bool sourceSize = isSourceSize(video);
    if (sourceSize) {
        video.width = kStandInWidth;
        video.height = kStandInHeight;
    }
    const bool sourceRate = isSourceRate(video);
    if (sourceRate) setStandInRate(video);
    if (!limits.checkVideo(extension, video)) {
        VideoSettings replacement;
        if (limits.videoDefaults(extension, video, replacement) != 0) return -9;
        video = replacement;
    } else {
        if (sourceSize) video.width = video.height = 0;
        if (sourceRate) video.frameRate = 0.0f;
    }
    const bool sized = isSourceSize(video) || (video.width > 0 && video.height > 0);
    const bool rated = isSourceRate(video) || isPositiveRate(video);
    if (!sized || video.bitRate <= 0 || !rated) return fail("video_config_ error -5", -5);
    if (const int result = checkVideoCodec(kTag, video.codecId)) return result;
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
    if (const int result = checkAudioValues(kTag, audio.channels, audio.sampleRate, audio.bitRate)) {
        return result;
    }
    // The sample rate is settled first because the bit rate lookup receives the same settings,
    // with the new rate in them.
    audio.sampleRate = limits.audioSampleRateFor(audio);
    audio.bitRate = limits.audioBitRateFor(audio);
    return checkAudioCodec(kTag, audio.codecId);
}

}  // namespace

// On failure the settings may already be partly changed, for example when video passes with
// defaults and audio then fails.
int validate(TranscodeSettings& settings) {
    const std::string& in = settings.inputPath;
    const std::string& out = settings.outputPath;
    // Comparing strings catches identical paths; sameFile() is asked only when they differ, for
    // two spellings of one file. Writing over the input would destroy it while it is being read.
    if (in.size() < kMinPathLength || out.size() < kMinPathLength || in == out ||
        sameFile(in.c_str(), out.c_str())) {
        return fail("config_ err -1", -1);
    }
    if (const int result = checkMode(kTag, settings.mode)) return result;
    if (const int result = checkStreams(kTag, settings.video, settings.audio)) return result;
    if (const int result = checkClip(kTag, settings.clip, settings.start, settings.end)) {
        return result;
    }
    // The output's extension, not the input's, selects the limits.
    const std::string extension = fileExtension(out);
    if (settings.video) {
        if (const int result = validateVideo(settings.videoSettings, extension)) return result;
    }
    if (settings.audio) {
        if (const int result = validateAudio(settings.audioSettings, extension)) return result;
    }
    return 0;
}

bool isSourceRate(const VideoSettings& video) { return video.frameRate == 0.0f; }

AVRational sourceFrameRate(const AVStream& stream) {
    double rate = framesPerSecond(stream.avg_frame_rate);
    if (rate <= 0.0) rate = framesPerSecond(stream.r_frame_rate);
    if (!(rate >= kLowestSourceRate) || rate > kHighestSourceRate) rate = kUnstatedSourceRate;
    // Through a float, as the rate of the host's records goes.
    return encodingFrameRate(static_cast<float>(rate));
}

bool keepsPictureTimes(const std::string& extension, AVCodecID codec) {
    if (codec == AV_CODEC_ID_MPEG1VIDEO || codec == AV_CODEC_ID_MPEG2VIDEO) return false;
    return extension == "mkv" || extension == "webm" || extension == "mp4" ||
           extension == "mov" || extension == "m4v";
}

bool comesAtVariableRate(std::vector<int64_t> times, AVRational timeBase, AVRational rate) {
    if (times.size() < 2 || rate.num <= 0 || rate.den <= 0 || timeBase.num <= 0) return false;
    std::sort(times.begin(), times.end());
    const double slot = av_q2d(av_inv_q(rate));
    for (size_t i = 1; i < times.size(); ++i) {
        const double gap = static_cast<double>(times[i] - times[i - 1]) * av_q2d(timeBase);
        if (gap > 1.5 * slot || gap < 0.5 * slot) return true;
    }
    return false;
}

bool isSourceSize(const VideoSettings& video) { return video.width == 0 && video.height == 0; }

AVRational frameTimeBase(const VideoSettings& video) {
    // The inverse of the frame rate, so one tick lasts one frame: 30000/1001 gives 1001/30000.
    return AVRational{video.frameRateDen, video.frameRateNum};
}

void applyMxfVideoRule(VideoSettings& video, AVRational& videoTimeBase,
                       const std::string& extension) {
    traceExtension(extension);
    // The time base is derived after the rule has run, so that it follows the frame rate the rule
    // leaves behind.
    if (applyMxfRule(video, extension)) videoTimeBase = frameTimeBase(video);
    // MPEG-1 and MPEG-2 video get the frame time base in any container, whether or not the rule
    // applied.
    if (video.codecId == AV_CODEC_ID_MPEG1VIDEO || video.codecId == AV_CODEC_ID_MPEG2VIDEO) {
        videoTimeBase = frameTimeBase(video);
    }
}

CodecContextHook videoEncoderHook(VideoEncoderSetup setup) {
    // Adds the transcoder's policy and passes on to the shared two-argument overload.
    return videoEncoderHook(kTranscoderVideoPolicy, std::move(setup));
}

CodecContextHook audioEncoderHook(int sampleRate) {
    return audioTimeBaseHook(sampleRate);
}

CodecContextHook videoDecoderHook() {
    return [](AVCodecContext* context) {
        // An HDR source goes through the tone-mapping chain.
        context->thread_count = decoderThreadCount(is_hdr(colour_of(context)));
        return true;
    };
}

}  // namespace tessara
