// tessara transcode IN OUT [options]: one transcoding job through the public C interface.
//
// What the options leave open comes from the input (MediaInfo_getInfo) and from the usual
// codecs of the output's container. The job's reports arrive on a library thread; this file
// only records them there, and the main thread draws the progress and reacts to Ctrl-C, which
// stops the job through Transcoder_stop and waits for its final report so that the partial
// output is a complete file.
#include <tessara2.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;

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

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::optional<long long> parseInteger(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (*end != '\0' || errno != 0) return std::nullopt;
    return value;
}

std::optional<int> parseInt(const std::string& text) {
    const auto value = parseInteger(text);
    if (!value || *value < INT32_MIN || *value > INT32_MAX) return std::nullopt;
    return static_cast<int>(*value);
}

// A name of the table, or a raw number that the library checks itself.
template <size_t N>
std::optional<int> parseNamed(const Name (&names)[N], const std::string& text) {
    const std::string wanted = lower(text);
    for (const Name& n : names) {
        if (wanted == n.name) return n.code;
    }
    return parseInt(text);
}

// Bit rates as "800000", "800k" or "2.5M".
std::optional<int> parseBitRate(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    const std::string unit = lower(end);
    if (unit == "k") {
        value *= 1e3;
    } else if (unit == "m") {
        value *= 1e6;
    } else if (!unit.empty()) {
        return std::nullopt;
    }
    if (!std::isfinite(value) || value < 0 || value > INT32_MAX) return std::nullopt;
    return static_cast<int>(std::lround(value));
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

std::string extensionOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    const auto dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    return lower(path.substr(dot + 1));
}

const ContainerDefaults& containerOf(const std::string& extension) {
    for (const auto& c : kContainers) {
        if (extension == c.extension) return c;
    }
    return kOtherContainer;
}

// ---- Options --------------------------------------------------------------------------------

// What the command line asked for; empty fields take the defaults.
struct Request {
    std::string input, output;
    std::optional<int> videoCodec, audioCodec, width, height, bitRate, channels, sampleRate,
        audioBitRate, mode, rateControl, profile;
    std::optional<float> frameRate;
    bool noVideo = false, noAudio = false, caption = false, clip = false, verbose = false;
    int start = 0, end = 0;
};

const char* kUsage =
    "usage: tessara transcode IN OUT [options]\n"
    "  --video CODEC        h264 hevc mpeg4 mjpeg wmv1 wmv2 mpeg1video mpeg2video vp8 h263 flv1,\n"
    "                       or a format code\n"
    "  --audio CODEC        aac mp3 ac3 pcm_s16le wmav2 vorbis flac, or a format code\n"
    "  --size WxH  --fps RATE  --vbitrate BITS (800k, 2M)\n"
    "  --channels N  --rate HZ  --abitrate BITS\n"
    "  --no-video  --no-audio  --clip START END (ms)  --caption\n"
    "  --mode transcode|copy|hw  --rate-control none|window|constant\n"
    "  --profile baseline|main|high  --verbose (show the library's diagnostics)\n"
    "Unset values follow the input and the output container's usual codecs.\n";

int usageError(const char* why, const std::string& what = {}) {
    std::fprintf(stderr, "tessara: %s%s\n%s", why, what.c_str(), kUsage);
    return kExitUsage;
}

bool takesValue(const std::string& option) {
    static const char* const kOptions[] = {"--video", "--audio", "--size", "--fps",
                                           "--vbitrate", "--channels", "--rate", "--abitrate",
                                           "--mode", "--rate-control", "--profile"};
    return std::any_of(std::begin(kOptions), std::end(kOptions),
                       [&](const char* o) { return option == o; });
}

// Fills `r` from the arguments; a usage error's exit status otherwise.
std::optional<int> parseOptions(const cli::Args& args, Request& r) {
    std::vector<std::string> paths;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const auto value = [&](size_t count = 1) -> bool { return i + count < args.size(); };
        const auto bad = [&]() { return usageError("bad value for ", arg); };
        const auto set = [&](std::optional<int>& field, std::optional<int> parsed) -> bool {
            if (!parsed) return false;
            field = parsed;
            return true;
        };
        if (arg == "--help" || arg == "-h") {
            std::fprintf(stdout, "%s", kUsage);
            return 0;
        } else if (arg == "--no-video") {
            r.noVideo = true;
        } else if (arg == "--no-audio") {
            r.noAudio = true;
        } else if (arg == "--caption") {
            r.caption = true;
        } else if (arg == "--verbose" || arg == "-v") {
            r.verbose = true;
        } else if (takesValue(arg) && !value()) {
            return usageError("missing value for ", arg);
        } else if (arg == "--video") {
            if (!set(r.videoCodec, parseNamed(kVideoNames, args[++i]))) return bad();
        } else if (arg == "--audio") {
            if (!set(r.audioCodec, parseNamed(kAudioNames, args[++i]))) return bad();
        } else if (arg == "--size") {
            int w = 0, h = 0;
            if (!cli::parseSize(args[++i], &w, &h)) return bad();
            r.width = w;
            r.height = h;
        } else if (arg == "--fps") {
            char* end = nullptr;
            const float fps = std::strtof(args[++i].c_str(), &end);
            if (*end != '\0' || end == args[i].c_str()) return bad();
            r.frameRate = fps;
        } else if (arg == "--vbitrate") {
            if (!set(r.bitRate, parseBitRate(args[++i]))) return bad();
        } else if (arg == "--channels") {
            if (!set(r.channels, parseInt(args[++i]))) return bad();
        } else if (arg == "--rate") {
            if (!set(r.sampleRate, parseInt(args[++i]))) return bad();
        } else if (arg == "--abitrate") {
            if (!set(r.audioBitRate, parseBitRate(args[++i]))) return bad();
        } else if (arg == "--mode") {
            if (!set(r.mode, parseNamed(kModes, args[++i]))) return bad();
        } else if (arg == "--rate-control") {
            if (!set(r.rateControl, parseNamed(kRateControls, args[++i]))) return bad();
        } else if (arg == "--profile") {
            if (!set(r.profile, parseNamed(kProfiles, args[++i]))) return bad();
        } else if (arg == "--clip") {
            if (!value(2)) return usageError("--clip takes START and END in milliseconds");
            const auto start = parseInt(args[i + 1]);
            const auto end = parseInt(args[i + 2]);
            if (!start || !end) return usageError("--clip takes START and END in milliseconds");
            r.clip = true;
            r.start = *start;
            r.end = *end;
            i += 2;
        } else if (arg.rfind("--", 0) == 0) {
            return usageError("unknown option ", arg);
        } else {
            paths.push_back(arg);
        }
    }
    if (paths.size() != 2) return usageError("transcode takes an input and an output file");
    r.input = paths[0];
    r.output = paths[1];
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
    const bool video = r.noVideo || (r.width && r.height && r.frameRate && r.bitRate);
    const bool audio = r.noAudio || (r.channels && r.sampleRate && r.audioBitRate);
    return !(video && audio);
}

Records recordsFor(const Request& r, const MediaInfoRecord& info, bool known) {
    const std::string extension = extensionOf(r.output);
    const ContainerDefaults& container = containerOf(extension);
    Records rec;
    TranscodeConfig& c = rec.config;
    c.inputPath = r.input.c_str();
    c.outputPath = r.output.c_str();
    const bool wantsVideo = container.video != 0 || r.videoCodec.has_value();
    c.video = !r.noVideo && wantsVideo && (!known || info.hasVideo);
    c.audio = !r.noAudio && (!known || info.hasAudio);
    c.clip = r.clip;
    c.start = r.start;
    c.end = r.end;
    c.caption = r.caption;
    c.mode = r.mode.value_or(TESSARA_MODE_TRANSCODE);
    c.rateControl = r.rateControl.value_or(TESSARA_RATE_NONE);
    c.profile = r.profile.value_or(2);

    VideoConfig& v = rec.video;
    v.codec = r.videoCodec.value_or(container.video ? container.video : TESSARA_FORMAT_H264);
    int width = info.width > 0 ? info.width : 640;
    int height = info.height > 0 ? info.height : 360;
    if (extension == "mxf") mxfSize(info, width, height);
    v.width = r.width.value_or(width);
    v.height = r.height.value_or(height);
    v.frameRate = r.frameRate.value_or(info.frameRate > 0.0f ? info.frameRate : 25.0f);
    v.bitRate = r.bitRate.value_or(scaledBitRate(info, v.width, v.height, v.frameRate));

    AudioConfig& a = rec.audio;
    a.codec = r.audioCodec.value_or(container.audio);
    int channels = info.channels > 0 ? info.channels : 2;
    if (a.codec == TESSARA_FORMAT_MP3) channels = std::min(channels, 2);  // MP3 has no more
    a.channels = r.channels.value_or(channels);
    const int rate = extension == "mxf" ? 48000 : (info.sampleRate > 0 ? info.sampleRate : 44100);
    a.sampleRate = r.sampleRate.value_or(rate);
    a.bitRate = r.audioBitRate.value_or(info.audioBitRate > 0 ? info.audioBitRate : 128000);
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

const char* errorMeaning(int errorNo) {
    switch (errorNo) {
        case TESSARA_ERROR_FILE_OPEN: return "the input cannot be read or the output cannot be written";
        case TESSARA_ERROR_START_TIME: return "seeking to the clip start failed";
        default: return "the job failed";
    }
}

// ---- The job as the callbacks report it -----------------------------------------------------

struct JobView {
    std::mutex mutex;
    std::condition_variable changed;
    float percent = 0.0f;
    int runningReports = 0;  // (1, 0) reports so far
    bool ended = false;
    int endSubState = 0;
    int errorNo = -1;
    std::string errorText;
};

JobView job;
volatile std::sig_atomic_t interrupted = 0;

void onSigint(int) { interrupted = 1; }

void onMessage(int kind, int value1, int value2, float percent, const char* text, int) {
    {
        std::lock_guard lock(job.mutex);
        if (kind == TESSARA_MESSAGE_PROGRESS) {
            job.percent = percent;
        } else if (kind == TESSARA_MESSAGE_ERROR) {
            job.errorNo = value1;
            job.errorText = text ? text : "";
        } else if (kind == TESSARA_MESSAGE_STATE) {
            if (value1 == TESSARA_STATE_RUNNING) ++job.runningReports;
            if (value1 == TESSARA_STATE_IDLE && value2 >= TESSARA_SUBSTATE_COMPLETED) {
                job.ended = true;
                job.endSubState = value2;
            }
        }
    }
    job.changed.notify_all();
}

// Progress on the user's terminal (a bar) or in a log (a line every 10 percent).
class ProgressView {
public:
    ProgressView(FILE* out, bool terminal) : out_(out), terminal_(terminal) {}

    void show(float percent) {
        if (terminal_) {
            const auto now = std::chrono::steady_clock::now();
            if (now - lastDraw_ < std::chrono::milliseconds(100) && percent < 100.0f) return;
            lastDraw_ = now;
            constexpr int kWidth = 30;
            const int filled = std::clamp(static_cast<int>(percent * kWidth / 100.0f), 0, kWidth);
            std::fprintf(out_, "\r[%s%s] %5.1f%%", std::string(filled, '#').c_str(),
                         std::string(kWidth - filled, '-').c_str(), static_cast<double>(percent));
            drawn_ = true;
        } else {
            const int step = static_cast<int>(percent / 10.0f) * 10;
            if (step <= lastStep_) return;
            lastStep_ = step;
            std::fprintf(out_, "progress %d%%\n", step);
        }
        std::fflush(out_);
    }

    void end() {
        if (drawn_) std::fprintf(out_, "\n");
        std::fflush(out_);
    }

private:
    FILE* out_;
    bool terminal_;
    bool drawn_ = false;
    int lastStep_ = -1;
    std::chrono::steady_clock::time_point lastDraw_{};
};

// Waits for the job's final report. A Ctrl-C stops the job; a stop made before the job runs
// does nothing, so it is repeated once the job reports that it runs.
int waitForEnd(int handle, ProgressView& progress, FILE* ui) {
    int stoppedAt = -1;  // the running report count at the last stop
    std::unique_lock lock(job.mutex);
    while (!job.ended) {
        job.changed.wait_for(lock, std::chrono::milliseconds(50));
        if (interrupted && stoppedAt != job.runningReports) {
            if (stoppedAt < 0) {
                progress.end();
                std::fprintf(ui, "tessara: stopping...\n");
            }
            stoppedAt = job.runningReports;
            lock.unlock();
            Transcoder_stop(handle);
            lock.lock();
        }
        if (!interrupted && !job.ended) progress.show(job.percent);
    }
    if (job.endSubState == TESSARA_SUBSTATE_COMPLETED) progress.show(100.0f);
    progress.end();
    return job.endSubState;
}

// The library writes its diagnostic lines to standard error; unless asked for, they go to
// /dev/null and the command's own lines to a copy of the original stream.
FILE* userStream(bool verbose) {
    if (verbose) return stderr;
    const int copy = ::dup(2);
    const int null = ::open("/dev/null", O_WRONLY);
    if (copy < 0 || null < 0) return stderr;
    FILE* out = ::fdopen(copy, "w");
    if (out == nullptr) return stderr;
    std::fflush(stderr);
    ::dup2(null, 2);
    ::close(null);
    return out;
}

int commandTranscode(const cli::Args& args) {
    Request request;
    if (const auto status = parseOptions(args, request)) return *status;

    const bool terminal = ::isatty(2) != 0;
    FILE* ui = userStream(request.verbose);
    ProgressView progress(ui, terminal);

    MediaInfoRecord info{};
    const bool known = needsSourceValues(request) &&
                       MediaInfo_getInfo(request.input.c_str(), &info) == 0;
    Records records = recordsFor(request, info, known);

    struct sigaction action {};
    action.sa_handler = onSigint;
    action.sa_flags = SA_RESETHAND;  // a second Ctrl-C ends the process at once
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);

    const int handle = Transcoder_create();
    Transcoder_setCommonMessageCallback(handle, onMessage, handle);
    const int started = Transcoder_start(handle, &records.config, &records.video, &records.audio);
    if (started != 0) {
        Transcoder_destroy(handle);
        std::fprintf(ui, "tessara: transcode refused (%d): %s\n", started, refusal(started));
        return kExitFailed;
    }
    const int end = waitForEnd(handle, progress, ui);
    Transcoder_destroy(handle);

    if (end == TESSARA_SUBSTATE_COMPLETED) return 0;
    if (end == TESSARA_SUBSTATE_STOPPED && interrupted) {
        std::fprintf(ui, "tessara: interrupted; %s holds what was converted so far\n",
                     request.output.c_str());
        return kExitInterrupted;
    }
    std::lock_guard lock(job.mutex);
    if (job.errorNo >= 0) {
        std::fprintf(ui, "tessara: transcode failed: %s (%s)\n", job.errorText.c_str(),
                     errorMeaning(job.errorNo));
    } else {
        std::fprintf(ui, "tessara: transcode failed: the job was stopped\n");
    }
    return kExitFailed;
}

[[maybe_unused]] const bool registered = cli::registerCommand(
    {"transcode", commandTranscode,
     "transcode IN OUT [options]   convert a file (tessara transcode --help for the options)"});

}  // namespace
