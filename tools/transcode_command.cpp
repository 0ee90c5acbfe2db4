// tessara transcode IN OUT [options], or IN... --out-dir DIR: transcoding jobs through the
// public C interface, --jobs N of them at a time in this one process.
//
// What the options leave open comes from the input (MediaInfo_getInfo) and from the usual
// codecs of the output's container. The jobs' reports arrive on library threads; this file
// only records them there, and the main thread draws the progress, starts the next jobs and
// reacts to stop signals, which stop the jobs through Transcoder_stop and wait for their final
// reports so that each partial output is a complete file.
#include <tessara2.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli.h"
#include "outputs.h"
#include "progress.h"

namespace {

using cli::kExitFailed;
using cli::kExitUsage;

// The largest picture the library writes; it reduces larger sizes on each side alone.
constexpr int kMaxWidth = 3900;
constexpr int kMaxHeight = 2800;
constexpr float kMaxFrameRate = 120.0f;
constexpr int kMaxChannels = 8;
constexpr int kMaxJobs = 64;

// ---- Names of format codes ----------------------------------------------------------------

struct Name {
    const char* name;
    int code;
};

constexpr Name kVideoNames[] = {
    {"h264", TESSARA_FORMAT_H264},   {"hevc", TESSARA_FORMAT_HEVC},
    {"h265", TESSARA_FORMAT_HEVC},   {"mpeg4", TESSARA_FORMAT_MPEG4},
    {"mjpeg", TESSARA_FORMAT_MJPEG}, {"wmv1", TESSARA_FORMAT_WMV1},
    {"wmv2", TESSARA_FORMAT_WMV2},   {"mpeg1video", TESSARA_FORMAT_MPEG1VIDEO},
    {"mpeg1", TESSARA_FORMAT_MPEG1VIDEO}, {"mpeg2video", TESSARA_FORMAT_MPEG2VIDEO},
    {"mpeg2", TESSARA_FORMAT_MPEG2VIDEO}, {"vp8", TESSARA_FORMAT_VP8},
    {"h263", TESSARA_FORMAT_H263},   {"flv1", TESSARA_FORMAT_FLV1},
};

constexpr Name kAudioNames[] = {
    {"ac3", TESSARA_FORMAT_AC3},
    {"aac", TESSARA_FORMAT_AAC},
    {"mp3", TESSARA_FORMAT_MP3},
    {"pcm_s16le", TESSARA_FORMAT_PCM_S16LE},
    {"pcm", TESSARA_FORMAT_PCM_S16LE},
    {"wmav2", TESSARA_FORMAT_WMAV2},
    {"vorbis", TESSARA_FORMAT_VORBIS},
    {"flac", TESSARA_FORMAT_FLAC},
};

constexpr Name kModes[] = {{"transcode", TESSARA_MODE_TRANSCODE},
                           {"copy", TESSARA_MODE_FAST_COPY},
                           {"hw", TESSARA_MODE_HARDWARE}};
constexpr Name kRateControls[] = {{"none", TESSARA_RATE_NONE},
                                  {"window", TESSARA_RATE_WINDOW},
                                  {"constant", TESSARA_RATE_CONSTANT}};
constexpr Name kProfiles[] = {{"baseline", TESSARA_PROFILE_BASELINE},
                              {"main", 2},
                              {"high", TESSARA_PROFILE_HIGH}};

std::optional<int> parseInt(const std::string& text) {
    const auto value = cli::parseInteger(text);
    if (!value || *value < INT32_MIN || *value > INT32_MAX) return std::nullopt;
    return static_cast<int>(*value);
}

// A name of the table, or a raw number that the library checks itself.
template <size_t N>
std::optional<int> parseNamed(const Name (&names)[N], const std::string& text) {
    const std::string wanted = cli::lower(text);
    for (const Name& n : names) {
        if (wanted == n.name) return n.code;
    }
    return parseInt(text);
}

std::optional<int> parseInRange(const std::string& text, int low, int high) {
    const auto value = parseInt(text);
    if (!value || *value < low || *value > high) return std::nullopt;
    return value;
}

// ---- The container's usual codecs -----------------------------------------------------------

struct ContainerDefaults {
    const char* extension;
    int video;  // 0: an audio-only container
    int audio;
};

constexpr ContainerDefaults kContainers[] = {
    {"mp4", TESSARA_FORMAT_H264, TESSARA_FORMAT_AAC},
    {"mov", TESSARA_FORMAT_H264, TESSARA_FORMAT_AAC},
    {"m4v", TESSARA_FORMAT_H264, TESSARA_FORMAT_AAC},
    {"mkv", TESSARA_FORMAT_H264, TESSARA_FORMAT_AAC},
    {"ts", TESSARA_FORMAT_H264, TESSARA_FORMAT_AAC},
    {"trp", TESSARA_FORMAT_H264, TESSARA_FORMAT_AAC},
    {"webm", TESSARA_FORMAT_VP8, TESSARA_FORMAT_VORBIS},
    {"avi", TESSARA_FORMAT_MPEG4, TESSARA_FORMAT_MP3},
    {"flv", TESSARA_FORMAT_FLV1, TESSARA_FORMAT_MP3},
    // The library's MXF rule turns the video into DNxHD when the size is a DNxHD size.
    {"mxf", TESSARA_FORMAT_H264, TESSARA_FORMAT_PCM_S16LE},
    {"mp3", 0, TESSARA_FORMAT_MP3},
    {"m4a", 0, TESSARA_FORMAT_AAC},
    {"aac", 0, TESSARA_FORMAT_AAC},
    {"ac3", 0, TESSARA_FORMAT_AC3},
    {"flac", 0, TESSARA_FORMAT_FLAC},
    {"wav", 0, TESSARA_FORMAT_PCM_S16LE},
    {"ogg", 0, TESSARA_FORMAT_VORBIS},
};

constexpr ContainerDefaults kOtherContainer = {"", TESSARA_FORMAT_H264, TESSARA_FORMAT_AAC};

const ContainerDefaults& containerOf(const std::string& extension) {
    for (const auto& c : kContainers) {
        if (extension == c.extension) return c;
    }
    return kOtherContainer;
}

// ---- Options --------------------------------------------------------------------------------

// What the command line asked for; empty fields take the preset's values, then the defaults.
struct Request {
    std::optional<int> videoCodec, audioCodec, width, height, bitRate, channels, sampleRate,
        audioBitRate, mode, rateControl, profile;
    std::optional<float> frameRate;
    std::optional<bool> noVideo, noAudio;
    bool caption = false, clip = false;
    int start = 0, end = 0;
    bool noUpscale = false;  // a preset's size: never above the source's
};

struct Batch {
    std::vector<std::string> inputs, outputs;
    std::string outDir, extension;
    int jobs = 1;
    cli::ProgressStyle style = cli::ProgressStyle::Lines;
};

// Presets built from the record fields; options given beside one win.
struct Preset {
    const char* name;
    const char* description;
    Request request;
};

Request presetRequest(int height, int bitRate, int profile, bool video) {
    // The codecs stay the container's (H.264 and AAC in MP4), so a preset suits every output.
    Request r;
    if (video) {
        r.width = -2;
        r.height = height;
        r.bitRate = bitRate;
        r.profile = profile;
        r.noUpscale = true;
    } else {
        r.noVideo = true;
    }
    r.audioBitRate = video ? 128000 : 192000;
    return r;
}

const std::vector<Preset>& presets() {
    static const std::vector<Preset> table = {
        {"720p", "1280x720 (aspect kept, never enlarged) at 2.5 Mbit/s, sound at 128 kbit/s",
         presetRequest(720, 2500000, 2, true)},
        {"1080p", "1920x1080 (aspect kept, never enlarged) at 5 Mbit/s, H.264 high profile",
         presetRequest(1080, 5000000, TESSARA_PROFILE_HIGH, true)},
        {"web", "854x480 (aspect kept, never enlarged) at 1.2 Mbit/s, H.264 baseline profile",
         presetRequest(480, 1200000, TESSARA_PROFILE_BASELINE, true)},
        {"audio", "sound only, at 192 kbit/s", presetRequest(0, 0, 0, false)},
    };
    return table;
}

template <typename T>
void fillFrom(std::optional<T>& field, const std::optional<T>& preset) {
    if (!field) field = preset;
}

void applyPreset(Request& r, const Request& p) {
    fillFrom(r.videoCodec, p.videoCodec);
    fillFrom(r.audioCodec, p.audioCodec);
    if (!r.width && !r.height) {
        r.width = p.width;
        r.height = p.height;
        r.noUpscale = p.noUpscale;
    }
    fillFrom(r.bitRate, p.bitRate);
    fillFrom(r.audioBitRate, p.audioBitRate);
    fillFrom(r.profile, p.profile);
    fillFrom(r.noVideo, p.noVideo);
}

const char* const kHelp =
    "usage: tessara transcode IN OUT [options]\n"
    "       tessara transcode IN... --out-dir DIR [--ext EXT] [--jobs N] [options]\n"
    "Converts IN into OUT; the extension of OUT selects the container. Values left open follow\n"
    "the input and the container's usual codecs.\n"
    "\n"
    "  --video CODEC        h264 hevc mpeg4 mjpeg wmv1 wmv2 mpeg1video mpeg2video vp8 h263\n"
    "                       flv1, or a format code. HEVC output is close to lossless\n"
    "                       (constant quality, crf 1: large files) and ignores the bit rate.\n"
    "                       An .mxf output of a DNxHD size (1280x720, 1920x1080) is DNxHD at\n"
    "                       that profile's bit rate; other sizes give H.264\n"
    "  --audio CODEC        aac mp3 ac3 pcm_s16le wmav2 vorbis flac, or a format code\n"
    "  --size WxH           picture size; -2 for one side keeps the aspect ratio (even),\n"
    "                       -1 keeps it exactly: --size 1280x-2. Largest 3900x2800\n"
    "  --width W, --height H   one side; the other keeps the aspect ratio\n"
    "  --fps RATE           frames per second, above 0 and at most 120 (default: the input's)\n"
    "  --vbitrate BITS      video bit rate (800k, 2.5M)\n"
    "  --channels N         1 to 8        --rate HZ   sample rate, 1000 to 384000\n"
    "  --abitrate BITS      audio bit rate (default: the usual rate of the output codec)\n"
    "  --no-video, --no-audio   leave that stream out\n"
    "  --clip START END     only that part; milliseconds or HH:MM:SS.mmm\n"
    "  --caption            draw the fixed caption over the picture\n"
    "  --mode transcode|copy|hw   copy: the compressed streams as they are; hw: hardware\n"
    "                       decoding and encoding where the machine has them\n"
    "  --rate-control none|window|constant   --profile baseline|main|high (H.264)\n"
    "  --preset NAME        a set of the values above (options given beside it win; the\n"
    "                       codecs follow the container, H.264 and AAC in MP4):\n"
    "%s"
    "  --out-dir DIR        several inputs: each into DIR/NAME.EXT\n"
    "  --ext EXT            container of those outputs (default mp4; m4a with --preset audio)\n"
    "  --jobs N             how many jobs run at once, 1 to 64 (default 1)\n"
    "  --progress json      one JSON object per line on standard output instead of the line\n"
    "  -y, -n               overwrite existing outputs / never overwrite them\n"
    "  -v, --verbose        show the library's diagnostics    -q, --quiet  only errors\n"
    "  -h, --help           this text\n"
    "Exit status: 0 completed, 1 failed, 2 usage error, 130/143/129 stopped by SIGINT/SIGTERM/\n"
    "SIGHUP (what was converted so far is kept as OUT's NAME.partial.EXT).\n";

std::string presetList() {
    std::string text;
    for (const Preset& p : presets()) {
        char line[160];
        std::snprintf(line, sizeof(line), "                         %-6s %s\n", p.name,
                      p.description);
        text += line;
    }
    return text;
}

int usageError(const std::string& message) {
    cli::printError("tessara: %s", message.c_str());
    cli::printError("run 'tessara transcode --help' for the options");
    return kExitUsage;
}

bool takesValue(const std::string& option) {
    static const char* const kOptions[] = {
        "--video", "--audio",   "--size",   "--width",  "--height",  "--fps",
        "--vbitrate", "--channels", "--rate", "--abitrate", "--mode", "--rate-control",
        "--profile", "--preset", "--out-dir", "--ext", "--jobs", "--progress"};
    return std::any_of(std::begin(kOptions), std::end(kOptions),
                       [&](const char* o) { return option == o; });
}

// Checks a given size against the library's limits, which would change it.
std::optional<std::string> sizeProblem(const Request& r) {
    if (r.width.value_or(0) > kMaxWidth || r.height.value_or(0) > kMaxHeight) {
        return "above the largest output size " + std::to_string(kMaxWidth) + "x" +
               std::to_string(kMaxHeight);
    }
    return std::nullopt;
}

// Fills `r` and `batch` from the arguments; a usage error's exit status otherwise.
std::optional<int> parseOptions(const cli::Args& args, Request& r, Batch& batch) {
    std::vector<std::string> paths;
    const Preset* preset = nullptr;
    bool ownSize = false;
    std::string sizeOption, sizeValue;  // as given, for the message of a size out of range
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const auto bad = [&](const std::string& why) {
            return usageError("bad value for " + arg + " '" + args[i] + "': " + why);
        };
        if (arg == "--no-video") {
            r.noVideo = true;
        } else if (arg == "--no-audio") {
            r.noAudio = true;
        } else if (arg == "--caption") {
            r.caption = true;
        } else if (takesValue(arg) && i + 1 >= args.size()) {
            return usageError("missing value for " + arg);
        } else if (arg == "--video") {
            if (!(r.videoCodec = parseNamed(kVideoNames, args[++i]))) return bad("not a codec");
        } else if (arg == "--audio") {
            if (!(r.audioCodec = parseNamed(kAudioNames, args[++i]))) return bad("not a codec");
        } else if (arg == "--size") {
            int w = 0, h = 0;
            if (!cli::parseSize(args[++i], &w, &h)) {
                return bad("takes WIDTHxHEIGHT, each 1 or more, one of them may be -1 or -2");
            }
            r.width = w;
            r.height = h;
            ownSize = true;
            sizeOption = arg;
            sizeValue = args[i];
        } else if (arg == "--width" || arg == "--height") {
            const auto side = parseInRange(args[++i], 1, INT32_MAX);
            if (!side) return bad("takes pixels, 1 or more");
            sizeOption = arg;
            sizeValue = args[i];
            (arg == "--width" ? r.width : r.height) = *side;
            if (!ownSize) (arg == "--width" ? r.height : r.width) = -2;
            ownSize = true;
        } else if (arg == "--fps") {
            char* end = nullptr;
            const float fps = std::strtof(args[++i].c_str(), &end);
            if (*end != '\0' || end == args[i].c_str() || !(fps > 0.0f) || fps > kMaxFrameRate) {
                return bad("takes frames per second above 0 and at most 120");
            }
            r.frameRate = fps;
        } else if (arg == "--vbitrate") {
            if (!(r.bitRate = cli::parseBitRate(args[++i]))) return bad("takes bit/s (800k, 2M)");
        } else if (arg == "--channels") {
            if (!(r.channels = parseInRange(args[++i], 1, kMaxChannels))) return bad("takes 1 to 8");
        } else if (arg == "--rate") {
            if (!(r.sampleRate = parseInRange(args[++i], 1000, 384000))) {
                return bad("takes Hz from 1000 to 384000");
            }
        } else if (arg == "--abitrate") {
            if (!(r.audioBitRate = cli::parseBitRate(args[++i]))) return bad("takes bit/s (128k)");
        } else if (arg == "--mode") {
            if (!(r.mode = parseNamed(kModes, args[++i]))) return bad("transcode, copy or hw");
        } else if (arg == "--rate-control") {
            if (!(r.rateControl = parseNamed(kRateControls, args[++i]))) {
                return bad("none, window or constant");
            }
        } else if (arg == "--profile") {
            if (!(r.profile = parseNamed(kProfiles, args[++i]))) return bad("baseline, main or high");
        } else if (arg == "--preset") {
            const std::string name = cli::lower(args[++i]);
            preset = nullptr;
            for (const Preset& p : presets()) {
                if (name == p.name) preset = &p;
            }
            if (preset == nullptr) return bad("not a preset (see tessara transcode --help)");
        } else if (arg == "--out-dir") {
            batch.outDir = args[++i];
        } else if (arg == "--ext") {
            batch.extension = cli::lower(args[++i]);
            if (!batch.extension.empty() && batch.extension[0] == '.') batch.extension.erase(0, 1);
            if (batch.extension.empty() || batch.extension.find('/') != std::string::npos) {
                return bad("takes a file extension such as mp4");
            }
        } else if (arg == "--jobs") {
            const auto jobs = parseInRange(args[++i], 1, kMaxJobs);
            if (!jobs) return bad("takes 1 to 64");
            batch.jobs = *jobs;
        } else if (arg == "--progress") {
            const std::string style = cli::lower(args[++i]);
            if (style == "json") {
                batch.style = cli::ProgressStyle::Json;
            } else if (style != "line") {
                return bad("json or line");
            }
        } else if (arg == "--clip") {
            if (i + 2 >= args.size()) return usageError("--clip takes START and END");
            const auto start = cli::parseTime(args[i + 1]);
            const auto end = cli::parseTime(args[i + 2]);
            if (!start || !end) {
                return usageError("--clip takes START and END as milliseconds or HH:MM:SS.mmm");
            }
            if (*end <= *start) return usageError("--clip: END must be after START");
            r.clip = true;
            r.start = static_cast<int>(*start);
            r.end = static_cast<int>(*end);
            i += 2;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usageError("unknown option " + arg);
        } else {
            paths.push_back(arg);
        }
    }
    if (const auto problem = sizeProblem(r)) {
        return usageError(sizeOption + " " + sizeValue + ": " + *problem);
    }
    if (preset != nullptr) applyPreset(r, preset->request);
    if (batch.outDir.empty()) {
        if (!batch.extension.empty()) return usageError("--ext goes with --out-dir");
        if (paths.size() != 2) return usageError("transcode takes an input and an output file");
        batch.inputs = {paths[0]};
        batch.outputs = {paths[1]};
        return std::nullopt;
    }
    if (paths.empty()) return usageError("--out-dir takes one or more inputs");
    if (batch.extension.empty()) batch.extension = r.noVideo.value_or(false) ? "m4a" : "mp4";
    std::set<std::string> seen;
    for (const auto& input : paths) {
        std::string output = batch.outDir + "/" + cli::baseName(input) + "." + batch.extension;
        if (!seen.insert(output).second) {
            return usageError("two inputs would both be written to " + output);
        }
        batch.inputs.push_back(input);
        batch.outputs.push_back(std::move(output));
    }
    return std::nullopt;
}

// ---- Records --------------------------------------------------------------------------------

struct Records {
    TranscodeConfig config{};
    VideoConfig video{};
    AudioConfig audio{};
};

// A video bit rate for a size when neither the user nor the input names one.
int scaledBitRate(const MediaInfoRecord& info, int width, int height, float fps) {
    const double pixels = static_cast<double>(width) * height;
    double rate = 0.0;
    if (info.videoBitRate > 0 && info.width > 0 && info.height > 0) {
        rate = info.videoBitRate * pixels / (static_cast<double>(info.width) * info.height);
    } else {
        rate = pixels * fps * 0.1;
    }
    return static_cast<int>(std::clamp(rate, 100000.0, 50000000.0));
}

// The usual bit rate of an audio codec for a channel count, as its encoders are commonly run.
int usualAudioBitRate(int codec, int channels, int sampleRate) {
    switch (codec) {
        case TESSARA_FORMAT_AC3: return std::min(96000 * channels, 448000);
        case TESSARA_FORMAT_MP3: return std::min(64000 * channels, 128000);
        case TESSARA_FORMAT_WMAV2: return std::min(64000 * channels, 128000);
        case TESSARA_FORMAT_PCM_S16LE:
        case TESSARA_FORMAT_FLAC: return std::max(1, 16 * channels * sampleRate);
        default: return std::min(64000 * channels, 512000);  // AAC, Vorbis
    }
}

// The size an MXF output gets by default: one that the DNxHD profiles know.
void mxfSize(const MediaInfoRecord& info, int& width, int& height) {
    const bool large = info.height > 720 || info.width > 1280;
    width = large ? 1920 : 1280;
    height = large ? 1080 : 720;
}

// Whether the records need values of the source. A stream copy takes none, nor does a job
// whose options give every one; the library leaves out a stream the source lacks, so the
// extra open of the input would only cost time.
bool needsSourceValues(const Request& r) {
    if (r.mode == TESSARA_MODE_FAST_COPY) return false;
    const bool fixedSize = r.width && r.height && *r.width > 0 && *r.height > 0 && !r.noUpscale;
    const bool video = r.noVideo.value_or(false) || (fixedSize && r.frameRate && r.bitRate);
    const bool audio = r.noAudio.value_or(false) || (r.channels && r.sampleRate);
    return !(video && audio);
}

// A size that the library takes unchanged: within its limits, keeping the aspect ratio.
bool fitLimits(int& width, int& height) {
    if (width <= kMaxWidth && height <= kMaxHeight) return false;
    const double scale = std::min(static_cast<double>(kMaxWidth) / width,
                                  static_cast<double>(kMaxHeight) / height);
    width = std::max(2, static_cast<int>(width * scale) / 2 * 2);
    height = std::max(2, static_cast<int>(height * scale) / 2 * 2);
    return true;
}

// The output picture size from the options and the source.
void videoSize(const Request& r, const MediaInfoRecord& info, const std::string& extension,
               VideoConfig& v, const std::string& input) {
    int width = info.width > 0 ? info.width : 640;
    int height = info.height > 0 ? info.height : 360;
    if (extension == "mxf") mxfSize(info, width, height);
    if (r.width && r.height) {
        int w = *r.width, h = *r.height;
        cli::fitAspect(info.width, info.height, &w, &h);
        if (!r.noUpscale || info.height <= 0 || h < info.height) {
            width = w;
            height = h;
        }
    }
    const int wanted[2] = {width, height};
    if (fitLimits(width, height)) {
        cli::printNote("tessara: %s: %dx%d is above the largest output size %dx%d; writing %dx%d",
                       input.c_str(), wanted[0], wanted[1], kMaxWidth, kMaxHeight, width, height);
    }
    v.width = width;
    v.height = height;
}

Records recordsFor(const Request& r, const std::string& input, const std::string& output,
                   const MediaInfoRecord& info, bool known) {
    const std::string extension = cli::extensionOf(output);
    const ContainerDefaults& container = containerOf(extension);
    Records rec;
    TranscodeConfig& c = rec.config;
    c.inputPath = input.c_str();
    c.outputPath = output.c_str();
    const bool wantsVideo = container.video != 0 || r.videoCodec.has_value();
    c.video = !r.noVideo.value_or(false) && wantsVideo && (!known || info.hasVideo);
    c.audio = !r.noAudio.value_or(false) && (!known || info.hasAudio);
    c.clip = r.clip;
    c.start = r.start;
    c.end = r.end;
    c.caption = r.caption;
    c.mode = r.mode.value_or(TESSARA_MODE_TRANSCODE);
    c.rateControl = r.rateControl.value_or(TESSARA_RATE_NONE);
    c.profile = r.profile.value_or(2);

    VideoConfig& v = rec.video;
    v.codec = r.videoCodec.value_or(container.video ? container.video : TESSARA_FORMAT_H264);
    if (c.video) {
        videoSize(r, info, extension, v, input);
    } else {
        v.width = 640;
        v.height = 360;
    }
    // The source's rate as the probe gives it, fractions such as 29.97 included.
    v.frameRate = r.frameRate.value_or(info.frameRate > 0.0f ? info.frameRate : 25.0f);
    v.bitRate = r.bitRate.value_or(scaledBitRate(info, v.width, v.height, v.frameRate));

    AudioConfig& a = rec.audio;
    a.codec = r.audioCodec.value_or(container.audio);
    int channels = info.channels > 0 ? info.channels : 2;
    channels = std::min(channels, kMaxChannels);
    if (a.codec == TESSARA_FORMAT_MP3) channels = std::min(channels, 2);  // MP3 has no more
    a.channels = r.channels.value_or(channels);
    const int rate = extension == "mxf" ? 48000 : (info.sampleRate > 0 ? info.sampleRate : 44100);
    a.sampleRate = r.sampleRate.value_or(rate);
    // The source's bit rate belongs to its own codec; another codec gets its usual rate.
    a.bitRate = r.audioBitRate.value_or(usualAudioBitRate(a.codec, a.channels, a.sampleRate));
    return rec;
}

const char* refusal(int code) {
    switch (code) {
        case -1: return "a path is too short or names the input file";
        case -2: return "the mode is not transcode, copy or hw";
        case -3: return "neither video nor audio is produced";
        case -4: return "the clip has a negative start or end";
        case -5: return "the video size, bit rate or frame rate is not above 0";
        case -6: return "the video codec is not known";
        case -7: return "the audio channels, sample rate or bit rate are not above 0";
        case -8: return "the audio codec is not known";
        case -9: return "the output container cannot take these video settings";
        case -10: return "the output container cannot take these audio settings";
        default: return "the configuration was refused";
    }
}

// ---- The jobs as the callbacks report them --------------------------------------------------

struct Job {
    int index = 0;
    std::string input, output;
    Records records;
    double mediaSeconds = -1;  // the input's length when probed
    int handle = -1;
    cli::Clock::time_point startedAt{};
    double startedWall = 0.0;     // the same moment on the real-time clock, for file times
    mutable std::string written;  // the file the output is being written into
    int stoppedAt = -1;  // the running report count at the last stop
    int lastStep = -1;   // the last tenth printed as a plain line
    bool finished = false;
    int status = 0;
    // Written by the callbacks, under `mutex`:
    float percent = 0.0f;
    int runningReports = 0;  // (1, 0) reports so far
    bool ended = false;
    int endSubState = 0;
    int errorNo = -1;
};

std::mutex mutex;  // the callback fields of every job
std::condition_variable changed;
std::vector<std::unique_ptr<Job>> jobs;

void onMessage(int kind, int value1, int value2, float percent, const char*, int index) {
    {
        std::lock_guard lock(mutex);
        if (index < 0 || static_cast<size_t>(index) >= jobs.size()) return;
        Job& job = *jobs[static_cast<size_t>(index)];
        if (kind == TESSARA_MESSAGE_PROGRESS) {
            job.percent = percent;
        } else if (kind == TESSARA_MESSAGE_ERROR) {
            job.errorNo = value1;
        } else if (kind == TESSARA_MESSAGE_STATE) {
            if (value1 == TESSARA_STATE_RUNNING) ++job.runningReports;
            if (value1 == TESSARA_STATE_IDLE && value2 >= TESSARA_SUBSTATE_COMPLETED) {
                job.ended = true;
                job.endSubState = value2;
            }
        }
    }
    changed.notify_all();
}

// ---- Messages -------------------------------------------------------------------------------

// The file and the reason of a failed job, from what can be checked here and from the
// library's last diagnostic lines.
std::string failureCause(const Job& job, int errorNo, int runningReports) {
    if (errorNo == TESSARA_ERROR_START_TIME) return job.input + ": seeking to the clip start failed";
    if (runningReports == 0) {
        if (auto problem = cli::readProblem(job.input); !problem.empty()) {
            return job.input + ": " + problem;
        }
        if (auto problem = cli::writeProblem(job.output); !problem.empty()) {
            return job.output + ": " + problem;
        }
    }
    std::string tag;
    // In a batch, only lines that can be this job's.
    const std::string cause =
        cli::libraryCause(&tag, jobs.size() > 1 ? job.index : -1, runningReports == 0);
    const bool outputSide = tag == "[file_output]" || tag == "[encoder]" ||
                            (tag.empty() && runningReports > 0);
    if (!cause.empty()) return (outputSide ? job.output : job.input) + ": " + cause;
    if (runningReports > 0) {
        const std::string full = cli::spaceProblem(job.output);
        return job.output + ": " + (full.empty() ? "the output could not be written" : full);
    }
    return job.input + ": cannot be read as media, or has no stream to convert";
}

std::string jobExtra(const Job& job) {
    return "\"job\": " + std::to_string(job.index + 1) + ", \"input\": " +
           cli::jsonString(job.input) + ", \"output\": " + cli::jsonString(job.output) + ", ";
}

void printFinal(const Job& job, const char* outcome, const std::string& error) {
    const long long size = cli::fileSize(job.output);
    std::string json = "{\"state\": \"ended\", " + jobExtra(job) + "\"outcome\": \"" + outcome +
                       "\", \"exitStatus\": " + std::to_string(job.status);
    json += ", \"elapsed\": " + std::to_string(cli::secondsSince(job.startedAt));
    json += ", \"size\": " + (size >= 0 ? std::to_string(size) : std::string("null"));
    json += ", \"error\": " + (error.empty() ? std::string("null") : cli::jsonString(error)) + "}";
    std::fprintf(cli::out(), "%s\n", json.c_str());
    std::fflush(cli::out());
}

// ---- Running the batch ----------------------------------------------------------------------

class Runner {
public:
    Runner(const Request& request, const Batch& batch) : request_(request), batch_(batch) {}

    int run() {
        cli::installStopSignals();
        size_t next = 0;
        std::unique_lock lock(mutex);
        while (next < jobs.size() || active_ > 0) {
            // One job is set up at a time, so that the library's lines of a failed set-up
            // are that job's.
            while (next < jobs.size() && active_ < batch_.jobs && cli::stopSignal() == 0 &&
                   !settingUp()) {
                lock.unlock();
                start(*jobs[next++]);
                lock.lock();
            }
            if (active_ == 0 && (next >= jobs.size() || cli::stopSignal() != 0)) break;
            changed.wait_for(lock, std::chrono::milliseconds(50));
            lock.unlock();
            if (cli::stopSignal() != 0) stopAll();
            collectEnded();
            draw();
            lock.lock();
            if (owned_ && !settingUp()) {
                lock.unlock();
                cli::setLineOwner(-1);
                owned_ = false;
                lock.lock();
            }
        }
        lock.unlock();
        clearBlock();
        return exitStatus(next);
    }

private:
    bool single() const { return jobs.size() == 1; }

    // A job started in the last seconds has not yet reported that it runs (called with
    // `mutex` held). One that takes longer (an input that waits for its writer) lets the
    // next start all the same.
    bool settingUp() const {
        for (const auto& p : jobs) {
            const Job& job = *p;
            if (job.handle >= 0 && !job.finished && job.runningReports == 0 && !job.ended &&
                cli::secondsSince(job.startedAt) < 2.0) {
                return true;
            }
        }
        return false;
    }

    void start(Job& job) {
        MediaInfoRecord info{};
        bool known = false;
        // The input's length gives the speed and the eta of a line a person watches; a plain
        // log does without, and then a job whose options give every value opens its input once.
        const bool needed = needsSourceValues(request_);
        const bool watched = batch_.style != cli::ProgressStyle::Lines;
        if (!single()) {
            cli::setLineOwner(job.index);
            owned_ = true;
        }
        if ((needed || watched) && !cli::isOneShot(job.input)) {
            known = MediaInfo_getInfo(job.input.c_str(), &info) == 0;
            if (known && info.duration > 0) job.mediaSeconds = info.duration / 1000.0;
        }
        if (!needed) {
            info = MediaInfoRecord{};
            known = false;
        }
        job.records = recordsFor(request_, job.input, job.output, info, known);
        job.startedAt = cli::Clock::now();
        job.startedWall = cli::wallClock();
        if (active_ == 0) cli::clearLibraryLines();
        job.handle = Transcoder_create();
        Transcoder_setCommonMessageCallback(job.handle, onMessage, job.index);
        const int started = Transcoder_start(job.handle, &job.records.config, &job.records.video,
                                             &job.records.audio);
        if (started != 0) {
            Transcoder_destroy(job.handle);
            job.finished = true;
            job.status = kExitFailed;
            const std::string why = std::string(refusal(started));
            cli::printError("tessara: transcode refused (%d): %s%s", started, why.c_str(),
                            single() ? "" : (" (" + job.input + ")").c_str());
            if (batch_.style == cli::ProgressStyle::Json) printFinal(job, "refused", why);
            return;
        }
        ++active_;
    }

    // A stop made before a job runs does nothing, so it is repeated once the job reports
    // that it runs.
    void stopAll() {
        std::string outputs;
        for (auto& p : jobs) {
            Job& job = *p;
            if (job.handle < 0 || job.finished) continue;
            int running = 0;
            {
                std::lock_guard lock(mutex);
                if (job.ended) continue;
                running = job.runningReports;
            }
            outputs += (outputs.empty() ? "" : ", ") + job.output;
            if (job.stoppedAt == running) continue;
            if (job.stoppedAt < 0 && !stopNoted_) {
                stopNoted_ = true;
                cli::printNote("tessara: stopping...");
            }
            job.stoppedAt = running;
            Transcoder_stop(job.handle);
        }
        if (!outputs.empty()) cli::checkForcedEnd(outputs);
    }

    void collectEnded() {
        for (auto& p : jobs) {
            Job& job = *p;
            if (job.handle < 0 || job.finished) continue;
            int subState = 0, errorNo = -1, running = 0;
            {
                std::lock_guard lock(mutex);
                if (!job.ended) continue;
                subState = job.endSubState;
                errorNo = job.errorNo;
                running = job.runningReports;
            }
            Transcoder_destroy(job.handle);
            job.finished = true;
            --active_;
            report(job, subState, errorNo, running);
        }
    }

    void report(Job& job, int subState, int errorNo, int running) {
        clearBlock();
        const bool json = batch_.style == cli::ProgressStyle::Json;
        const double elapsed = cli::secondsSince(job.startedAt);
        if (subState == TESSARA_SUBSTATE_COMPLETED) {
            job.status = 0;
            cli::markCompleted(job.output);
            if (!json && batch_.style == cli::ProgressStyle::Lines) showLine(job, 100.0f);
            if (json) {
                printFinal(job, "completed", "");
            } else {
                cli::printNote("tessara: %s written: %s in %s", job.output.c_str(),
                               cli::formatBytes(cli::fileSize(job.output)).c_str(),
                               cli::formatElapsed(elapsed).c_str());
            }
            return;
        }
        if (subState == TESSARA_SUBSTATE_STOPPED && cli::stopSignal() != 0) {
            job.status = cli::interruptedStatus();
            const std::string kept = cli::setAsideStopped(job.output);
            if (json) printFinal(job, "stopped", "");
            if (!kept.empty()) {
                cli::printError("tessara: interrupted; %s holds what was converted so far",
                                kept.c_str());
            } else {
                cli::printError("tessara: interrupted; nothing was written to %s",
                                job.output.c_str());
            }
            return;
        }
        job.status = kExitFailed;
        const std::string cause = errorNo >= 0 ? failureCause(job, errorNo, running)
                                               : job.output + ": the job was stopped";
        if (json) printFinal(job, "failed", cause);
        cli::printError("tessara: transcode failed: %s", cause.c_str());
    }

    // The library's percent is of the whole input, also for a clip; shown is the share of
    // the clip, and the speed counts the clip's media only.
    cli::ProgressSample sample(const Job& job, float percent) const {
        cli::ProgressSample s;
        s.percent = std::clamp(static_cast<double>(percent), 0.0, 100.0);
        s.mediaSeconds = job.mediaSeconds;
        if (request_.clip && job.mediaSeconds > 0) {
            const double start = request_.start / 1000.0;
            const double end = std::min(request_.end / 1000.0, job.mediaSeconds);
            if (end > start) {
                const double position = s.percent * job.mediaSeconds / 100.0;
                s.percent = std::clamp((position - start) * 100.0 / (end - start), 0.0, 100.0);
                s.mediaSeconds = end - start;
            }
        }
        s.elapsed = cli::secondsSince(job.startedAt);
        s.size = cli::writtenSize(job.output, job.startedWall, job.written);
        return s;
    }

    std::string label(const Job& job) const {
        if (single()) return "";
        return "[" + std::to_string(job.index + 1) + "/" + std::to_string(jobs.size()) + "] " +
               cli::baseName(job.input) + " ";
    }

    void showLine(Job& job, float percent) {
        const int step = static_cast<int>(percent / 10.0f) * 10;
        if (step <= job.lastStep) return;
        job.lastStep = step;
        cli::writeProgress(label(job) + "progress " + std::to_string(step) + "%\n", false);
    }

    // Every running job's state, on one line each.
    void draw() {
        if (cli::stopSignal() != 0) return;
        const auto now = cli::Clock::now();
        const bool json = batch_.style == cli::ProgressStyle::Json;
        const auto every = std::chrono::milliseconds(json ? 500 : 100);
        if (now - lastDraw_ < every) return;
        lastDraw_ = now;
        std::string block;
        int lines = 0;
        for (auto& p : jobs) {
            Job& job = *p;
            if (job.handle < 0 || job.finished) continue;
            float percent = 0.0f;
            {
                std::lock_guard lock(mutex);
                if (job.runningReports == 0 || job.ended) continue;
                percent = job.percent;
            }
            if (json) {
                std::fprintf(cli::out(), "%s\n",
                             cli::progressJson(sample(job, percent), jobExtra(job)).c_str());
                std::fflush(cli::out());
            } else if (batch_.style == cli::ProgressStyle::Lines) {
                showLine(job, percent);
            } else {
                block += (lines++ ? "\n" : "") + label(job) + cli::progressText(sample(job, percent)) +
                         "\033[K";
            }
        }
        if (batch_.style != cli::ProgressStyle::Terminal) return;
        std::string text = "\r" + up(drawnLines_) + block;
        if (lines < drawnLines_) text += "\n\033[J\033[1A";  // fewer jobs: clear the rest
        drawnLines_ = std::max(lines, 1);
        if (lines > 0) cli::writeProgress(text, true);
    }

    static std::string up(int lines) {
        return lines > 1 ? "\033[" + std::to_string(lines - 1) + "A" : "";
    }

    // Leaves the terminal's progress block empty, the cursor at its first line.
    void clearBlock() {
        if (batch_.style != cli::ProgressStyle::Terminal || drawnLines_ == 0) return;
        cli::writeProgress("\r" + up(drawnLines_) + "\033[J", false);
        drawnLines_ = 0;
    }

    int exitStatus(size_t started) const {
        int status = 0;
        for (size_t i = 0; i < jobs.size(); ++i) {
            const Job& job = *jobs[i];
            if (i >= started) continue;
            if (job.status > kExitFailed) return job.status;
            status = std::max(status, job.status);
        }
        if (cli::stopSignal() != 0) return cli::interruptedStatus();
        return status;
    }

    const Request& request_;
    const Batch& batch_;
    int active_ = 0;
    int drawnLines_ = 0;
    bool stopNoted_ = false;
    bool owned_ = false;  // lines are marked as those of a job being set up
    cli::Clock::time_point lastDraw_{};
};

// The input cannot be probed (a pipe read once): the picture size must come from the options.
std::optional<int> checkOneShotInputs(const Request& r, const Batch& batch) {
    for (size_t i = 0; i < batch.inputs.size(); ++i) {
        if (!cli::isOneShot(batch.inputs[i]) || !needsSourceValues(r)) continue;
        const bool video = !r.noVideo.value_or(false) &&
                           containerOf(cli::extensionOf(batch.outputs[i])).video != 0;
        const bool sized = r.width && r.height && *r.width > 0 && *r.height > 0;
        if (video && !sized) {
            return usageError(batch.inputs[i] + " can be read only once, so its picture size " +
                              "cannot be looked up first: give --size WxH");
        }
        cli::printNote("tessara: %s can be read only once; values not given take defaults "
                       "(25 fps, 2 channels, 44100 Hz)", batch.inputs[i].c_str());
    }
    return std::nullopt;
}

int commandTranscode(const cli::Args& args) {
    Request request;
    Batch batch;
    if (const auto status = parseOptions(args, request, batch)) return *status;
    if (const auto status = checkOneShotInputs(request, batch)) return *status;
    if (batch.style != cli::ProgressStyle::Json) {
        batch.style = cli::errIsTerminal() ? cli::ProgressStyle::Terminal : cli::ProgressStyle::Lines;
    }
    for (size_t i = 0; i < batch.inputs.size(); ++i) {
        if (!cli::mayWrite(batch.outputs[i])) {
            if (batch.inputs.size() == 1) return kExitFailed;
            continue;
        }
        auto job = std::make_unique<Job>();
        job->index = static_cast<int>(jobs.size());
        job->input = batch.inputs[i];
        job->output = batch.outputs[i];
        jobs.push_back(std::move(job));
    }
    if (jobs.empty()) return kExitFailed;
    const bool skipped = jobs.size() != batch.inputs.size();
    const int status = Runner(request, batch).run();
    return status == 0 && skipped ? kExitFailed : status;
}

const std::string& helpText() {
    static const std::string text = [] {
        const std::string list = presetList();
        std::vector<char> buffer(std::strlen(kHelp) + list.size() + 1);
        std::snprintf(buffer.data(), buffer.size(), kHelp, list.c_str());
        return std::string(buffer.data());
    }();
    return text;
}

[[maybe_unused]] const bool registered = cli::registerCommand(
    {"transcode", commandTranscode, "transcode IN OUT [options]   convert a file (or a batch)",
     helpText().c_str()});

}  // namespace
