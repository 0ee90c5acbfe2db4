/*
 * Checks single rules of a job's configuration; a broken one is logged under the caller's tag and
 * comes back as a negative code through fail. The checks keep no state and do not call one
 * another, so the order in which a caller runs them decides which failure is reported first.
 */
#include "mediainfo/config_check.h"

#include "exec/log.h"
#include "exec/trace_lines.h"
#include "mediainfo/codec_table.h"

namespace tessara {
namespace {

int fail(std::string_view tag, std::string_view message, int code) {
    log(tag, message);
    return code;
}

}  // namespace

int checkMode(std::string_view tag, int mode) {
    // The cast turns a negative mode into a huge value, -1 into 4294967295, so one comparison
    // covers both ends of 0..2.
    if (static_cast<unsigned>(mode) > 2) return fail(tag, "config_ error -2", -2);
    return 0;
}

int checkStreams(std::string_view tag, bool video, bool audio) {
    if (!video && !audio) return fail(tag, "config_ error -3", -3);
    return 0;
}

int checkClip(std::string_view tag, bool clip, int64_t startMs, int64_t endMs) {
    // Without a clip the bounds are not looked at, so they may hold anything.
    if (!clip) return 0;
    if (startMs < 0 || endMs < 0) return fail(tag, "config_ error -4", -4);
    // Such a clip holds nothing: no job could write anything for it.
    if (endMs <= startMs) {
        return fail(tag, "config_ error -4: the clip does not end after its start", -4);
    }
    return 0;
}

// DNxHD has no pair in the codec table, so an id that the MXF rule has already set to it gives -6
// here.
int checkVideoCodec(std::string_view tag, AVCodecID codec) {
    if (CodecTable::instance().codecCodeOf(codec) != 0) return 0;
    traceUnknownVideoCodec(static_cast<int>(codec));
    return fail(tag, "video_config_ codec_type error -6", -6);
}

int checkAudioValues(std::string_view tag, int channels, int sampleRate, int64_t bitRate) {
    if (channels <= 0 || sampleRate <= 0 || bitRate <= 0) {
        return fail(tag, "audio_config_ error -7", -7);
    }
    return 0;
}

int checkAudioCodec(std::string_view tag, AVCodecID codec) {
    if (CodecTable::instance().codecCodeOf(codec) != 0) return 0;
    return fail(tag, "audio_config_ error -8", -8);
}

}  // namespace tessara
