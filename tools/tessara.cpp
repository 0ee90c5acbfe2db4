// tessara: the command-line host of libtessara2. Uses the public C interface only (and
// FFmpeg's version functions for --version).
#include <tessara2.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cli.h"

namespace {

// Runs the tessara commands: main() calls runCommand(), which finds the command named by the first
// argument and hands it the rest. The commands here enter the commands() table during static
// initialisation, before runCommand() searches it. takeCommonOptions() first removes the options
// shared by the commands, and startConsole() gets the resulting settings before the command runs.
// The command's return value becomes the exit status of the process. `info` and `snapshot` clear
// the library's lines before they call the library, so that a cause they report afterwards belongs
// to that call.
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
        // An unlisted code is no error: the callers print the number beside the name, which also
        // tells the two vorbis codes apart.
        default: return "other";
    }
}

void printTable(const std::string& path, const MediaInfoRecord& info) {
    FILE* out = cli::out();
    std::fprintf(out, "%s\n", path.c_str());
    std::fprintf(out, "  kind         %s\n",
                 info.mediaKind == TESSARA_MEDIA_AUDIO_FILE ? "audio file" : "media file");
    // The duration is held in milliseconds: 61500 prints as 61.500 s.
    std::fprintf(out, "  duration     %.3f s\n", info.duration / 1000.0);
    std::fprintf(out, "  size         %lld bytes\n", static_cast<long long>(info.fileSize));
    if (info.hasVideo) {
        // %.6g keeps six significant digits and drops trailing zeros, so 30000/1001 shows as 29.97
        // and 25 as 25. The JSON record keeps one digit more.
        std::fprintf(out, "  video        %s (%d), %dx%d, %.6g fps, %d bit/s\n",
                     codecName(info.videoCodec), info.videoCodec, info.width, info.height,
                     static_cast<double>(info.frameRate), info.videoBitRate);
    } else {
        std::fprintf(out, "  video        none\n");
    }
    if (info.hasAudio) {
        std::fprintf(out, "  audio        %s (%d), %d ch, %d Hz, %d bit/s\n",
                     codecName(info.audioCodec), info.audioCodec, info.channels, info.sampleRate,
                     info.audioBitRate);
    } else {
        std::fprintf(out, "  audio        none\n");
    }
}

// The frame rate as a number with the digits a float holds (29.97003 for 30000/1001).
std::string jsonRate(float rate) {
    // JSON has no form for infinity or NaN, so these become 0, as do zero and negative rates.
    if (!std::isfinite(rate) || rate <= 0.0f) return "0";
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "%.7g", static_cast<double>(rate));
    return buffer;
}

const char* jsonBool(int32_t value) { return value != 0 ? "true" : "false"; }

// The long long parameter takes the record's integers of different widths without a choice between
// overloads of to_string().
std::string jsonNumber(long long value) { return std::to_string(value); }

// Built as a string: a path of any length gives the whole record.
std::string jsonRecord(const std::string& path, const MediaInfoRecord& info) {
    // Each later member brings its own leading ", ", so a new one can go in anywhere before the
    // closing brace without upsetting the commas.
    std::string json = "{\"path\": " + cli::jsonString(path);
    // The std::string is needed because a literal and the char pointer from jsonBool() cannot be
    // added.
    json += ", \"hasVideo\": " + std::string(jsonBool(info.hasVideo));
    json += ", \"hasAudio\": " + std::string(jsonBool(info.hasAudio));
    json += ", \"audioFile\": " + std::string(jsonBool(info.mediaKind == TESSARA_MEDIA_AUDIO_FILE));
    json += ", \"mediaKind\": " + jsonNumber(info.mediaKind);
    json += ", \"fileSize\": " + jsonNumber(static_cast<long long>(info.fileSize));
    json += ", \"duration\": " + jsonNumber(info.duration);
    json += ", \"videoCodec\": " + jsonNumber(info.videoCodec);
    // Without video the name is null, but the key stays, so every record has the same keys. The
    // numbers around it are written as the library left them.
    json += ", \"videoCodecName\": " +
            (info.hasVideo ? cli::jsonString(codecName(info.videoCodec)) : std::string("null"));
    json += ", \"width\": " + jsonNumber(info.width);
    json += ", \"height\": " + jsonNumber(info.height);
    json += ", \"videoBitRate\": " + jsonNumber(info.videoBitRate);
    json += ", \"frameRate\": " + jsonRate(info.frameRate);
    json += ", \"audioCodec\": " + jsonNumber(info.audioCodec);
    json += ", \"audioCodecName\": " +
            (info.hasAudio ? cli::jsonString(codecName(info.audioCodec)) : std::string("null"));
    json += ", \"channels\": " + jsonNumber(info.channels);
    json += ", \"sampleRate\": " + jsonNumber(info.sampleRate);
    json += ", \"audioBitRate\": " + jsonNumber(info.audioBitRate);
    return json + "}";
}

// Why a file gave no media information: the system's reason, or the library's last word.
std::string unreadableReason(const std::string& path) {
    // An empty string means that a source has nothing to tell, and the next one is tried. The
    // fixed text at the end keeps the reason from being empty.
    if (auto problem = cli::readProblem(path); !problem.empty()) return problem;
    if (auto cause = cli::libraryCause(); !cause.empty()) return cause;
    return "not a media file that can be read";
}

// Printed as it stands and not derived from the parser, so a change to the options or exit
// statuses of commandInfo() has to be made here as well.
const char* const kInfoHelp =
    "usage: tessara info [--json] FILE [FILE...]\n"
    "Shows what each media file holds: kind, duration, size, codecs, picture size, frame rate,\n"
    "channels, sample rate and bit rates.\n"
    "\n"
    "  --json       JSON instead of the table: one object for one file, an array with one\n"
    "               entry per FILE in order for several (an {\"path\", \"error\"} entry for a\n"
    "               file that cannot be read); bytes of a path that are not UTF-8 appear\n"
    "               as U+FFFD, so that the output is always valid UTF-8\n"
    "  -v, --verbose   show the library's diagnostics    -q, --quiet  only errors\n"
    "  -h, --help   this text\n"
    "Exit status: 0 when every file was read, 1 when one could not be, 2 usage error.\n";

// Reads all arguments before it opens a file, so that an unknown option ends the command without
// partial output. A file that fails does not stop the ones after it; it only sets the status to 1,
// which no later success resets.
int commandInfo(const cli::Args& args) {
    bool json = false;
    std::vector<std::string> files;
    for (const auto& arg : args) {
        if (arg == "--json") {
            json = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            cli::printError("tessara: unknown option %s\nrun 'tessara info --help' for the options",
                            arg.c_str());
            return cli::kExitUsage;
        } else {
            // A lone "-" lands here too, as the option test asks for more than one character.
            files.push_back(arg);
        }
    }
    if (files.empty()) {
        cli::printError("usage: tessara info [--json] FILE [FILE...]");
        return cli::kExitUsage;
    }
    int status = 0;
    std::vector<std::string> entries;
    for (const auto& file : files) {
        // A fresh, zeroed record for each file, so that no field carries over from the file
        // before.
        MediaInfoRecord info{};
        // Without this, a message left by an earlier file could be given as the reason for this
        // one.
        cli::clearLibraryLines();
        if (MediaInfo_getInfo(file.c_str(), &info) != 0) {
            const std::string reason = unreadableReason(file);
            cli::printError("tessara: cannot read media file: %s: %s", file.c_str(), reason.c_str());
            // A failure takes its place in the list, so that entry i always belongs to file i.
            // Without --json the list is filled but not printed.
            entries.push_back("{\"path\": " + cli::jsonString(file) +
                              ", \"error\": " + cli::jsonString(reason) + "}");
            status = 1;
            continue;
        }
        if (json) {
            entries.push_back(jsonRecord(file, info));
        } else {
            printTable(file, info);
        }
    }
    // The shape follows the number of files asked for, not the number read: two files of which one
    // fails still give an array of two entries.
    if (json && files.size() == 1) {
        // One file: its object, or nothing at all when it could not be read.
        if (status == 0) std::fprintf(cli::out(), "%s\n", entries[0].c_str());
    } else if (json) {
        std::string text = "[";
        for (size_t i = 0; i < entries.size(); ++i) text += (i ? ",\n " : "") + entries[i];
        std::fprintf(cli::out(), "%s]\n", text.c_str());
    }
    return status;
}

const char* const kSnapshotHelp =
    "usage: tessara snapshot IN OUT.jpg --time TIME --size WxH [--fast]\n"
    "Writes the picture shown at TIME as a JPEG file (OUT must end in .jpg or .jpeg).\n"
    "\n"
    "  --time TIME     from the start (default 0): seconds (5, 1.5), MM:SS,\n"
    "                  HH:MM:SS[.mmm] or 500ms\n"
    "  --size WxH      picture size; -2 or -1 for one side keeps the input's aspect ratio\n"
    "  --width W, --height H   one side; the other keeps the aspect ratio\n"
    "  --fast          the first picture after the key frame before TIME (quicker)\n"
    "  -y, -n          overwrite an existing OUT / never overwrite it\n"
    "  -v, --verbose   show the library's diagnostics    -q, --quiet  only errors\n"
    "  -h, --help      this text\n"
    "Exit status: 0 written, 1 failed, 2 usage error.\n";

int snapshotUsage(const std::string& message) {
    cli::printError("tessara: %s\nrun 'tessara snapshot --help' for the options", message.c_str());
    return cli::kExitUsage;
}

// Turns a result code into a message that begins with the file at fault. The request's path
// pointers must still be valid here, after the library call.
std::string snapshotCause(int result, const SnapshotRequest& request) {
    const std::string input = request.inputPath, output = request.outputPath;
    switch (result) {
        case TESSARA_SNAPSHOT_NO_VIDEO: return input + ": the input has no video";
        case TESSARA_SNAPSHOT_SEEK_FAILED: return input + ": seeking the input failed";
        case TESSARA_SNAPSHOT_NOT_FOUND: return input + ": the input has no picture at that time";
        case TESSARA_SNAPSHOT_WRITE_FAILED: {
            // The system's reason for the output comes first, then the library's last message,
            // then a fixed text, so that the path is always followed by some cause.
            if (auto problem = cli::writeProblem(output); !problem.empty()) {
                return output + ": " + problem;
            }
            const std::string cause = cli::libraryCause();
            return output + ": " + (cause.empty() ? "the picture could not be written" : cause);
        }
        default: break;
    }
    // The remaining results do not say which file was at fault, so the input is checked first and
    // then the output. When neither shows a problem, the input is named with the library's
    // message.
    if (auto problem = cli::readProblem(input); !problem.empty()) return input + ": " + problem;
    if (auto problem = cli::writeProblem(output); !problem.empty()) return output + ": " + problem;
    const std::string cause = cli::libraryCause();
    return input + ": " + (cause.empty() ? "cannot be read as media" : cause);
}

// Parses the arguments, checks them together, asks for the output and only then calls the library,
// so a usage error neither raises a question about the output nor touches it. The time defaults to
// 0, but a size has to be given.
int commandSnapshot(const cli::Args& args) {
    std::vector<std::string> paths;
    int64_t timeMs = 0;
    int width = 0, height = 0;
    bool fast = false, sized = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Tested in one branch for the four options that take a value, so that `args[++i]` in the
        // later branches stays inside the list.
        const bool hasValue = i + 1 < args.size();
        if (arg == "--fast") {
            fast = true;
        } else if ((arg == "--time" || arg == "--size" || arg == "--width" || arg == "--height") &&
                   !hasValue) {
            return snapshotUsage("missing value for " + arg);
        } else if (arg == "--time") {
            // The index moves on to the value here, so `args[i]` in the message below is the
            // value, while `arg` still refers to the option.
            const auto time = cli::parseTime(args[++i]);
            if (!time) {
                // The limit is the largest int32_t: 596 h, 31 min and 23.647 s make 2147483647 ms.
                // The cast into `request.time` relies on parseTime() refusing more.
                return snapshotUsage("bad value for --time '" + args[i] +
                                     "': " + cli::kTimeForms + ", at most 596:31:23.647");
            }
            timeMs = *time;
        } else if (arg == "--size") {
            if (!cli::parseSize(args[++i], &width, &height)) {
                return snapshotUsage("bad value for --size '" + args[i] +
                                     "': WIDTHxHEIGHT, e.g. 640x360 or 640x-2");
            }
            sized = true;
        } else if (arg == "--width" || arg == "--height") {
            const auto side = cli::parseInteger(args[++i]);
            // The upper bound keeps the cast to int from changing the value. Unlike --size, these
            // two options take no negative side.
            if (!side || *side < 1 || *side > INT32_MAX) {
                return snapshotUsage("bad value for " + arg + " '" + args[i] + "': pixels, 1 or more");
            }
            (arg == "--width" ? width : height) = static_cast<int>(*side);
            // The first size option leaves the other side to the aspect ratio: --width 640 alone
            // gives 640x-2. With --height 360 after it, `sized` is already true, so the 640 stays
            // and the result is 640x360.
            if (!sized) (arg == "--width" ? height : width) = -2;
            sized = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return snapshotUsage("unknown option " + arg);
        } else {
            paths.push_back(arg);
        }
    }
    // `sized` is what tells a given size from the zeros that the two sides start with.
    if (paths.size() != 2 || !sized) {
        return snapshotUsage("snapshot takes IN, OUT.jpg and --size WxH");
    }
    const std::string extension = cli::extensionOf(paths[1]);
    if (extension != "jpg" && extension != "jpeg") {
        return snapshotUsage(paths[1] + ": the picture is always JPEG; name it .jpg or .jpeg");
    }
    // One side left to the picture (-1 or -2): the library takes the other from the shape the
    // picture is shown in, sample aspect and rotation included.
    if (width < 0 && height < 0) {
        return snapshotUsage("--size needs at least one side in pixels");
    }
    // Placed after the usage checks because this call can put a question to the user and records
    // what stands at the path.
    if (!cli::mayWrite(paths[1])) return cli::kExitFailed;
    SnapshotRequest request{};
    request.time = static_cast<int32_t>(timeMs);
    // The request only borrows the characters of `paths`, so that vector must stay unchanged until
    // snapshotCause() has read them too.
    request.inputPath = paths[0].c_str();
    request.outputPath = paths[1].c_str();
    request.width = width;
    request.height = height;
    cli::clearLibraryLines();
    // Both functions take the same request and share the result codes, so the error handling below
    // serves either.
    const int result = fast ? Snapshot_fast(&request) : Snapshot_accurate(&request);
    if (result == TESSARA_SNAPSHOT_OK) return 0;
    cli::printError("tessara: snapshot failed: %s", snapshotCause(result, request).c_str());
    return cli::kExitFailed;
}

std::string versionText(unsigned version) {
    // FFmpeg packs a version into one integer, with the minor and micro parts in the two low
    // bytes: 0x010203 gives "1.2.3".
    return std::to_string(AV_VERSION_MAJOR(version)) + "." + std::to_string(AV_VERSION_MINOR(version)) +
           "." + std::to_string(AV_VERSION_MICRO(version));
}

// The arguments are ignored, which lets runCommand() call this with an empty list for --version.
int commandVersion(const cli::Args&) {
    FILE* out = cli::out();
    std::fprintf(out, "tessara %s\n", TESSARA_VERSION);
    std::fprintf(out, "libtessara2 %s\n", Quenta_version());
    // These functions answer for the FFmpeg libraries loaded at run time, which can differ from
    // the headers used in the build.
    std::fprintf(out, "FFmpeg %s (libavformat %s, libavcodec %s, libavutil %s)\n",
                 av_version_info(), versionText(avformat_version()).c_str(),
                 versionText(avcodec_version()).c_str(), versionText(avutil_version()).c_str());
    return 0;
}

const char* const kVersionHelp =
    "usage: tessara version   (or tessara --version)\n"
    "Prints the versions of tessara, the library and FFmpeg.\n";

std::vector<cli::Command>& commands() {
    // A local static is built at the first call, so a registration from another source file works
    // even when that file is initialised before this one.
    static std::vector<cli::Command> table;
    return table;
}

// Initialising this constant fills the table as a side effect. registerCommand() returns true each
// time, so && goes on to the next call; a false would leave out the commands after it.
const bool registered =
    cli::registerCommand({"info", commandInfo, "info [--json] FILE [FILE...]   what a media file holds",
                          kInfoHelp}) &&
    cli::registerCommand({"snapshot", commandSnapshot,
                          "snapshot IN OUT.jpg --time TIME --size WxH [--fast]   one JPEG picture",
                          kSnapshotHelp}) &&
    cli::registerCommand({"version", commandVersion, "version   tessara, library and FFmpeg versions",
                          kVersionHelp});

void printUsage(FILE* stream) {
    std::fprintf(stream, "usage: tessara COMMAND [ARGS]   (tessara COMMAND --help for its options)\n"
                         "commands:\n");
    // Sorts a copy: registration order across source files is not fixed, and the table itself
    // stays as it is for pointers from findCommand().
    auto sorted = commands();
    std::sort(sorted.begin(), sorted.end(),
              [](const cli::Command& a, const cli::Command& b) { return std::strcmp(a.name, b.name) < 0; });
    for (const auto& command : sorted) std::fprintf(stream, "  %s\n", command.summary);
    std::fprintf(stream,
                 "options of every command:\n"
                 "  -y, -n           overwrite outputs / never overwrite them (default: ask on a\n"
                 "                   terminal, refuse otherwise)\n"
                 "  -v, --verbose    show the library's and FFmpeg's diagnostics\n"
                 "  -q, --quiet      only errors\n"
                 "  -h, --help       help;  --version  versions\n"
                 "See tessara(1).\n");
}

const cli::Command* findCommand(const std::string& name) {
    // The pointer leads into the vector, so it holds only while no further command is registered.
    // Null means that no name matched exactly.
    for (const auto& command : commands()) {
        if (name == command.name) return &command;
    }
    return nullptr;
}

// Takes the options of every command out of the arguments; "--" ends them.
// `conflict` tells that both -y and -n were given.
cli::Settings takeCommonOptions(cli::Args& args, bool& help, bool& conflict) {
    cli::Settings settings;
    cli::Args rest;
    bool ended = false;
    for (const auto& arg : args) {
        if (ended) {
            rest.push_back(arg);
        } else if (arg == "--") {
            ended = true;
            // Counts the arguments kept so far, which is the index of the first operand once the
            // common options are gone: "-q a -- -b" leaves {a, -b} with operandsFrom 1. A second
            // "--" is kept as an operand.
            settings.operandsFrom = rest.size();
        } else if (arg == "-v" || arg == "--verbose") {
            // The last of -v and -q decides; giving both is no conflict.
            settings.verbosity = cli::Verbosity::Verbose;
        } else if (arg == "-q" || arg == "--quiet") {
            settings.verbosity = cli::Verbosity::Quiet;
        } else if (arg == "-y" || arg == "--yes") {
            // Compares with the choice made so far, so a repeated -y is fine. |= keeps a conflict
            // once seen: in "-y -n -y" the last step would otherwise hide it.
            conflict |= settings.overwrite == cli::Settings::Overwrite::Never;
            settings.overwrite = cli::Settings::Overwrite::Always;
        } else if (arg == "-n" || arg == "--no-overwrite") {
            conflict |= settings.overwrite == cli::Settings::Overwrite::Always;
            settings.overwrite = cli::Settings::Overwrite::Never;
        } else if (arg == "-h" || arg == "--help") {
            help = true;
        } else {
            // Options unknown here stay in place, for the command's own parser to accept or
            // refuse.
            rest.push_back(arg);
        }
    }
    args = std::move(rest);
    return settings;
}

int runCommand(int argc, char** argv) {
    if (argc < 2) {
        // A missing command is a usage error, so the text goes to the error stream; the same text
        // asked for with --help goes to the output with status 0.
        printUsage(cli::err());
        return cli::kExitUsage;
    }
    const std::string name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        // Help for an unknown name falls back to the general usage, still with status 0.
        const cli::Command* command = argc > 2 ? findCommand(argv[2]) : nullptr;
        if (command != nullptr) {
            std::fputs(command->help, cli::out());
        } else {
            printUsage(cli::out());
        }
        return 0;
    }
    if (name == "--version" || name == "-V") {
        // This route skips takeCommonOptions(), so the console starts with default settings and
        // any further arguments are ignored.
        cli::startConsole({});
        return commandVersion({});
    }
    const cli::Command* command = findCommand(name);
    if (command == nullptr) {
        cli::printError("tessara: unknown command '%s'; run 'tessara --help' for the commands",
                        name.c_str());
        return cli::kExitUsage;
    }
    // Skips the program's name and the command's name.
    cli::Args args(argv + 2, argv + argc);
    bool help = false;
    bool conflict = false;
    const cli::Settings settings = takeCommonOptions(args, help, conflict);
    // Tested before the conflict, so that help is shown even when -y and -n were both given.
    if (help) {
        std::fputs(command->help, cli::out());
        return 0;
    }
    if (conflict) {
        cli::printError("tessara: -y (overwrite) and -n (never overwrite) do not go together\n"
                        "run 'tessara %s --help' for the options", name.c_str());
        return cli::kExitUsage;
    }
    // Has to come before the command runs, since code such as parseArguments() reads these
    // settings through cli::settings().
    cli::startConsole(settings);
    // A file-size limit must end a write as a failure the command can report, not the process.
    std::signal(SIGXFSZ, SIG_IGN);
    return command->run(args);
}

}  // namespace

bool cli::registerCommand(const Command& command) {
    // Names are not compared: a second command of the same name would be listed in the usage, but
    // findCommand() returns the first.
    commands().push_back(command);
    return true;
}

int main(int argc, char** argv) {
    (void)registered;
    // The status is held back so that stopConsole() runs after every return from runCommand(),
    // including those that come before startConsole().
    const int status = runCommand(argc, argv);
    cli::stopConsole();
    return status;
}
