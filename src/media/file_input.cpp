#include "media/file_input.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include "media/log.h"
#include "media/utils.h"

namespace tessara {
namespace {

constexpr std::string_view kTag = LogTag::fileInput;

bool isNetworkAddress(const std::string& path) {
    return path.size() > 4 && path.compare(0, 4, "http") == 0;
}

}  // namespace

OptionMap inputOpenOptions(const std::string& path, OptionMap options) {
    if (isNetworkAddress(path)) {
        // Microseconds. FFmpeg's TLS layer checks no certificate unless asked to.
        options["timeout"] = "15000000";
        options["tls_verify"] = "1";
    }
    return options;
}

FileInput::FileInput(std::string path, OptionMap options) {
    AVDictionary* dictionary = nullptr;
    auto cleanup = [&] {
        if (dictionary != nullptr) av_dict_free(&dictionary);
    };
    for (const auto& [key, value] : inputOpenOptions(path, std::move(options))) {
        const int result = av_dict_set(&dictionary, key.c_str(), value.c_str(), 0);
        if (result < 0) {
            logError(kTag, result);
            cleanup();
            return;
        }
    }
    AVFormatContext* context = nullptr;
    int result = avformat_open_input(&context, path.c_str(), nullptr, &dictionary);
    if (result < 0) {
        // avformat_open_input frees the context itself on failure.
        logError(kTag, result);
        cleanup();
        return;
    }
    result = avformat_find_stream_info(context, nullptr);
    if (result < 0) {
        logError(kTag, result);
        avformat_close_input(&context);
        cleanup();
        return;
    }
    inputContext_ = ownInputContext(context);
    endOfInput_ = false;
    log(kTag, "open success.");
    cleanup();
}

FileInput::FileInput(FileInput&& other) noexcept
    : inputContext_(std::move(other.inputContext_)),
      endOfInput_(other.endOfInput_),
      readErrors_(other.readErrors_) {
    other.endOfInput_ = true;
}

FileInput::~FileInput() { close(); }

int FileInput::bestStream(int mediaType) const {
    if (!isOpen()) {
        log(kTag, "invalid instance.");
        return -1;
    }
    const int index = av_find_best_stream(inputContext_.get(), static_cast<AVMediaType>(mediaType),
                                          -1, -1, nullptr, 0);
    if (index < 0) {
        logError(kTag, index);
        return -1;
    }
    return index;
}

int FileInput::bestAudioStream() const { return bestStream(AVMEDIA_TYPE_AUDIO); }
int FileInput::bestVideoStream() const { return bestStream(AVMEDIA_TYPE_VIDEO); }

AVStream* FileInput::stream(unsigned index) const {
    if (!isOpen()) {
        log(kTag, "invalid instance.");
        return nullptr;
    }
    if (index >= inputContext_->nb_streams) {
        logInvalidIndex(kTag, static_cast<int>(index));
        return nullptr;
    }
    return inputContext_->streams[index];
}

PacketPtr FileInput::read() {
    if (!isOpen()) {
        if (!endOfInput_) log(kTag, "invalid instance.");
        return {};
    }
    if (endOfInput_) return {};
    PacketPtr packet = allocPacket();
    if (!packet) return {};
    const int result = av_read_frame(inputContext_.get(), packet.get());
    if (result >= 0) {
        readErrors_ = 0;
        return packet;
    }
    if (result == AVERROR_EOF) {
        endOfInput_ = true;
    } else {
        ++readErrors_;
        logError(kTag, result);
    }
    return {};
}

bool FileInput::seek(int streamIndex, int64_t timestamp, int flags) {
    if (!isOpen()) {
        log(kTag, "invalid instance.");
        return false;
    }
    if (static_cast<unsigned>(streamIndex) >= inputContext_->nb_streams) {
        logInvalidIndex(kTag, streamIndex);
        return false;
    }
    const int result = av_seek_frame(inputContext_.get(), streamIndex, timestamp, flags);
    if (result < 0) {
        logError(kTag, result);
        return false;
    }
    endOfInput_ = false;
    readErrors_ = 0;
    return true;
}

bool isStillPicture(const AVStream* stream) {
    return stream != nullptr &&
           ((stream->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0 || stream->nb_frames == 1);
}

int jobVideoStream(const FileInput& input, std::string_view path) {
    const int best = input.bestVideoStream();
    if (best < 0) return -1;
    const auto taken = [&](const AVStream* stream) {
        if (stream == nullptr || stream->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) return false;
        if ((stream->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0) return false;
        return !(isAudioFile(path) && isStillPicture(stream));
    };
    if (taken(input.stream(static_cast<unsigned>(best)))) return best;
    const AVFormatContext* context = input.formatContext();
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        if (taken(context->streams[i])) return static_cast<int>(i);
    }
    return -1;
}

void FileInput::close() {
    endOfInput_ = true;
    inputContext_.reset();
}

}  // namespace tessara
