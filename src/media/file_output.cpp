#include "media/file_output.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
#include <libavutil/random_seed.h>
}

#include "exec/log.h"
#include "exec/trace_lines.h"
#include "media/muxed_dts.h"
#include "media/utils.h"

namespace tessara {
namespace {

constexpr std::string_view kTag = LogTag::fileOutput;
constexpr int kTemporaryNameAttempts = 16;

// Where the output goes and how it gets there.
struct Target {
    std::string destination;  // the path that finally holds the file
    std::string writePath;    // what the muxer writes: a temporary file or the destination
    bool direct = false;
    int replacedMode = -1;
    uid_t replacedOwner = static_cast<uid_t>(-1);
    gid_t replacedGroup = static_cast<gid_t>(-1);
    int error = 0;  // an AVERROR when the destination cannot take a file
};

std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A symbolic link stays a link: the file replaced is the one it points to, so the temporary
// file goes beside that one (a rename only replaces within one file system and folder).
std::string resolveLink(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
    if (char* resolved = ::realpath(path.c_str(), nullptr)) {
        std::string out(resolved);
        std::free(resolved);
        return out;
    }
    // A dangling link: the file is created where it points, as writing through it would.
    char target[PATH_MAX];
    const ssize_t length = ::readlink(path.c_str(), target, sizeof(target) - 1);
    if (length <= 0) return path;
    const std::string linked(target, static_cast<size_t>(length));
    return linked.front() == '/' ? linked : folderOf(path) + "/" + linked;
}

// The hidden name of a temporary file beside the destination: ".NAME.tessara-PID-XXXXXX.EXT"
// for "NAME.EXT", PID the writing process. The extension stays last, so that whatever reads
// the file by its name (an image muxer, a demuxer's probe) sees the destination's kind. A long
// NAME is shortened (never inside a UTF-8 character) so that the whole name stays within the
// folder's limit whatever the process number; the parts depend only on the destination, so a
// later run finds the temporary files of the same output again.
struct TemporaryName {
    std::string folder;
    std::string prefix;     // ".NAME.tessara-", NAME shortened where needed
    std::string extension;  // ".EXT", or empty
};

constexpr std::string_view kTemporaryMark = ".tessara-";
constexpr size_t kProcessDigits = 10;  // room kept for the process number
constexpr size_t kRandomLetters = 6;

// The first `length` bytes of `text`, less a UTF-8 character that they would cut.
std::string cutUtf8(const std::string& text, size_t length) {
    if (length >= text.size()) return text;
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
    return text.substr(0, length);
}

TemporaryName temporaryNameFor(const std::string& destination) {
    TemporaryName parts;
    parts.folder = folderOf(destination);
    const std::string name = nameOf(destination);
    const size_t dot = name.rfind('.');
    const bool hasExtension = dot != std::string::npos && dot > 0;
    std::string stem = hasExtension ? name.substr(0, dot) : name;
    parts.extension = hasExtension ? name.substr(dot) : std::string();
    const long limit = ::pathconf(parts.folder.c_str(), _PC_NAME_MAX);
    const size_t nameMax = limit > 0 ? static_cast<size_t>(limit) : NAME_MAX;
    const size_t fixed = 1 + kTemporaryMark.size() + kProcessDigits + 1 + kRandomLetters;
    if (fixed + parts.extension.size() >= nameMax) parts.extension.clear();
    const size_t room = nameMax > fixed + parts.extension.size()
                            ? nameMax - fixed - parts.extension.size()
                            : 0;
    parts.prefix = "." + cutUtf8(stem, room) + std::string(kTemporaryMark);
    return parts;
}

// The process number of a temporary file's name in `folder` made for the same destination
// as `parts`, or 0 when the name is not one.
pid_t temporaryOwner(const TemporaryName& parts, std::string_view name) {
    if (name.size() <= parts.prefix.size() + parts.extension.size() ||
        name.substr(0, parts.prefix.size()) != parts.prefix ||
        name.substr(name.size() - parts.extension.size()) != parts.extension) {
        return 0;
    }
    std::string_view id = name.substr(parts.prefix.size());
    id.remove_suffix(parts.extension.size());
    const size_t dash = id.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash > kProcessDigits ||
        id.size() != dash + 1 + kRandomLetters) {
        return 0;
    }
    long long pid = 0;
    for (size_t i = 0; i < dash; ++i) {
        if (id[i] < '0' || id[i] > '9') return 0;
        pid = pid * 10 + (id[i] - '0');
    }
    for (size_t i = dash + 1; i < id.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(id[i]);
        if (!std::isalnum(c)) return 0;
    }
    return pid > 0 && pid <= INT32_MAX ? static_cast<pid_t>(pid) : 0;
}

// Removes the temporary files of this destination that a process left when it ended without
// finishing them (killed outright, say). One is left alone while its
// process runs, while any process holds its lock (a writer of another system or process
// namespace sharing the folder), or when it is not a plain file; only the folder's entry is
// removed, so a symbolic link is never followed.
void removeLeftTemporaries(const TemporaryName& parts) {
    const int folder = ::open(parts.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return;
    const int listed = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    DIR* entries = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (entries == nullptr) {
        if (listed >= 0) ::close(listed);
        ::close(folder);
        return;
    }
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(entries)) {
        const std::string name = entry->d_name;
        const pid_t owner = temporaryOwner(parts, name);
        if (owner == 0 || owner == self) continue;
        if (::kill(owner, 0) == 0 || errno != ESRCH) continue;  // its process still runs
        const int fd = ::openat(folder, name.c_str(),
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat opened {}, named {};
        const bool plain = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode);
        if (plain && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_dev == opened.st_dev && named.st_ino == opened.st_ino &&
            ::unlinkat(folder, name.c_str(), 0) == 0) {
            log(kTag, "removed " + redactUrl(parts.folder + "/" + name) + ", left by process " +
                          std::to_string(owner) + " that no longer runs.");
        }
        ::close(fd);
    }
    ::closedir(entries);
    ::close(folder);
}

// Creates an empty temporary file for the destination, with the permissions that a new file
// gets (the process's umask applies), and locks it for as long as `lockFd` stays open. Empty
// when none could be made.
std::string createTemporary(const std::string& destination, int& error, int& lockFd) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    const TemporaryName parts = temporaryNameFor(destination);
    removeLeftTemporaries(parts);
    const std::string stem =
        parts.folder + "/" + parts.prefix + std::to_string(::getpid()) + "-";
    for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
        uint32_t seed = av_get_random_seed();
        std::string path = stem;
        for (size_t i = 0; i < kRandomLetters; ++i, seed /= 62) path += kLetters[seed % 62];
        path += parts.extension;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            // Where the file system has no locks, the process number alone marks it as live.
            (void)::flock(fd, LOCK_EX | LOCK_NB);
            lockFd = fd;
            return path;
        }
        if (errno != EEXIST) break;
    }
    error = AVERROR(errno);
    return {};
}

// Decides where to write, without creating anything.
Target targetFor(const std::string& path) {
    Target target;
    target.destination = resolveLink(path);
    target.writePath = target.destination;
    struct stat info {};
    if (::stat(target.destination.c_str(), &info) != 0) return target;
    if (S_ISDIR(info.st_mode)) {
        target.error = AVERROR(EISDIR);
    } else if (!S_ISREG(info.st_mode)) {
        target.direct = true;
    } else {
        target.replacedMode = static_cast<int>(info.st_mode & 07777);
        target.replacedOwner = info.st_uid;
        target.replacedGroup = info.st_gid;
    }
    return target;
}

// Points the muxer at the file it really writes; the name given to the allocation (the
// destination) is what chose the container.
bool setWritePath(AVFormatContext* context, const std::string& path) {
    char* url = av_strdup(path.c_str());
    if (url == nullptr) return false;
    av_freep(&context->url);
    context->url = url;
    return true;
}

const AVOutputFormat* guessFormat(const std::string& formatName) {
    const AVOutputFormat* format =
        formatName.empty() ? nullptr : av_guess_format(formatName.c_str(), nullptr, nullptr);
    traceOutputFormat(format);
    return format;
}

// Creates the streams one by one and lets the initialiser fill them; records each stream's
// time base as the initialiser left it, before the header may change it.
bool addStreams(AVFormatContext* context, unsigned count, const StreamPredicate& initialise,
                std::vector<AVRational>& timeBases) {
    if (count == 0) return false;
    for (unsigned i = 0; i < count; ++i) {
        AVStream* stream = avformat_new_stream(context, nullptr);
        if (stream == nullptr) return false;
        stream->index = static_cast<int>(i);
        if (!initialise || !initialise(stream)) return false;
        timeBases.push_back(stream->time_base);
    }
    return true;
}

StreamPredicate encoderStreams(const std::vector<AVCodecContext*>& encoders,
                               const StreamPredicate& extra) {
    // Only called while the delegated constructor runs, so the references stay valid.
    return [&encoders, &extra](AVStream* stream) {
        const AVCodecContext* encoder = encoders.at(static_cast<size_t>(stream->index));
        const int result = avcodec_parameters_from_context(stream->codecpar, encoder);
        if (result < 0) {
            logError(kTag, result);
            return false;
        }
        stream->time_base = encoder->time_base;
        // Pictures are encoded at a constant rate, one per tick of the time base. Muxers that
        // write a frame rate (MXF refuses to open without one) read it here.
        if (encoder->codec_type == AVMEDIA_TYPE_VIDEO && encoder->time_base.num > 0) {
            stream->avg_frame_rate = av_inv_q(encoder->time_base);
        }
        return extra ? extra(stream) : true;
    };
}


// A container that keeps H.264 and HEVC in start-code form, and has no check of its own that
// would convert length-prefixed packets (MPEG-TS and the raw muxers have one).
struct StartCodeConversion {
    const char* muxer;
    AVCodecID codec;
    const char* filter;
    uint32_t tag;  // 0: the muxer's own tag for the codec
};

constexpr StartCodeConversion kStartCodeConversions[] = {
    {"avi", AV_CODEC_ID_H264, "h264_mp4toannexb", 0},
    // FFmpeg's AVI muxer names no HEVC tag; "HEVC" is the one AVI readers know.
    {"avi", AV_CODEC_ID_HEVC, "hevc_mp4toannexb", MKTAG('H', 'E', 'V', 'C')},
};

// Length-prefixed packets come with an avcC or hvcC record as extradata, which opens with 1.
bool isLengthPrefixed(const AVCodecParameters* parameters) {
    return parameters->extradata != nullptr && parameters->extradata_size > 0 &&
           parameters->extradata[0] == 1;
}

const StartCodeConversion* conversionFor(const AVFormatContext* context,
                                         const AVCodecParameters* parameters) {
    for (const StartCodeConversion& conversion : kStartCodeConversions) {
        if (conversion.codec == parameters->codec_id &&
            std::string_view(context->oformat->name) == conversion.muxer) {
            return &conversion;
        }
    }
    return nullptr;
}

// The filter, opened on the stream's parameters and time base; the stream takes the
// parameters that come out (start-code extradata). Empty when it cannot be set up.
BitstreamFilterPtr openConversion(const StartCodeConversion& conversion, AVStream* stream,
                                    AVRational timeBase) {
    const AVBitStreamFilter* filter = av_bsf_get_by_name(conversion.filter);
    AVBSFContext* allocated = nullptr;
    if (filter == nullptr || av_bsf_alloc(filter, &allocated) < 0) return {};
    BitstreamFilterPtr context(allocated);
    int result = avcodec_parameters_copy(context->par_in, stream->codecpar);
    context->time_base_in = timeBase;
    if (result >= 0) result = av_bsf_init(context.get());
    if (result >= 0) result = avcodec_parameters_copy(stream->codecpar, context->par_out);
    if (result < 0) {
        logError(kTag, result);
        return {};
    }
    stream->codecpar->codec_tag = conversion.tag;
    return context;
}

// AVI counts time in frames: a copied stream's fine time base (MP4's 1/30000, say) would make
// it write an empty chunk for every unused tick, and readers meet frames of one tick. One
// frame per tick: AVI stores no pts, so a reader times the pictures that its decoder still
// holds at the end (the reordered ones) one chunk apart, and with half a frame per tick the
// last two land on the same frame (FFmpeg 7 reports them as out of order). The base rate is
// the lowest that gives every packet's time exactly, so packets of single fields get a tick
// each as well.
// A stream whose average rate is above its base rate has frames closer than that: it keeps
// its own time base.
void useFrameTimeBase(const AVFormatContext* context, AVStream* stream) {
    const AVRational rate = stream->r_frame_rate;
    const AVRational average = stream->avg_frame_rate;
    if (std::string_view(context->oformat->name) != "avi" ||
        stream->codecpar->codec_type != AVMEDIA_TYPE_VIDEO || rate.num <= 0 || rate.den <= 0 ||
        rate.num > INT_MAX / 2 || av_q2d(stream->time_base) >= 1.0 / 500 ||
        (average.num > 0 && average.den > 0 && av_q2d(average) > av_q2d(rate))) {
        return;
    }
    stream->time_base = AVRational{rate.den, rate.num};
}

// Initialises the muxer and writes the header. The initialisation puts FFmpeg's name in the
// encoder tag; one that the caller set stays.
int openMuxer(AVFormatContext* context) {
    const AVDictionaryEntry* tag = av_dict_get(context->metadata, "encoder", nullptr, 0);
    const std::string encoder = tag != nullptr ? tag->value : "";
    const int result = avformat_init_output(context, nullptr);
    if (result < 0) return result;
    if (!encoder.empty()) av_dict_set(&context->metadata, "encoder", encoder.c_str(), 0);
    return avformat_write_header(context, nullptr);
}

}  // namespace

bool FileOutput::attachConversions(AVFormatContext* context) {
    conversions_.clear();
    conversions_.resize(context->nb_streams);
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        AVStream* stream = context->streams[i];
        useFrameTimeBase(context, stream);
        const StartCodeConversion* conversion = conversionFor(context, stream->codecpar);
        if (conversion == nullptr) continue;
        // An encoder's packets have start codes already; they still need the tag.
        if (!isLengthPrefixed(stream->codecpar)) {
            if (stream->codecpar->codec_tag == 0) stream->codecpar->codec_tag = conversion->tag;
            continue;
        }
        conversions_[i] = openConversion(*conversion, stream, streamTimeBases_[i]);
        if (!conversions_[i]) return false;
    }
    return true;
}

FileOutput::FileOutput(const std::string& path, unsigned streamCount,
                       const StreamPredicate& initialise, const std::string& formatName,
                       const ContextHook& beforeHeader) {
    Target target = targetFor(path);
    if (target.error != 0) {
        fail(errorText(target.error) + ": " + redactUrl(path));
        return;
    }
    const AVOutputFormat* format = guessFormat(formatName);
    AVFormatContext* allocated = nullptr;
    const int allocResult =
        avformat_alloc_output_context2(&allocated, format, nullptr, target.destination.c_str());
    if (allocated == nullptr) {
        fail(errorText(allocResult) + ": no container for " + redactUrl(target.destination));
        return;
    }
    OutputContextPtr context = ownOutputContext(allocated);
    streamTimeBases_.reserve(streamCount);
    if (!addStreams(context.get(), streamCount, initialise, streamTimeBases_) ||
        !attachConversions(context.get())) {
        fail("setup failed");
        streamTimeBases_.clear();
        return;
    }
    if (beforeHeader) beforeHeader(context.get());
    if (!target.direct) {
        int error = 0;
        target.writePath = createTemporary(target.destination, error, lockFd_);
        if (target.writePath.empty()) {
            fail(errorText(error) + ": " + redactUrl(target.destination));
            streamTimeBases_.clear();
            return;
        }
    }
    destination_ = std::move(target.destination);
    writePath_ = std::move(target.writePath);
    direct_ = target.direct;
    replacedMode_ = target.replacedMode;
    replacedOwner_ = target.replacedOwner;
    replacedGroup_ = target.replacedGroup;
    int result = setWritePath(context.get(), writePath_) ? 0 : AVERROR(ENOMEM);
    if (result == 0) result = avio_open(&context->pb, context->url, AVIO_FLAG_WRITE);
    if (result >= 0) result = openMuxer(context.get());
    if (result < 0) {
        fail(errorText(result));
        avio_closep(&context->pb);
        removeWritten();
        streamTimeBases_.clear();
        return;
    }
    muxedDts_.open(context.get());
    outputContext_ = std::move(context);
    log(kTag, "open success: " + redactUrl(destination_));
}

FileOutput::FileOutput(const std::string& path, const std::vector<AVCodecContext*>& encoders,
                       const StreamPredicate& extra, const std::string& formatName,
                       const ContextHook& beforeHeader)
    : FileOutput(path, static_cast<unsigned>(encoders.size()), encoderStreams(encoders, extra),
                 formatName, beforeHeader) {}

FileOutput::FileOutput(FileOutput&& other) noexcept
    : outputContext_(std::move(other.outputContext_)),
      destination_(std::move(other.destination_)),
      writePath_(std::move(other.writePath_)),
      direct_(other.direct_),
      replacedMode_(other.replacedMode_),
      replacedOwner_(other.replacedOwner_),
      replacedGroup_(other.replacedGroup_),
      lockFd_(std::exchange(other.lockFd_, -1)),
      openFailure_(std::move(other.openFailure_)),
      streamTimeBases_(std::move(other.streamTimeBases_)),
      writeFailures_(std::exchange(other.writeFailures_, 0)),
      packetsWritten_(std::exchange(other.packetsWritten_, 0)),
      streamWritten_(std::move(other.streamWritten_)),
      conversions_(std::move(other.conversions_)),
      muxedDts_(std::move(other.muxedDts_)) {}

FileOutput& FileOutput::operator=(FileOutput&& other) noexcept {
    if (this != &other) {
        finish();
        outputContext_ = std::move(other.outputContext_);
        destination_ = std::move(other.destination_);
        writePath_ = std::move(other.writePath_);
        direct_ = other.direct_;
        replacedMode_ = other.replacedMode_;
        replacedOwner_ = other.replacedOwner_;
        replacedGroup_ = other.replacedGroup_;
        lockFd_ = std::exchange(other.lockFd_, -1);
        openFailure_ = std::move(other.openFailure_);
        streamTimeBases_ = std::move(other.streamTimeBases_);
        writeFailures_ = std::exchange(other.writeFailures_, 0);
        packetsWritten_ = std::exchange(other.packetsWritten_, 0);
        streamWritten_ = std::move(other.streamWritten_);
        conversions_ = std::move(other.conversions_);
        muxedDts_ = std::move(other.muxedDts_);
    }
    return *this;
}

FileOutput::~FileOutput() {
    finish();
    releaseLock();
}

bool FileOutput::write(PacketPtr packet) {
    if (!isOpen()) {
        log(kTag, "invalid instance.");
        return false;
    }
    if (!packet) {
        log(kTag, "invalid packet.");
        return false;
    }
    const int index = packet->stream_index;
    if (static_cast<unsigned>(index) >= outputContext_->nb_streams) {
        logInvalidIndex(kTag, index);
        return false;
    }
    const size_t stream = static_cast<size_t>(index);
    if (stream < conversions_.size() && conversions_[stream]) {
        return writeConverted(conversions_[stream].get(), std::move(packet));
    }
    return writeMuxed(packet.get());
}

bool FileOutput::writeConverted(AVBSFContext* conversion, PacketPtr packet) {
    const int index = packet->stream_index;
    // On success the filter holds the packet's data; the handle frees whatever is left.
    int result = av_bsf_send_packet(conversion, packet.get());
    if (result < 0) {
        logError(kTag, result);
        ++writeFailures_;
        return false;
    }
    bool written = true;
    for (;;) {
        result = av_bsf_receive_packet(conversion, packet.get());
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) break;
        if (result < 0) {
            logError(kTag, result);
            ++writeFailures_;
            return false;
        }
        packet->stream_index = index;
        written = writeMuxed(packet.get()) && written;
    }
    return written;
}

void FileOutput::flushConversions() {
    for (size_t i = 0; i < conversions_.size(); ++i) {
        if (!conversions_[i]) continue;
        PacketPtr packet = allocPacket();
        if (!packet || av_bsf_send_packet(conversions_[i].get(), nullptr) < 0) continue;
        while (av_bsf_receive_packet(conversions_[i].get(), packet.get()) >= 0) {
            packet->stream_index = static_cast<int>(i);
            writeMuxed(packet.get());
        }
    }
    conversions_.clear();
}

bool FileOutput::writeMuxed(AVPacket* packet) {
    const int index = packet->stream_index;
    const AVStream* stream = outputContext_->streams[index];
    av_packet_rescale_ts(packet, streamTimeBases_[static_cast<size_t>(index)], stream->time_base);
    repairDts(packet);
    // An encoder's last packet may carry only side data (FLAC's final stream info): it
    // holds nothing of the media, so it does not count as written.
    const bool holdsData = packet->size > 0;
    // The muxer takes the packet's reference over (or unreferences it) in every case.
    const int result = av_interleaved_write_frame(outputContext_.get(), packet);
    if (result < 0) {
        logError(kTag, result);
        ++writeFailures_;
        return false;
    }
    if (!holdsData) return true;
    ++packetsWritten_;
    if (streamWritten_.size() < streamTimeBases_.size()) streamWritten_.resize(streamTimeBases_.size());
    streamWritten_[static_cast<size_t>(index)] = true;
    return true;
}

std::string outputFormatFor(std::string_view extension) {
    if (extension == "trp") return "mpegts";
    if (extension == "m4b" || extension == "m4r") return "mov";
    return {};
}

bool written_file_is_readable(const std::string& path) {
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return false;
    const InputContextPtr context = ownInputContext(raw);
    if (avformat_find_stream_info(context.get(), nullptr) < 0 || context->nb_streams == 0) {
        return false;
    }
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        const AVCodecParameters* stream = context->streams[i]->codecpar;
        const bool described =
            stream->codec_type == AVMEDIA_TYPE_VIDEO   ? stream->format >= 0 && stream->width > 0
            : stream->codec_type == AVMEDIA_TYPE_AUDIO ? stream->format >= 0 && stream->sample_rate > 0
                                                       : true;
        if (!described) return false;
    }
    return true;
}

bool FileOutput::hasEmptyStream() const {
    if (streamWritten_.size() < streamTimeBases_.size()) return true;
    return std::find(streamWritten_.begin(), streamWritten_.end(), false) != streamWritten_.end();
}

void FileOutput::fail(std::string reason) {
    log(kTag, reason);
    openFailure_ = std::move(reason);
}

void FileOutput::closeContext(bool& finished) {
    // The trailer also flushes the I/O context and answers its error, e.g. a full disk.
    int result = av_write_trailer(outputContext_.get());
    if (result < 0) {
        logError(kTag, result);
        finished = false;
    }
    result = avio_closep(&outputContext_->pb);
    if (result < 0) {
        logError(kTag, result);
        finished = false;
    }
    outputContext_.reset();
}

// Only the temporary file is ever removed; a device written directly stays.
void FileOutput::removeWritten() {
    if (!direct_ && !writePath_.empty()) removeFile(writePath_.c_str());
    writePath_.clear();
    releaseLock();
}

// The lock marks the temporary file as being written; it goes with its name.
void FileOutput::releaseLock() {
    if (lockFd_ >= 0) ::close(lockFd_);
    lockFd_ = -1;
}

bool FileOutput::moveIntoPlace() {
    if (direct_) return true;
    if (replacedMode_ >= 0) {
        // The owner first: changing it may clear the set-id bits that the mode then restores.
        // Only a privileged process can give the file away; anyone else keeps its own.
        if (::chown(writePath_.c_str(), replacedOwner_, replacedGroup_) != 0 &&
            ::chown(writePath_.c_str(), static_cast<uid_t>(-1), replacedGroup_) != 0) {
            // Not even the group: the file keeps the writer's.
        }
        ::chmod(writePath_.c_str(), static_cast<mode_t>(replacedMode_));
    }
    if (std::rename(writePath_.c_str(), destination_.c_str()) != 0) {
        log(kTag, errorText(AVERROR(errno)) + ": " + redactUrl(destination_));
        removeWritten();
        return false;
    }
    writePath_.clear();
    releaseLock();
    return true;
}

void FileOutput::repairDts(AVPacket* packet) {
    const int64_t dts = packet->dts;
    if (!muxedDts_.repair(*packet) || muxedDts_.repaired() > 1) return;
    log(kTag, "the dts of stream " + std::to_string(packet->stream_index) + " is out of order (" +
                  std::to_string(dts) + " where " + std::to_string(packet->dts) +
                  " was due): such packets are moved after the one before.");
}

OutputEnd FileOutput::finish() {
    if (!outputContext_) return OutputEnd::Failed;
    if (muxedDts_.repaired() > 0) {
        log(kTag, std::to_string(muxedDts_.repaired()) + " packets with a dts out of order were moved.");
    }
    flushConversions();
    bool finished = true;
    closeContext(finished);
    if (!finished) {
        removeWritten();
        return OutputEnd::Failed;
    }
    // Most containers without a packet cannot be read back, and none holds anything.
    if (packetsWritten_ == 0) {
        log(kTag, "no packet was written: no file is left.");
        removeWritten();
        return OutputEnd::Empty;
    }
    if (!direct_ && hasEmptyStream() && !written_file_is_readable(writePath_)) {
        log(kTag, "a stream got no packet and the file cannot be read: no file is left.");
        removeWritten();
        return OutputEnd::Unreadable;
    }
    return moveIntoPlace() ? OutputEnd::Kept : OutputEnd::Failed;
}

void FileOutput::discard() {
    if (!outputContext_) return;
    bool finished = true;
    closeContext(finished);
    removeWritten();
}

}  // namespace tessara
