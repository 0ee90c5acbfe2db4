// tessara transcode IN OUT [options], or IN... --out-dir DIR: transcoding jobs through the
// public C interface, --jobs N of them at a time in this one process.
//
// The options are one table (optionTable) that drives the parser, the help text, the man
// page and the checks that run before any work. What the options leave open comes from the
// input (MediaInfo_getInfo) and from the usual codecs of the output's container. The jobs'
// reports arrive on library threads and are only recorded there; the shared runner draws
// the progress, starts the next jobs, reacts to stop signals and writes the final reports.
#include <tessara2.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "cli.h"
#include "library_rules.h"
#include "options.h"
#include "progress.h"
#include "runner.h"

namespace {

using cli::kExitFailed;
using cli::kExitUsage;

// The --fps option accepts this value itself, so 120 passes and 120.5 is refused. Its help text
// and error message spell the number out and have to change with it.
constexpr float kMaxFrameRate = 120.0f;
// Bounds the --channels option and also the channel count taken over from an input, so a source
// with more channels is cut to 8 by default.
constexpr int kMaxChannels = 8;
constexpr int kMaxJobs = 64;
// x264, the usual video encoder, opens with no bit rate below 1 kbit/s.
constexpr int kMinVideoBitRate = 1000;

// ---- Names of format codes ----------------------------------------------------------------

struct Name {
    const char* name;
    int code;
};

// The order within one code matters: nameOf and namesOf use the first name, so messages and help
// say "hevc" while "h265" is accepted only as input. New aliases belong after the preferred name.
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
// The 2 of "main" is repeated as a plain number in the 720p preset and as the default profile in
// recordsFor; the three have to stay equal.
constexpr Name kProfiles[] = {{"baseline", TESSARA_PROFILE_BASELINE},
                              {"main", 2},
                              {"high", TESSARA_PROFILE_HIGH}};

// Range is checked before the cast, so a number that does not fit 32 bits gives an empty result
// instead of a changed value.
std::optional<int> parseInt(const std::string& text) {
    const auto value = cli::parseInteger(text);
    if (!value || *value < INT32_MIN || *value > INT32_MAX) return std::nullopt;
    return static_cast<int>(*value);
}

// The first name of a code in the table, or the code as a number.
template <size_t N>
std::string nameOf(const Name (&names)[N], int code) {
    // Goes through the table in order and stops at the first match, which is what makes the
    // earlier alias the printed one.
    for (const Name& n : names) {
        if (n.code == code) return n.name;
    }
    return std::to_string(code);
}

// A name of the table, or a raw number that the library checks itself.
template <size_t N>
std::optional<int> parseNamed(const Name (&names)[N], const std::string& text) {
    // The table names are lower case and compared exactly, so lowering the text first lets "H264"
    // match "h264".
    const std::string wanted = cli::lower(text);
    for (const Name& n : names) {
        if (wanted == n.name) return n.code;
    }
    // Text that is neither a name nor an integer ends here as an empty result, which the option
    // handlers turn into their error message.
    return parseInt(text);
}

// Both bounds are included. Not a number and out of range look the same to the caller, which has
// one message for both.
std::optional<int> parseInRange(const std::string& text, int low, int high) {
    const auto value = parseInt(text);
    if (!value || *value < low || *value > high) return std::nullopt;
    return value;
}

// ---- The container's usual codecs -----------------------------------------------------------

struct ContainerDefaults {
    // Compared exactly with the result of cli::extensionOf, so entries are written in lower case
    // and without the dot.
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

// Used for an extension outside the table, for instance that of a stream URL. Its video code is
// not 0, so such an output counts as one that can carry a picture.
constexpr ContainerDefaults kOtherContainer = {"", TESSARA_FORMAT_H264, TESSARA_FORMAT_AAC};

// The reference points to one of the constant tables, so callers may keep it for as long as they
// like.
const ContainerDefaults& containerOf(const std::string& extension) {
    for (const auto& c : kContainers) {
        if (extension == c.extension) return c;
    }
    return kOtherContainer;
}

// ---- Options --------------------------------------------------------------------------------

// What the command line asked for; empty fields take the preset's values, then the defaults.
struct Request {
    // Empty means "not given", which is different from any number, so a preset or a default can
    // tell whether it may step in.
    std::optional<int> videoCodec, audioCodec, width, height, bitRate, channels, sampleRate,
        audioBitRate, mode, rateControl, profile;
    std::optional<float> frameRate;
    // Optional like the numbers so that the audio preset can fill noVideo; readers treat an empty
    // field as false.
    std::optional<bool> noVideo, noAudio;
    bool caption = false, clip = false;
    // Milliseconds from the beginning of the input. They mean something only when clip is true.
    int start = 0, end = 0;
    bool noUpscale = false;  // a preset's size: never above the source's
};

// inputs and outputs run in parallel: outputs[i] is written from inputs[i], and parseOptions fills
// both to the same length.
struct Batch {
    std::vector<std::string> inputs, outputs;
    // An empty outDir marks the form with one input and one output. An empty extension means --ext
    // was not given.
    std::string outDir, extension;
    int jobs = 1;
    // Lines is only a starting value: commandTranscode replaces it according to the terminal
    // unless the user chose Json.
    cli::ProgressStyle style = cli::ProgressStyle::Lines;
};

// Presets built from the record fields; options given beside one win.
struct Preset {
    const char* name;
    const char* description;
    Request request;
};

// With video false the height, bit rate and profile are ignored, which is why the audio preset
// passes zeros for them.
Request presetRequest(int height, int bitRate, int profile, bool video) {
    // The codecs stay the container's (H.264 and AAC in MP4), so a preset suits every output.
    Request r;
    if (video) {
        // Only the height is fixed; the width follows the source's shape once videoSize knows it.
        // At height 720 a 1920x1080 source gives 1280 and a 1920x800 source gives 1728.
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

// Given::preset points into this vector, so it must not change after it is built. Building it on
// first use also lets helpText use it while static objects are still being initialised.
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

// A value that is already there stays: with --preset 720p --vbitrate 800k the bit rate remains
// 800000 and the preset's 2500000 is dropped.
template <typename T>
void fillFrom(std::optional<T>& field, const std::optional<T>& preset) {
    if (!field) field = preset;
}

// Copies just the fields that presetRequest sets. A preset that is to set another field, such as
// the frame rate, needs a line here too.
void applyPreset(Request& r, const Request& p) {
    fillFrom(r.videoCodec, p.videoCodec);
    fillFrom(r.audioCodec, p.audioCodec);
    // The size is taken as a whole or not at all, since one side of the user's mixed with one side
    // of the preset's would distort the picture. noUpscale travels with the preset's size, so a
    // size the user gives may still enlarge.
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

// Every entry begins with a line break, because the list is appended directly to the --preset help
// text.
std::string presetList() {
    std::string text;
    for (const Preset& p : presets()) {
        char line[160];
        // A description too long for the buffer is cut, not written past its end.
        std::snprintf(line, sizeof(line), "\n%-6s %s", p.name, p.description);
        text += line;
    }
    return text;
}

// The names of a table, one per code.
template <size_t N>
std::string namesOf(const Name (&names)[N]) {
    std::string text;
    std::set<int> seen;
    for (const Name& n : names) {
        // insert reports false for a code already seen, so an alias such as "h265" is skipped and
        // the list reads "h264 hevc mpeg4" and so on.
        if (seen.insert(n.code).second) text += (text.empty() ? "" : " ") + std::string(n.name);
    }
    return text;
}

// What the parser saw beside the request: the preset and how the size was given.
struct Given {
    const Preset* preset = nullptr;
    // Set by --size, --width and --height alike, so that a later --width or --height knows the
    // other side was already chosen.
    bool ownSize = false;
    std::string sizeOption, sizeValue;  // as given, for the message of a size out of range
};

// Takes a codec name or a format code that the library knows.
template <size_t N>
std::string takeCodec(const Name (&names)[N], const std::string& text, std::optional<int>& field) {
    // Handlers answer with an empty string for an accepted value and with the message otherwise. A
    // raw number gets past parseNamed unchecked, so knownFormat has to confirm it.
    field = parseNamed(names, text);
    if (!field || !cli::knownFormat(*field)) return "not a codec (" + namesOf(names) + ")";
    return "";
}

// The handlers hold references to r, b and g, so these three must outlive the returned table.
// Callers that want only the texts, for the help or the man page, pass objects they then discard.
cli::OptionTable optionTable(Request& r, Batch& b, Given& g) {
    const std::string largest =
        std::to_string(cli::libraryMaxWidth()) + "x" + std::to_string(cli::libraryMaxHeight());
    // Builds the handler for one side. The first size option sets the opposite side to -2, later
    // ones leave it: --width 1280 gives 1280x-2, and a following --height 720 makes that 1280x720.
    const auto side = [&r, &g](bool width) {
        return [&r, &g, width](const cli::Args& v) -> std::string {
            const auto pixels = parseInRange(v[0], 1, INT32_MAX);
            if (!pixels) return "takes pixels, 1 or more";
            g.sizeOption = width ? "--width" : "--height";
            g.sizeValue = v[0];
            (width ? r.width : r.height) = *pixels;
            // Must come before ownSize is set in the next line; the other way round, --width alone
            // would leave the height empty.
            if (!g.ownSize) (width ? r.height : r.width) = -2;
            g.ownSize = true;
            return "";
        };
    };
    // cli::kEncodes marks the options that checkRequest refuses beside --mode copy. --no-video,
    // --no-audio and --clip lack it because they also work on copied streams.
    cli::OptionTable table = {
        {"--video", "CODEC",
         namesOf(kVideoNames) + ",\nor a format code. HEVC output is close to lossless (constant\n"
         "quality, crf 1: large files) and ignores the bit rate. An .mxf\n"
         "output of a DNxHD size (1280x720, 1920x1080) is DNxHD at that\n"
         "profile's bit rate; other sizes give H.264",
         [&r](const cli::Args& v) { return takeCodec(kVideoNames, v[0], r.videoCodec); },
         cli::kEncodes},
        {"--audio", "CODEC", namesOf(kAudioNames) + ", or a format code",
         [&r](const cli::Args& v) { return takeCodec(kAudioNames, v[0], r.audioCodec); },
         cli::kEncodes},
        {"--size", "WxH",
         "picture size; -2 for one side keeps the aspect ratio (even),\n"
         "-1 keeps it exactly: --size 1280x-2. Largest " + largest,
         [&r, &g](const cli::Args& v) -> std::string {
             int w = 0, h = 0;
             if (!cli::parseSize(v[0], &w, &h)) {
                 return "takes WIDTHxHEIGHT, each 1 or more, one of them may be -1 or -2";
             }
             r.width = w;
             r.height = h;
             // Keeps a later --width or --height from resetting the other side to -2: --size
             // 640x360 --width 320 ends as 320x360.
             g.ownSize = true;
             g.sizeOption = "--size";
             g.sizeValue = v[0];
             return "";
         },
         cli::kEncodes},
        {"--width", "W", "the width; the height keeps the aspect ratio", side(true), cli::kEncodes},
        {"--height", "H", "the height; the width keeps the aspect ratio", side(false),
         cli::kEncodes},
        {"--fps", "RATE", "frames per second, above 0 and at most 120 (default: the input's)",
         [&r](const cli::Args& v) -> std::string {
             char* end = nullptr;
             const float fps = std::strtof(v[0].c_str(), &end);
             // end equal to the start means no number was found, as for an empty value, and a
             // character left over rejects "25fps". Writing !(fps > 0) instead of fps <= 0 also
             // rejects NaN, for which every comparison is false; infinity fails the upper limit.
             if (*end != '\0' || end == v[0].c_str() || !(fps > 0.0f) || fps > kMaxFrameRate) {
                 return "takes frames per second above 0 and at most 120";
             }
             r.frameRate = fps;
             return "";
         },
         cli::kEncodes},
        {"--vbitrate", "BITS", "video bit rate, at least 1k (800k, 2.5M)",
         [&r](const cli::Args& v) -> std::string {
             r.bitRate = cli::parseBitRate(v[0]);
             if (!r.bitRate) return "takes bit/s (800k, 2M)";
             // The text has already been parsed here, so 999 gets this message and not the one
             // about the form of the value.
             if (*r.bitRate < kMinVideoBitRate) return "below 1k, which no video encoder takes";
             return "";
         },
         cli::kEncodes},
        {"--channels", "N", "1 to 8",
         [&r](const cli::Args& v) -> std::string {
             // The condition tests whether the assigned optional holds a value, not whether the
             // number is different from 0. The handlers for the sample rate, audio bit rate, rate
             // control and profile work the same way.
             return (r.channels = parseInRange(v[0], 1, kMaxChannels)) ? "" : "takes 1 to 8";
         },
         cli::kEncodes},
        {"--rate", "HZ", "sample rate, 1000 to 384000",
         [&r](const cli::Args& v) -> std::string {
             return (r.sampleRate = parseInRange(v[0], 1000, 384000)) ? ""
                                                                      : "takes Hz from 1000 to 384000";
         },
         cli::kEncodes},
        {"--abitrate", "BITS", "audio bit rate (default: the usual rate of the output codec)",
         [&r](const cli::Args& v) -> std::string {
             return (r.audioBitRate = cli::parseBitRate(v[0])) ? "" : "takes bit/s (128k)";
         },
         cli::kEncodes},
        {"--no-video", "", "leave the video out",
         [&r](const cli::Args&) -> std::string {
             r.noVideo = true;
             return "";
         }},
        {"--no-audio", "", "leave the sound out",
         [&r](const cli::Args&) -> std::string {
             r.noAudio = true;
             return "";
         }},
        {"--clip", "START END",
         std::string("only that part of the input, at least one picture long; times\nare ") +
             cli::kTimeForms + "\n(--clip 90 2:30 is from 1:30 to 2:30)",
         [&r](const cli::Args& v) -> std::string {
             // parseTime counts in milliseconds: --clip 90 2:30 gives 90000 and 150000, a clip of
             // 60000 ms.
             const auto start = cli::parseTime(v[0]);
             const auto end = cli::parseTime(v[1]);
             if (!start || !end) return std::string("takes times as ") + cli::kTimeForms;
             // Equal times are refused as well. A clip that is positive but shorter than one
             // picture is caught later by checkRequest, when the frame rate can be looked up.
             if (*end <= *start) return "END must be after START";
             r.clip = true;
             r.start = static_cast<int>(*start);
             r.end = static_cast<int>(*end);
             return "";
         }},
        {"--caption", "", "draw the fixed caption over the picture",
         [&r](const cli::Args&) -> std::string {
             r.caption = true;
             return "";
         },
         cli::kEncodes},
        {"--mode", "transcode|copy|hw",
         "copy: the compressed streams as they are (so no option that\n"
         "changes them); hw: hardware decoding and encoding where the\nmachine has them",
         [&r](const cli::Args& v) -> std::string {
             const std::string mode = cli::lower(v[0]);
             for (const Name& n : kModes) {
                 if (mode == n.name) r.mode = n.code;
             }
             return r.mode ? "" : "transcode, copy or hw";
         }},
        {"--rate-control", "none|window|constant", "how the video bit rate is kept",
         [&r](const cli::Args& v) -> std::string {
             // A code of 0 would still count as given, because only the presence of a value is
             // tested.
             return (r.rateControl = parseNamed(kRateControls, v[0])) ? "" : "none, window or constant";
         },
         cli::kEncodes},
        {"--profile", "baseline|main|high", "H.264 profile",
         [&r](const cli::Args& v) -> std::string {
             return (r.profile = parseNamed(kProfiles, v[0])) ? "" : "baseline, main or high";
         },
         cli::kEncodes},
        {"--preset", "NAME",
         "a set of the values above (options given beside it win; the\n"
         "codecs follow the container, H.264 and AAC in MP4):" + presetList(),
         [&g](const cli::Args& v) -> std::string {
             const std::string name = cli::lower(v[0]);
             // Cleared first so that an unknown name is reported even when an earlier --preset was
             // valid. With two valid presets the later one replaces the earlier.
             g.preset = nullptr;
             for (const Preset& p : presets()) {
                 if (name == p.name) g.preset = &p;
             }
             return g.preset ? "" : "not a preset (see tessara transcode --help)";
         },
         cli::kEncodes},
        {"--out-dir", "DIR", "several inputs: each into DIR/NAME.EXT (DIR is made when missing)",
         [&b](const cli::Args& v) -> std::string {
             // An empty folder has to be refused, because parseOptions reads an empty outDir as
             // "--out-dir not given".
             b.outDir = v[0];
             return b.outDir.empty() ? "takes a folder" : "";
         }},
        {"--ext", "EXT", "container of those outputs (default mp4; m4a with --preset audio)",
         [&b](const cli::Args& v) -> std::string {
             b.extension = cli::lower(v[0]);
             // Takes ".MP4" as well as "mp4"; parseOptions puts the dot in itself when it builds
             // the output names.
             if (!b.extension.empty() && b.extension[0] == '.') b.extension.erase(0, 1);
             // The extension is pasted onto the output path, so a slash in it would move the
             // outputs out of DIR.
             if (b.extension.empty() || b.extension.find('/') != std::string::npos) {
                 return "takes a file extension such as mp4";
             }
             if (!cli::knownContainer(b.extension)) {
                 return "not a container that FFmpeg writes (mp4, mkv, mov, webm, avi, ts, mp3, m4a...)";
             }
             return "";
         }},
        {"--jobs", "N", "how many jobs run at once, 1 to 64 (default 1)",
         [&b](const cli::Args& v) -> std::string {
             const auto jobs = parseInRange(v[0], 1, kMaxJobs);
             if (!jobs) return "takes 1 to 64";
             b.jobs = *jobs;
             return "";
         }},
        {"--progress", "json|line",
         "json: one JSON object per line on standard output instead of\n"
         "the line, and a final record for every input",
         [&b](const cli::Args& v) -> std::string {
             const std::string style = cli::lower(v[0]);
             if (style != "json" && style != "line") return "json or line";
             b.style = style == "json" ? cli::ProgressStyle::Json : cli::ProgressStyle::Lines;
             return "";
         }},
    };
    const auto& common = cli::commonOptions();
    table.insert(table.end(), common.begin(), common.end());
    return table;
}

int usageError(const std::string& message) { return cli::usageError("transcode", message); }

// The codecs that a container holds, by the names of the table.
template <size_t N>
std::string codecsHeld(const Name (&names)[N], const std::string& extension) {
    // Gives the list for the error messages of checkRequest, in the order of the table and with
    // one name per code.
    std::string text;
    std::set<int> seen;
    for (const Name& n : names) {
        // Lists a codec only for the answer 1, a clear yes, while checkRequest refuses only for 0,
        // a clear no. A codec with any other answer is therefore neither offered nor refused.
        if (!seen.insert(n.code).second || cli::containerHolds(extension, n.code) != 1) continue;
        text += (text.empty() ? "" : ", ") + std::string(n.name);
    }
    return text.empty() ? "none of them" : text;
}

// The checks of the options as a whole and against the outputs' containers, before any work.
std::optional<int> checkRequest(const Request& r, const Batch& b, const cli::Parsed& parsed) {
    // An empty mode compares unequal, so this applies only to an explicit --mode copy. The options
    // are looked up as given, not by their values, so --preset is refused as well.
    if (r.mode == TESSARA_MODE_FAST_COPY) {
        for (const cli::Option* o : parsed.given) {
            if (o->flags & cli::kEncodes) {
                return usageError(o->name() + " does not go with --mode copy, which writes the " +
                                  "streams as they are; leave it out or give --mode transcode");
            }
        }
    }
    // Runs after the preset has been applied, so --preset audio with --no-audio is caught here
    // too.
    if (r.noVideo.value_or(false) && r.noAudio.value_or(false)) {
        return usageError("--no-video with --no-audio leaves nothing to write");
    }
    // Remembers the containers already checked: a batch of a hundred .mp4 outputs compares the
    // codecs with the container once.
    std::set<std::string> extensions;
    for (size_t i = 0; i < b.outputs.size(); ++i) {
        const std::string& output = b.outputs[i];
        const std::string extension = cli::extensionOf(output);
        // A URL need not end in a container's name. An output that cannot be written for another
        // reason is passed over here, so that this message does not hide the real problem.
        if (!cli::isUrl(output) && !cli::knownContainer(extension) && cli::writeProblem(output).empty()) {
            return usageError(output + ": FFmpeg writes no container named '." + extension +
                              "'; name the output .mp4, .mkv, .mov, .webm, .mp3, .m4a...");
        }
        if (!extensions.insert(extension).second) continue;
        // Only a codec the user named is compared; one left open is chosen from the container's
        // own defaults later.
        const bool video = !r.noVideo.value_or(false) && r.videoCodec;
        if (video && cli::containerHolds(extension, *r.videoCodec) == 0) {
            return usageError("--video " + std::string(nameOf(kVideoNames, *r.videoCodec)) +
                              ": the " + extension + " container cannot hold it; it takes " +
                              codecsHeld(kVideoNames, extension));
        }
        const bool audio = !r.noAudio.value_or(false) && r.audioCodec;
        if (audio && cli::containerHolds(extension, *r.audioCodec) == 0) {
            return usageError("--audio " + std::string(nameOf(kAudioNames, *r.audioCodec)) +
                              ": the " + extension + " container cannot hold it; it takes " +
                              codecsHeld(kAudioNames, extension));
        }
    }
    if (r.mode == TESSARA_MODE_FAST_COPY) {
        // A copy writes the source's codecs as they are: the container must hold them.
        for (size_t i = 0; i < b.inputs.size(); ++i) {
            MediaInfoRecord info{};
            const std::string& input = b.inputs[i];
            // Opening a one-shot input here would use it up before the job reads it. An input that
            // cannot be read is skipped too, so it fails in its own job and does not end the whole
            // batch as a usage error.
            if (cli::isOneShot(input) || MediaInfo_getInfo(input.c_str(), &info) != 0) continue;
            const std::string extension = cli::extensionOf(b.outputs[i]);
            // An audio-only container drops the picture, as recordsFor does, so copying a film to
            // .m4a is judged by its sound alone.
            const bool video = info.hasVideo && !r.noVideo.value_or(false) &&
                               containerOf(extension).video != 0;
            const bool audio = info.hasAudio && !r.noAudio.value_or(false);
            std::string codec;
            if (video && cli::containerHoldsCodec(extension, info.videoCodec, codec) == 0) {
                return usageError(b.outputs[i] + ": the " + extension + " container cannot hold the " +
                                  codec + " video of " + input + ", which --mode copy keeps; it " +
                                  "takes " + codecsHeld(kVideoNames, extension));
            }
            if (audio && cli::containerHoldsCodec(extension, info.audioCodec, codec) == 0) {
                return usageError(b.outputs[i] + ": the " + extension + " container cannot hold the " +
                                  codec + " audio of " + input + ", which --mode copy keeps; it " +
                                  "takes " + codecsHeld(kAudioNames, extension));
            }
        }
    }
    if (r.clip && !r.noVideo.value_or(false)) {
        // Shorter than one picture, a clip would be an output without a picture.
        for (const auto& input : b.inputs) {
            // The rate is looked for in this order: --fps, which saves opening the input, then the
            // input's own, then 25. An input without video needs no check, as no picture has to
            // fit into the clip.
            float fps = r.frameRate.value_or(0.0f);
            MediaInfoRecord info{};
            if (fps <= 0.0f && !cli::isOneShot(input) && MediaInfo_getInfo(input.c_str(), &info) == 0) {
                if (!info.hasVideo) continue;
                fps = info.frameRate;
            }
            if (fps <= 0.0f) fps = 25.0f;
            // At 25 fps a picture lasts 40 ms, so a clip of 39 ms is refused and one of 40 ms
            // passes; at 50 fps 20 ms is enough.
            const double picture = 1000.0 / fps;
            if (r.end - r.start < picture) {
                char why[160];
                std::snprintf(why, sizeof(why),
                              "--clip: %d ms is shorter than one picture (%.0f ms at %.6g fps)",
                              r.end - r.start, picture, static_cast<double>(fps));
                return usageError(why);
            }
        }
    }
    return std::nullopt;
}

// Fills `r` and `batch` from the arguments; a usage error's exit status otherwise.
std::optional<int> parseOptions(const cli::Args& args, Request& r, Batch& batch) {
    // Declared before the table because the table's handlers write into it during parsing.
    Given g;
    const cli::OptionTable table = optionTable(r, batch, g);
    cli::Parsed parsed;
    if (const auto problem = cli::parseArguments(table, args, parsed)) return usageError(*problem);
    // Comes before the preset is applied, so the option named in the message is one the user
    // typed. The values -1 and -2 pass; a side worked out from them that turns out too large is
    // reduced later by fitLimits.
    if (r.width.value_or(0) > cli::libraryMaxWidth() || r.height.value_or(0) > cli::libraryMaxHeight()) {
        return usageError(g.sizeOption + " " + g.sizeValue + ": above the largest output size " +
                          std::to_string(cli::libraryMaxWidth()) + "x" +
                          std::to_string(cli::libraryMaxHeight()));
    }
    // Applied after all arguments are parsed, so it makes no difference whether --preset stands
    // before or after the options that override it. It must also precede the choice of extension
    // below, which looks at noVideo.
    if (g.preset != nullptr) applyPreset(r, g.preset->request);
    const cli::Args& paths = parsed.operands;
    if (batch.outDir.empty()) {
        if (!batch.extension.empty()) return usageError("--ext goes with --out-dir");
        if (paths.size() != 2) return usageError("transcode takes an input and an output file");
        batch.inputs = {paths[0]};
        batch.outputs = {paths[1]};
    } else {
        if (paths.empty()) return usageError("--out-dir takes one or more inputs");
        // --preset audio has set noVideo by now, so it leads to m4a just as --no-video does.
        if (batch.extension.empty()) batch.extension = r.noVideo.value_or(false) ? "m4a" : "mp4";
        std::set<std::string> seen;
        for (const auto& input : paths) {
            // Only the base name is kept, so a/x.mov and b/x.mov lead to the same output; the set
            // below finds this before any job could overwrite another's result.
            std::string output = batch.outDir + "/" + cli::baseName(input) + "." + batch.extension;
            if (!seen.insert(output).second) {
                return usageError("two inputs would both be written to " + output);
            }
            batch.inputs.push_back(input);
            batch.outputs.push_back(std::move(output));
        }
    }
    return checkRequest(r, batch, parsed);
}

// ---- Records --------------------------------------------------------------------------------

struct Records {
    // Holds plain pointers to the path strings passed to recordsFor, so those strings must stay
    // alive and unchanged as long as the records are used.
    TranscodeConfig config{};
    VideoConfig video{};
    AudioConfig audio{};
};

// A video bit rate for a size when neither the user nor the input names one.
int scaledBitRate(const MediaInfoRecord& info, int width, int height, float fps) {
    // Calculated in double, since width times height times rate can exceed an int.
    const double pixels = static_cast<double>(width) * height;
    double rate = 0.0;
    if (info.videoBitRate > 0 && info.width > 0 && info.height > 0) {
        // Keeps the source's bits per pixel: 1920x1080 at 8 Mbit/s scaled to 1280x720 has 4/9 of
        // the pixels and gets 3555555 bit/s.
        rate = info.videoBitRate * pixels / (static_cast<double>(info.width) * info.height);
    } else {
        // A tenth of a bit per pixel and picture: 1280x720 at 25 fps gives 2304000 bit/s.
        rate = pixels * fps * 0.1;
    }
    // The lower bound keeps tiny pictures usable: 160x90 at 25 fps would come to 36000 and gets
    // 100000. The upper bound also makes the cast to int fit.
    return static_cast<int>(std::clamp(rate, 100000.0, 50000000.0));
}

// The usual bit rate of an audio codec for a channel count, as its encoders are commonly run.
int usualAudioBitRate(int codec, int channels, int sampleRate) {
    switch (codec) {
        // Stereo gets 192000; six channels would come to 576000 and are held at 448000.
        case TESSARA_FORMAT_AC3: return std::min(96000 * channels, 448000);
        case TESSARA_FORMAT_MP3: return std::min(64000 * channels, 128000);
        case TESSARA_FORMAT_WMAV2: return std::min(64000 * channels, 128000);
        case TESSARA_FORMAT_PCM_S16LE:
        // The plain 16-bit rate, also used as the figure for FLAC: 2 channels at 44100 Hz give
        // 1411200. With the options' limits, 8 channels at 384000 Hz give 49152000, which fits an
        // int.
        case TESSARA_FORMAT_FLAC: return std::max(1, 16 * channels * sampleRate);
        default: return std::min(64000 * channels, 512000);  // AAC, Vorbis
    }
}

// The size an MXF output gets by default: one that the DNxHD profiles know.
void mxfSize(const MediaInfoRecord& info, int& width, int& height) {
    // Picks one of two fixed sizes without regard to the source's shape: 1440x1080 becomes
    // 1920x1080, 640x480 becomes 1280x720, and so does a source of unknown size.
    const bool large = info.height > 720 || info.width > 1280;
    width = large ? 1920 : 1280;
    height = large ? 1080 : 720;
}

// Whether the records need values of the source. A stream copy takes none, nor does a job
// whose options give every one; the library leaves out a stream the source lacks, so the
// extra open of the input would only cost time.
bool needsSourceValues(const Request& r) {
    if (r.mode == TESSARA_MODE_FAST_COPY) return false;
    // A side of -1 or -2 needs the source's shape and noUpscale needs its height, so only two
    // positive sides without noUpscale stand on their own.
    const bool fixedSize = r.width && r.height && *r.width > 0 && *r.height > 0 && !r.noUpscale;
    // True when the video side needs nothing from the source. The bit rate counts too, because
    // scaledBitRate otherwise starts from the source's.
    const bool video = r.noVideo.value_or(false) || (fixedSize && r.frameRate && r.bitRate);
    // The audio bit rate is not asked for, since usualAudioBitRate gets it from the codec,
    // channels and sample rate alone.
    const bool audio = r.noAudio.value_or(false) || (r.channels && r.sampleRate);
    return !(video && audio);
}

// A size that the library takes unchanged: within its limits, keeping the aspect ratio.
bool fitLimits(int& width, int& height) {
    // Changes the size in place and returns true only when it was too large, which lets callers
    // tell the user.
    const int maxWidth = cli::libraryMaxWidth(), maxHeight = cli::libraryMaxHeight();
    if (width <= maxWidth && height <= maxHeight) return false;
    // The smaller factor makes both sides fit. If the limits were 4000x2000, then 8000x3000 would
    // scale by 0.5 to 4000x1500.
    const double scale = std::min(static_cast<double>(maxWidth) / width,
                                  static_cast<double>(maxHeight) / height);
    // Truncation could turn the short side of a very long, thin picture into 0, hence the minimum
    // of 1.
    width = std::max(1, static_cast<int>(width * scale));
    height = std::max(1, static_cast<int>(height * scale));
    return true;
}

std::string sizeText(int width, int height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

// The output picture size from the options and the source; what the library will change
// about it goes to `notes`.
void videoSize(const Request& r, const MediaInfoRecord& info, const std::string& extension,
               int mode, VideoConfig& v, std::vector<std::string>& notes) {
    // Without a probed size, 640x360 stands in, and an MXF output replaces either with its fixed
    // size. The options' size, when there is one, then overrides it.
    int width = info.width > 0 ? info.width : 640;
    int height = info.height > 0 ? info.height : 360;
    if (extension == "mxf") mxfSize(info, width, height);
    if (!r.width && !r.height && extension != "mxf") {
        // No size asked: 0x0 lets the library take the size at which the source is shown,
        // with square pixels (it knows the sample aspect; the record here does not).
        int w = width, h = height;
        // Works on copies, as the reduced size only decides whether to print the note; the record
        // still gets 0x0.
        if (fitLimits(w, h)) {
            notes.push_back(sizeText(width, height) + " is above the largest output size " +
                            sizeText(cli::libraryMaxWidth(), cli::libraryMaxHeight()) +
                            "; writing it within that size");
        }
        v.width = 0;
        v.height = 0;
        return;
    }
    if (r.width && r.height) {
        int w = *r.width, h = *r.height;
        cli::fitAspect(info.width, info.height, &w, &h);
        // With a preset's size, a source that is not taller keeps its own: 720p on 640x480 stays
        // 640x480, while 1920x1080 becomes 1280x720. If the source's height is unknown, the
        // preset's size is used.
        if (!r.noUpscale || info.height <= 0 || h < info.height) {
            width = w;
            height = h;
        }
    }
    // Taken before fitLimits changes the values, so the note can quote the size that was asked
    // for.
    const std::string wanted = sizeText(width, height);
    const bool reduced = fitLimits(width, height);
    int encoded = width, encodedHeight = height;
    // Needs v.codec, which recordsFor sets before calling. It rounds copies only: the record keeps
    // the unrounded size, and the copies tell the note what will be written.
    cli::encodableSize(v.codec, mode, extension, encoded, encodedHeight);
    if (reduced) {
        notes.push_back(wanted + " is above the largest output size " +
                        sizeText(cli::libraryMaxWidth(), cli::libraryMaxHeight()) + "; writing " +
                        sizeText(encoded, encodedHeight));
    } else if (encoded != width || encodedHeight != height) {
        notes.push_back(std::string(nameOf(kVideoNames, v.codec)) + " pictures have even sizes; " +
                        "writing " + sizeText(encoded, encodedHeight) + " for " + wanted);
    }
    v.width = width;
    v.height = height;
}

// The order of the steps counts: codec before size, size before video bit rate, and channels and
// sample rate before audio bit rate, each being used by the next. With known false, info is empty
// and the defaults apply.
Records recordsFor(const Request& r, const std::string& input, const std::string& output,
                   const MediaInfoRecord& info, bool known, std::vector<std::string>& notes) {
    const std::string extension = cli::extensionOf(output);
    const ContainerDefaults& container = containerOf(extension);
    Records rec;
    TranscodeConfig& c = rec.config;
    // Borrows the strings' memory; the caller passes the job's own members, which live as long as
    // its records.
    c.inputPath = input.c_str();
    c.outputPath = output.c_str();
    // An audio-only container such as .m4a gets a picture only when --video names a codec.
    const bool wantsVideo = container.video != 0 || r.videoCodec.has_value();
    // When the source was not looked up, the stream is asked for regardless, and the library
    // leaves it out if the source has none.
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
    // An audio-only container has 0 here, so H.264 stands in to keep a real codec code in the
    // record even when no video is written.
    v.codec = r.videoCodec.value_or(container.video ? container.video : TESSARA_FORMAT_H264);
    if (c.video) {
        videoSize(r, info, extension, c.mode, v, notes);
    } else {
        // Fills the unused video record with a real size; 0x0 would be taken below as "use the
        // source's size".
        v.width = 640;
        v.height = 360;
    }
    // No rate asked: 0 leaves it to the library, which keeps the source's rate (fractions such
    // as 29.97 included) and the own times of variable-rate pictures where the container
    // holds them.
    v.frameRate = r.frameRate.value_or(0.0f);
    // videoSize leaves 0x0 for "the library takes the source's size", so the bit rate has to be
    // estimated from the source's own numbers instead.
    const bool sourceSize = v.width == 0 && v.height == 0;
    const float sourceRate = info.frameRate > 0.0f ? info.frameRate : 25.0f;
    // At the source's size the ratio of the pixels is 1, so this yields the source's own bit rate,
    // held between 100000 and 50000000.
    v.bitRate = r.bitRate.value_or(
        scaledBitRate(info, sourceSize ? std::max(info.width, 1) : v.width,
                      sourceSize ? std::max(info.height, 1) : v.height,
                      v.frameRate > 0.0f ? v.frameRate : sourceRate));

    AudioConfig& a = rec.audio;
    a.codec = r.audioCodec.value_or(container.audio);
    int channels = info.channels > 0 ? info.channels : 2;
    channels = std::min(channels, kMaxChannels);
    // Limits only the default taken from the source; a number given with --channels is passed on
    // as it is.
    if (a.codec == TESSARA_FORMAT_MP3) channels = std::min(channels, 2);  // MP3 has no more
    a.channels = r.channels.value_or(channels);
    // MXF output gets 48000 Hz even from a 44100 Hz source, unless --rate says otherwise.
    const int rate = extension == "mxf" ? 48000 : (info.sampleRate > 0 ? info.sampleRate : 44100);
    a.sampleRate = r.sampleRate.value_or(rate);
    // The source's bit rate belongs to its own codec; another codec gets its usual rate.
    a.bitRate = r.audioBitRate.value_or(usualAudioBitRate(a.codec, a.channels, a.sampleRate));
    return rec;
}

// Turns a non-zero result of Transcoder_start into text; start puts the output's name in front of
// it.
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
        default: return "the library refused the settings";
    }
}

// ---- One transcode as the runner sees it ----------------------------------------------------

class TranscodeJob;
// The library's callback carries only a number, so onMessage finds the job through this pointer.
// It is set just for the duration of cli::runJobs, and the vector must not grow or shrink
// meanwhile.
std::vector<std::unique_ptr<cli::Job>>* runningJobs = nullptr;

// The runner drives a job through start, sample, stop and finish, while onMessage records what the
// library reports. Whatever both sides touch is guarded by the job's mutex.
class TranscodeJob : public cli::Job {
public:
    // Keeps references, not copies, so the request and the batch must outlive every job;
    // commandTranscode declares them before its job list.
    TranscodeJob(const Request& request, const Batch& batch) : request_(request), batch_(batch) {}

    bool start(std::string& why) override {
        MediaInfoRecord info{};
        bool known = false;
        // The input's length turns the library's percent into the clip's and gives the speed;
        // a job whose options give every value otherwise opens its input once.
        const bool needed = needsSourceValues(request_);
        const bool watched = batch_.style != cli::ProgressStyle::Lines || request_.clip;
        // A one-shot input is not opened here, since reading its header would take that data away
        // from the transcode itself.
        if ((needed || watched) && !cli::isOneShot(input)) {
            known = MediaInfo_getInfo(input.c_str(), &info) == 0;
            // The record counts milliseconds. Without a usable length mediaSeconds_ stays at -1.
            if (known && info.duration > 0) mediaSeconds_ = info.duration / 1000.0;
            // If the probe was only for the progress display, its failure is not fatal: the job
            // starts without a length and the library reports any real problem.
            if (!known && needed) {
                why = input + ": " + unreadable(input);
                return false;
            }
        }
        // Drops what a probe made only for the progress found out, so the same options give the
        // same records whether or not progress is shown as JSON.
        if (!needed) {
            info = MediaInfoRecord{};
            known = false;
        }
        std::vector<std::string> notes;
        // Stored in the member first, because Transcoder_start below receives the addresses of its
        // parts.
        records_ = recordsFor(request_, input, output, info, known, notes);
        for (const auto& line : cli::replacedSettings(records_.config, records_.video, records_.audio)) {
            notes.push_back(line);
        }
        for (const auto& note : notes) cli::printNote("tessara: %s: %s", output.c_str(), note.c_str());
        // Done before the start, so that lines left from earlier work are not quoted as the cause
        // of this job's failure.
        cli::clearLibraryLines();
        handle_ = Transcoder_create();
        // Registered before the start, so that the first messages are not missed. The index comes
        // back with each message and identifies the job.
        Transcoder_setCommonMessageCallback(handle_, onMessage, index);
        const int started = Transcoder_start(handle_, &records_.config, &records_.video,
                                             &records_.audio);
        // Any result but 0 is a refusal. The handle is given back at once, and the reason goes to
        // the caller through why.
        if (started != 0) {
            Transcoder_destroy(handle_);
            handle_ = -1;
            why = output + ": " + refusal(started);
            return false;
        }
        return true;
    }

    // Does not record a result itself: finish reports a stop only when the library's state message
    // has said so.
    void stop() override { Transcoder_stop(handle_); }

    // The library's percent is of the whole input, also for a clip; shown is the share of
    // the clip, and the speed counts the clip's media only.
    cli::ProgressSample sample(const cli::JobState& state) override {
        cli::ProgressSample s;
        s.percent = std::clamp(static_cast<double>(state.percent), 0.0, 100.0);
        s.mediaSeconds = mediaSeconds_;
        if (request_.clip && mediaSeconds_ > 0 && !state.ended && state.percent < 100.0f) {
            const double start = request_.start / 1000.0;
            // A clip may reach past the end of the input: 0 to 300 s of a 200 s input is measured
            // as 200 s.
            const double end = std::min(request_.end / 1000.0, mediaSeconds_);
            // When the clip begins at or after the input's end, the division would be by zero or
            // less, so the library's own percent is left as it is.
            if (end > start) {
                // For a 200 s input and a clip from 50 s to 150 s, 40 percent means position 80 s,
                // which is 30 percent of the clip. Before the clip's start the value is negative,
                // and the clamp shows 0.
                const double position = s.percent * mediaSeconds_ / 100.0;
                s.percent = std::clamp((position - start) * 100.0 / (end - start), 0.0, 100.0);
                s.mediaSeconds = end - start;
            }
        }
        return s;
    }

    cli::Outcome finish(std::string& why) override {
        // The mutex is not held during this call, so a message arriving meanwhile can still be
        // recorded by onMessage, which needs the same mutex.
        Transcoder_destroy(handle_);
        handle_ = -1;
        int subState = 0, errorNo = -1, runs = 0;
        {
            // Copies the values under the lock and releases it before failureCause, which examines
            // files and may take longer.
            std::lock_guard lock(mutex);
            subState = endSubState_;
            errorNo = errorNo_;
            runs = seen.runs;
        }
        // The outcome comes from the last end message. Any end other than completed or stopped
        // counts as a failure.
        if (subState == TESSARA_SUBSTATE_COMPLETED) return cli::Outcome::Completed;
        if (subState == TESSARA_SUBSTATE_STOPPED) return cli::Outcome::Stopped;
        // The reason stays empty when the library sent no error message.
        why = errorNo >= 0 ? failureCause(errorNo, runs) : "";
        return cli::Outcome::Failed;
    }

    // Runs on library threads, possibly for several jobs at once, so it only stores values under
    // the job's own mutex and leaves printing to the runner.
    static void onMessage(int kind, int value1, int value2, float percent, const char*, int index) {
        // Messages outside a run, or with an index that fits no job, are dropped.
        if (runningJobs == nullptr || index < 0 || static_cast<size_t>(index) >= runningJobs->size()) {
            return;
        }
        // The cast relies on commandTranscode putting nothing but TranscodeJob objects into the
        // list.
        auto& job = static_cast<TranscodeJob&>(*(*runningJobs)[static_cast<size_t>(index)]);
        std::lock_guard lock(job.mutex);
        if (kind == TESSARA_MESSAGE_PROGRESS) {
            job.seen.percent = percent;
        } else if (kind == TESSARA_MESSAGE_ERROR) {
            job.errorNo_ = value1;
        } else if (kind == TESSARA_MESSAGE_STATE) {
            if (value1 == TESSARA_STATE_RUNNING) ++job.seen.runs;
            // Idle alone is not an end; the substate must be at or beyond completed. This relies
            // on the numeric order of the library's substate constants.
            if (value1 == TESSARA_STATE_IDLE && value2 >= TESSARA_SUBSTATE_COMPLETED) {
                job.seen.ended = true;
                job.endSubState_ = value2;
            }
        }
    }

private:
    // Why an input gave no media information: the system's reason, or FFmpeg's.
    static std::string unreadable(const std::string& path) {
        // The system's reason is tried first because it concerns this very path, while the
        // library's lines are only its recent output.
        if (auto problem = cli::readProblem(path); !problem.empty()) return problem;
        if (auto cause = cli::libraryCause(); !cause.empty()) return cause;
        return "cannot be read as media";
    }

    // The file and the reason of a failed job, from what can be checked here and from the
    // library's last diagnostic lines.
    std::string failureCause(int errorNo, int runs) const {
        if (errorNo == TESSARA_ERROR_START_TIME) return input + ": seeking to the clip start failed";
        // The job never reached the running state, so an input that cannot be opened or an output
        // that cannot be created is the first thing to look for.
        if (runs == 0) {
            if (auto problem = cli::readProblem(input); !problem.empty()) return input + ": " + problem;
            if (auto problem = cli::writeProblem(output); !problem.empty()) {
                return output + ": " + problem;
            }
        }
        std::string tag;
        // In a batch, only lines that can be this job's.
        const std::string cause = cli::libraryCause(&tag, inBatch ? index : -1, runs == 0);
        // Decides which file the message names. A line from the writing or encoding side points to
        // the output, and so does an untagged one once the job was running; anything else points
        // to the input.
        const bool outputSide = tag == "[file_output]" || tag == "[encoder]" ||
                                (tag.empty() && runs > 0);
        if (!cause.empty()) return (outputSide ? output : input) + ": " + cause;
        // A job that ran and left no line is checked for a full disk before the general wording is
        // used.
        if (runs > 0) {
            const std::string full = cli::spaceProblem(output);
            return output + ": " + (full.empty() ? "the output could not be written" : full);
        }
        return input + ": cannot be read as media, or has no stream to convert";
    }

    const Request& request_;
    const Batch& batch_;
    // A member, so that the addresses handed to Transcoder_start remain valid for as long as the
    // job exists.
    Records records_;
    double mediaSeconds_ = -1;  // the input's length when probed
    int handle_ = -1;
    // Written by the callbacks, under `mutex`:
    int endSubState_ = 0;
    // -1 means that no error message has arrived; finish asks for a cause only from 0 upwards.
    int errorNo_ = -1;
};

// The input cannot be probed (a pipe read once): the picture size must come from the options.
std::optional<int> checkOneShotInputs(const Request& r, const Batch& batch) {
    // Inputs that can be opened again are skipped, and so are jobs whose options already give
    // every value.
    for (size_t i = 0; i < batch.inputs.size(); ++i) {
        if (!cli::isOneShot(batch.inputs[i]) || !needsSourceValues(r)) continue;
        const bool video = !r.noVideo.value_or(false) &&
                           containerOf(cli::extensionOf(batch.outputs[i])).video != 0;
        // Both sides must be real numbers: 1280x-2 is not enough, because the missing side depends
        // on the source's shape. The presets give -2 for the width and so are refused here as
        // well.
        const bool sized = r.width && r.height && *r.width > 0 && *r.height > 0;
        if (video && !sized) {
            return usageError(batch.inputs[i] + " can be read only once, so its picture size " +
                              "cannot be looked up first: give --size WxH");
        }
        // The numbers in this note repeat the fallbacks in recordsFor and have to change with
        // them.
        cli::printNote("tessara: %s can be read only once; values not given take defaults "
                       "(25 fps, 2 channels, 44100 Hz)", batch.inputs[i].c_str());
    }
    return std::nullopt;
}

const std::string& helpText();

// Checks everything before doing anything: usage errors return before the output folder is made or
// a job is created.
int commandTranscode(const cli::Args& args) {
    Request request;
    Batch batch;
    {
        // This table serves the man page only; parseOptions builds its own with its own Given, so
        // this one can end with the block.
        Given g;
        if (cli::printManEntries(optionTable(request, batch, g), args)) return 0;
    }
    if (const auto status = parseOptions(args, request, batch)) return *status;
    if (const auto status = checkOneShotInputs(request, batch)) return *status;
    // Has to be settled before the jobs start, as each reads the style through its reference to
    // the batch. JSON is kept even when standard error is a terminal.
    if (batch.style != cli::ProgressStyle::Json) {
        batch.style = cli::errIsTerminal() ? cli::ProgressStyle::Terminal : cli::ProgressStyle::Lines;
    }
    if (!batch.outDir.empty()) {
        std::error_code error;
        // A folder that already exists is not an error; missing parent folders are made too.
        std::filesystem::create_directories(batch.outDir, error);
        if (error) {
            cli::printError("tessara: %s: %s", batch.outDir.c_str(), error.message().c_str());
            return kExitFailed;
        }
    }
    std::vector<std::unique_ptr<cli::Job>> jobs;
    for (size_t i = 0; i < batch.inputs.size(); ++i) {
        auto job = std::make_unique<TranscodeJob>(request, batch);
        // Must equal the job's position in the list, since onMessage uses it as the subscript.
        job->index = static_cast<int>(i);
        job->input = batch.inputs[i];
        job->output = batch.outputs[i];
        // A single job needs no label; in a batch the second of five shows "[2/5] " and its base
        // name.
        if (batch.inputs.size() > 1) {
            job->label = "[" + std::to_string(i + 1) + "/" + std::to_string(batch.inputs.size()) +
                         "] " + cli::baseName(job->input) + " ";
        }
        jobs.push_back(std::move(job));
    }
    // Set after the list is complete and before the first start, so every message finds its job.
    runningJobs = &jobs;
    cli::RunSettings settings;
    settings.verb = "transcode";
    settings.done = "converted";
    settings.parallel = batch.jobs;
    settings.style = batch.style;
    const int status = cli::runJobs(jobs, settings);
    // Cleared before the list is destroyed at the end of this function, so that onMessage drops
    // anything that comes later.
    runningJobs = nullptr;
    return status;
}

// The text is kept in a static string because the command's registration stores a pointer into it.
const std::string& helpText() {
    static const std::string text = [] {
        Request r;
        Batch b;
        Given g;
        return std::string(
                   "usage: tessara transcode IN OUT [options]\n"
                   "       tessara transcode IN... --out-dir DIR [--ext EXT] [--jobs N] [options]\n"
                   "Converts IN into OUT; the extension of OUT selects the container. Values left\n"
                   "open follow the input and the container's usual codecs. --name=VALUE is\n"
                   "taken too, and every argument after -- is a file.\n\n") +
               cli::helpOf(optionTable(r, b, g)) +
               "Exit status: 0 completed (or skipped with -n), 1 failed, 2 usage error,\n"
               "130/143/129 stopped by SIGINT/SIGTERM/SIGHUP (what was converted so far is kept\n"
               "as OUT's NAME.partial.EXT).\n";
    }();
    return text;
}

// The initialiser is there for its effect: it enters the command in the list while static objects
// are set up. The variable itself is not read, hence the attribute.
[[maybe_unused]] const bool registered = cli::registerCommand(
    {"transcode", commandTranscode, "transcode IN OUT [options]   convert a file (or a batch)",
     helpText().c_str()});

}  // namespace
