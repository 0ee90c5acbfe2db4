// tessara: the command-line host of libtessara2. Uses the public C interface only.
#include <tessara2.h>

#include <algorithm>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cli.h"

namespace {

const char* codecName(int code) {
    switch (code) {
        case TESSARA_CODEC_MPEG4: return "mpeg4";
        case TESSARA_CODEC_MPEG2VIDEO: return "mpeg2video";
        case TESSARA_CODEC_MPEG1VIDEO: return "mpeg1video";
        case TESSARA_CODEC_H264: return "h264";
        case TESSARA_CODEC_HEVC: return "hevc";
        case TESSARA_CODEC_WMV1: return "wmv1";
        case TESSARA_CODEC_FLV1: return "flv1";
        case TESSARA_CODEC_GIF: return "gif";
        case TESSARA_CODEC_VP8: return "vp8";
        case TESSARA_CODEC_VP9: return "vp9";
        case TESSARA_CODEC_MJPEG: return "mjpeg";
        case TESSARA_CODEC_H263: return "h263";
        case TESSARA_CODEC_WMV2: return "wmv2";
        case TESSARA_CODEC_MP3: return "mp3";
        case TESSARA_CODEC_AAC: return "aac";
        case TESSARA_CODEC_AC3: return "ac3";
        case TESSARA_CODEC_PCM_S16LE: return "pcm_s16le";
        case TESSARA_CODEC_VORBIS:
        case TESSARA_CODEC_VORBIS_ALT: return "vorbis";
        case TESSARA_CODEC_WMAV2: return "wmav2";
        case TESSARA_CODEC_FLAC: return "flac";
        default: return "other";
    }
}

std::string jsonString(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char buffer[8];
            std::snprintf(buffer, sizeof(buffer), "\\u%04x", u);
            out += buffer;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

void printTable(const char* path, const MediaInfoRecord& info) {
    std::printf("%s\n", path);
    std::printf("  kind         %s\n", info.mediaKind == TESSARA_MEDIA_AUDIO_FILE ? "audio file" : "media file");
    std::printf("  duration     %.3f s\n", info.duration / 1000.0);
    std::printf("  size         %lld bytes\n", static_cast<long long>(info.fileSize));
    if (info.hasVideo) {
        std::printf("  video        %s (%d), %dx%d, %g fps, %d bit/s\n", codecName(info.videoCodec),
                    info.videoCodec, info.width, info.height, static_cast<double>(info.frameRate),
                    info.videoBitRate);
    } else {
        std::printf("  video        none\n");
    }
    if (info.hasAudio) {
        std::printf("  audio        %s (%d), %d ch, %d Hz, %d bit/s\n", codecName(info.audioCodec),
                    info.audioCodec, info.channels, info.sampleRate, info.audioBitRate);
    } else {
        std::printf("  audio        none\n");
    }
}

std::string jsonRecord(const char* path, const MediaInfoRecord& info) {
    char buffer[1024];
    std::snprintf(buffer, sizeof(buffer),
                  "{\"path\": %s, \"hasVideo\": %d, \"hasAudio\": %d, \"mediaKind\": %d, "
                  "\"fileSize\": %lld, \"duration\": %d, \"videoCodec\": %d, \"videoCodecName\": \"%s\", "
                  "\"width\": %d, \"height\": %d, \"videoBitRate\": %d, \"frameRate\": %g, "
                  "\"audioCodec\": %d, \"audioCodecName\": \"%s\", \"channels\": %d, "
                  "\"sampleRate\": %d, \"audioBitRate\": %d}",
                  jsonString(path).c_str(), info.hasVideo, info.hasAudio, info.mediaKind,
                  static_cast<long long>(info.fileSize), info.duration, info.videoCodec,
                  info.hasVideo ? codecName(info.videoCodec) : "", info.width, info.height,
                  info.videoBitRate, static_cast<double>(info.frameRate), info.audioCodec,
                  info.hasAudio ? codecName(info.audioCodec) : "", info.channels, info.sampleRate,
                  info.audioBitRate);
    return buffer;
}

int commandInfo(const cli::Args& args) {
    bool json = false;
    std::vector<std::string> files;
    for (const auto& arg : args) {
        if (arg == "--json") {
            json = true;
        } else {
            files.push_back(arg);
        }
    }
    if (files.empty()) {
        std::fprintf(stderr, "usage: tessara info [--json] FILE [FILE...]\n");
        return 2;
    }
    int status = 0;
    std::vector<std::string> records;
    for (const auto& file : files) {
        MediaInfoRecord info{};
        if (MediaInfo_getInfo(file.c_str(), &info) != 0) {
            std::fprintf(stderr, "tessara: cannot read media file: %s\n", file.c_str());
            status = 1;
            continue;
        }
        if (json) {
            records.push_back(jsonRecord(file.c_str(), info));
        } else {
            printTable(file.c_str(), info);
        }
    }
    if (json) {
        std::string out = files.size() == 1 && records.size() == 1 ? records[0] : "[";
        if (files.size() != 1 || records.size() != 1) {
            for (size_t i = 0; i < records.size(); ++i) out += (i ? ", " : "") + records[i];
            out += "]";
        }
        std::printf("%s\n", out.c_str());
    }
    return status;
}

int commandSnapshot(const cli::Args& args) {
    std::vector<std::string> paths;
    long long timeMs = 0;
    int width = 0, height = 0;
    bool fast = false, sized = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool hasValue = i + 1 < args.size();
        if (arg == "--fast") {
            fast = true;
        } else if (arg == "--time" && hasValue) {
            char* end = nullptr;
            timeMs = std::strtoll(args[++i].c_str(), &end, 10);
            if (*end != '\0' || timeMs < 0 || timeMs > INT32_MAX) {
                std::fprintf(stderr, "tessara: --time takes milliseconds from 0 to %d\n", INT32_MAX);
                return 2;
            }
        } else if (arg == "--size" && hasValue) {
            if (!cli::parseSize(args[++i], &width, &height) || width < 1 || height < 1) {
                std::fprintf(stderr, "tessara: --size takes WIDTHxHEIGHT, e.g. 640x360\n");
                return 2;
            }
            sized = true;
        } else {
            paths.push_back(arg);
        }
    }
    if (paths.size() != 2 || !sized) {
        std::fprintf(stderr, "usage: tessara snapshot IN OUT --time MS --size WxH [--fast]\n");
        return 2;
    }
    SnapshotRequest request{};
    request.time = static_cast<int32_t>(timeMs);
    request.inputPath = paths[0].c_str();
    request.outputPath = paths[1].c_str();
    request.width = width;
    request.height = height;
    const int result = fast ? Snapshot_fast(&request) : Snapshot_accurate(&request);
    if (result == TESSARA_SNAPSHOT_OK) return 0;
    const char* why = "the request is invalid or the input cannot be read";
    switch (result) {
        case TESSARA_SNAPSHOT_NO_VIDEO: why = "the input has no video"; break;
        case TESSARA_SNAPSHOT_SEEK_FAILED: why = "seeking the input failed"; break;
        case TESSARA_SNAPSHOT_NOT_FOUND: why = "the input has no picture at that time"; break;
        case TESSARA_SNAPSHOT_WRITE_FAILED: why = "the picture could not be written"; break;
        default: break;
    }
    std::fprintf(stderr, "tessara: snapshot failed (%d): %s\n", result, why);
    return 1;
}

int commandVersion(const cli::Args&) {
    std::printf("tessara %s\n", TESSARA_VERSION);
    return 0;
}

std::vector<cli::Command>& commands() {
    static std::vector<cli::Command> table;
    return table;
}

const bool registered = cli::registerCommand(
                            {"info", commandInfo, "info [--json] FILE [FILE...]   what a media file holds"}) &&
                        cli::registerCommand({"snapshot", commandSnapshot,
                                              "snapshot IN OUT --time MS --size WxH [--fast]   one picture, MJPEG-coded"}) &&
                        cli::registerCommand({"version", commandVersion, "version   library version"});

int usage() {
    std::fprintf(stderr, "usage: tessara COMMAND [ARGS]\ncommands:\n");
    auto sorted = commands();
    std::sort(sorted.begin(), sorted.end(),
              [](const cli::Command& a, const cli::Command& b) { return std::strcmp(a.name, b.name) < 0; });
    for (const auto& command : sorted) std::fprintf(stderr, "  %s\n", command.usage);
    return 2;
}

}  // namespace

bool cli::registerCommand(const Command& command) {
    commands().push_back(command);
    return true;
}

bool cli::parseSize(const std::string& text, int* width, int* height) {
    char tail = 0;
    return std::sscanf(text.c_str(), "%dx%d%c", width, height, &tail) == 2;
}

int main(int argc, char** argv) {
    (void)registered;
    if (argc < 2) return usage();
    const cli::Args args(argv + 2, argv + argc);
    for (const auto& command : commands()) {
        if (std::strcmp(argv[1], command.name) == 0) return command.run(args);
    }
    return usage();
}
