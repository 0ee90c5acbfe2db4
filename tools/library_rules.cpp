// The library's and FFmpeg's rules as the command asks them (see library_rules.h).
#include "library_rules.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/rational.h>
}

#include <algorithm>
#include <cstdio>

#include "media/utils.h"
#include "mediainfo/codec_table.h"
#include "mediainfo/encoder_policy.h"
#include "mediainfo/limits_table.h"
#include "transcoder/transcode_config.h"

namespace {

// Turns format codes, file extensions and the start records into the library's and FFmpeg's
// answers. A format code passes through the library's codec table to an FFmpeg codec id, and
// AV_CODEC_ID_NONE marks a code with no codec. Container questions go through muxerOf to FFmpeg,
// while size and settings questions go to the library's limits and policy. To find replaced
// settings, the records are validated in a working copy, which is then compared with an untouched
// one.
AVCodecID codecOfFormat(int formatCode) {
    const tessara::CodecTable& table = tessara::CodecTable::instance();
    return table.codecIdOf(table.codecCodeOfFormat(formatCode));
}

// Picks the largest unit that divides the rate evenly, so nothing is rounded: 2000000 gives "2
// Mbit/s", 1500000 gives "1500 kbit/s" and 128500 gives "128500 bit/s". Zero and negative rates
// fall through to bit/s.
std::string rate(int bitRate) {
    char buffer[32];
    if (bitRate >= 1000000 && bitRate % 1000000 == 0) {
        std::snprintf(buffer, sizeof(buffer), "%d Mbit/s", bitRate / 1000000);
    } else if (bitRate >= 1000 && bitRate % 1000 == 0) {
        std::snprintf(buffer, sizeof(buffer), "%d kbit/s", bitRate / 1000);
    } else {
        std::snprintf(buffer, sizeof(buffer), "%d bit/s", bitRate);
    }
    return buffer;
}

std::string describe(const tessara::VideoSettings& v) {
    char buffer[128];
    // Six significant digits print 25 as "25" and 30000/1001 as "29.97".
    std::snprintf(buffer, sizeof(buffer), "%s %dx%d at %.6g fps, %s", avcodec_get_name(v.codecId),
                  v.width, v.height, static_cast<double>(v.frameRate), rate(v.bitRate).c_str());
    return buffer;
}

std::string describe(const tessara::AudioSettings& a) {
    char buffer[128];
    std::snprintf(buffer, sizeof(buffer), "%s, %d channels at %d Hz, %s",
                  avcodec_get_name(a.codecId), a.channels, a.sampleRate, rate(a.bitRate).c_str());
    return buffer;
}

// The muxer FFmpeg writes an extension with, as the library picks it.
const AVOutputFormat* muxerOf(const std::string& extension) {
    // The first argument asks for a muxer by its short name, so FFmpeg's own extension lists have
    // no say for these extensions.
    if (extension == "trp") return av_guess_format("mpegts", nullptr, nullptr);
    if (extension == "m4b" || extension == "m4r") return av_guess_format("mov", nullptr, nullptr);
    // FFmpeg matches a file name by its extension, so the stem is only a placeholder and no such
    // file is opened.
    const std::string name = "output." + extension;
    return av_guess_format(nullptr, name.c_str(), nullptr);
}

}  // namespace

int cli::libraryMaxWidth() { return tessara::kMaxOutputWidth; }
int cli::libraryMaxHeight() { return tessara::kMaxOutputHeight; }

void cli::encodableSize(int formatCode, int mode, const std::string& extension, int& width,
                        int& height) {
    const AVCodecID codec = codecOfFormat(formatCode);
    // An unknown format leaves the caller's width and height as they came; knownFormat tells that
    // case apart.
    if (codec == AV_CODEC_ID_NONE) return;
    // The usual decoded format of a source (8-bit 4:2:0) stands for the chain's.
    const AVPixelFormat format = tessara::videoEncoderPixelFormat(
        tessara::kTranscoderVideoPolicy, codec, extension, AV_PIX_FMT_YUV420P);
    // The answer depends on the pixel format and on whether hardware may encode, so mode and
    // extension must be those of the real job.
    const tessara::FrameSize size = tessara::LimitsTable::encodableSize(
        codec, format, tessara::videoEncoderMayUseHardware(mode, extension), {width, height});
    width = size.width;
    height = size.height;
}

std::vector<std::string> cli::replacedSettings(const TranscodeConfig& config,
                                               const VideoConfig& video, const AudioConfig& audio) {
    tessara::TranscodeSettings s;
    s.inputPath = config.inputPath;
    s.outputPath = config.outputPath;
    s.video = config.video != 0;
    s.audio = config.audio != 0;
    s.mode = config.mode;
    // The limit of 120 holds for numerator and denominator alike: 12.5 becomes 25/2, and rates
    // that need larger parts are approximated. The rate as given travels beside the fraction.
    const AVRational fps = av_d2q(video.frameRate, 120);
    // These initializers go by position, so they must follow the field order of the settings
    // structs; two swapped integers would still compile.
    s.videoSettings = {codecOfFormat(video.codec), video.width,  video.height, video.bitRate,
                       video.frameRate,            fps.num,      fps.den};
    s.audioSettings = {codecOfFormat(audio.codec), audio.channels, audio.sampleRate, audio.bitRate};
    // Must be taken before validate, which rewrites s in place; every comparison below needs the
    // values as they were asked.
    const tessara::TranscodeSettings asked = s;
    std::vector<std::string> lines;
    // A copy writes the streams as they are; a refusal is reported by the start itself.
    if (config.mode == TESSARA_MODE_FAST_COPY || tessara::validate(s) != 0) return lines;
    const std::string extension = tessara::fileExtension(s.outputPath);
    const tessara::LimitsTable& limits = tessara::LimitsTable::instance();
    // Settings that the container or the codec refuses are replaced as a whole.
    const auto whose = [&](const auto& containers, AVCodecID codec) {
        // The container is named if the table has any entry for the extension; otherwise the codec
        // is.
        const bool listed = std::any_of(containers.begin(), containers.end(),
                                        [&](const auto& c) { return c.container == extension; });
        return listed ? "the " + extension + " container" : std::string("the ") + avcodec_get_name(codec) + " codec";
    };
    const tessara::VideoSettings& v = s.videoSettings;
    const tessara::VideoSettings& va = asked.videoSettings;
    // The check runs on the settings as asked, since s already holds the replacement. A full
    // replacement line shows both sizes, so the size line below is only for settings that pass
    // this check.
    if (s.video && !limits.checkVideo(extension, va)) {
        lines.push_back("the video settings do not fit " + whose(limits.videoContainers(), va.codecId) +
                        ": writing " + describe(v) + " instead of " + describe(va));
    } else if (s.video && (v.width != va.width || v.height != va.height)) {
        lines.push_back("the video size " + std::to_string(va.width) + "x" +
                        std::to_string(va.height) + " becomes " + std::to_string(v.width) + "x" +
                        std::to_string(v.height) + ", the largest the library writes");
    }
    // The MXF rule of the setup: a DNxHD profile of the size, else H.264 at 24 fps.
    tessara::VideoSettings mxf = v;
    // The rule works on a copy of the validated settings, so "instead of" names those and not the
    // ones first asked for. It must run before the comparison, and a line is added only if it
    // changed something.
    if (s.video && tessara::applyMxfRule(mxf, extension) && !(mxf == v)) {
        lines.push_back("an mxf file takes DNxHD at its sizes and H.264 at 24 fps otherwise: "
                        "writing " + describe(mxf) + " instead of " + describe(v));
    }
    const tessara::AudioSettings& a = s.audioSettings;
    const tessara::AudioSettings& aa = asked.audioSettings;
    if (s.audio && !limits.checkAudio(extension, aa)) {
        lines.push_back("the audio settings do not fit " + whose(limits.audioContainers(), aa.codecId) +
                        ": writing " + describe(a) + " instead of " + describe(aa));
    } else if (s.audio) {
        const char* name = avcodec_get_name(a.codecId);
        // Sample rate and bit rate are tested separately, so one job can give both lines.
        if (a.sampleRate != aa.sampleRate) {
            lines.push_back(std::string("the ") + name + " encoder does not take " +
                            std::to_string(aa.sampleRate) + " Hz: writing " +
                            std::to_string(a.sampleRate) + " Hz");
        }
        if (a.bitRate != aa.bitRate) {
            // Channels and sample rate come from the validated settings, so this line agrees with
            // the sample rate line above it.
            lines.push_back("the audio bit rate " + rate(aa.bitRate) + " is outside what the " + name +
                            " encoder takes at " + std::to_string(a.channels) + " channels and " +
                            std::to_string(a.sampleRate) + " Hz: writing " + rate(a.bitRate));
        }
    }
    return lines;
}

bool cli::knownFormat(int formatCode) { return codecOfFormat(formatCode) != AV_CODEC_ID_NONE; }

bool cli::knownContainer(const std::string& extension) {
    return !extension.empty() && muxerOf(extension) != nullptr;
}

namespace {

int holds(const std::string& extension, AVCodecID codec) {
    const AVOutputFormat* muxer = muxerOf(extension);
    if (muxer == nullptr || codec == AV_CODEC_ID_NONE) return -1;
    // The experimental level is the most lenient, so codecs that a muxer takes only as
    // experimental count as held.
    const int holds = avformat_query_codec(muxer, codec, FF_COMPLIANCE_EXPERIMENTAL);
    // FFmpeg's negative error codes fold into -1, the same answer as for an unknown extension or
    // codec.
    return holds < 0 ? -1 : (holds > 0 ? 1 : 0);
}

}  // namespace

int cli::containerHolds(const std::string& extension, int formatCode) {
    return holds(extension, codecOfFormat(formatCode));
}

int cli::containerHoldsCodec(const std::string& extension, int codecCode, std::string& name) {
    const AVCodecID codec = tessara::CodecTable::instance().codecIdOf(codecCode);
    // Set before the query, so the caller has a name to print even when the answer is 0 or -1.
    name = avcodec_get_name(codec);
    return holds(extension, codec);
}
