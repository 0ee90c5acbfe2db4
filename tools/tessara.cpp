// tessara: the command-line host of libtessara2. Uses the public C interface only.
#include <tessara2.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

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

int commandInfo(const std::vector<std::string>& args) {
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

int commandVersion(const std::vector<std::string>&) {
    std::printf("tessara %s\n", TESSARA_VERSION);
    return 0;
}

struct Command {
    const char* name;
    int (*run)(const std::vector<std::string>&);
    const char* usage;
};

const Command kCommands[] = {
    {"info", commandInfo, "info [--json] FILE [FILE...]   what a media file holds"},
    {"version", commandVersion, "version                        library version"},
};

int usage() {
    std::fprintf(stderr, "usage: tessara COMMAND [ARGS]\ncommands:\n");
    for (const auto& command : kCommands) std::fprintf(stderr, "  %s\n", command.usage);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::vector<std::string> args(argv + 2, argv + argc);
    for (const auto& command : kCommands) {
        if (std::strcmp(argv[1], command.name) == 0) return command.run(args);
    }
    return usage();
}
