#include "media/file_output.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "media/log.h"
#include "media/utils.h"

namespace tessara {
namespace {

constexpr std::string_view kTag = LogTag::fileOutput;

const AVOutputFormat* guessFormat(const std::string& formatName) {
    const AVOutputFormat* format =
        formatName.empty() ? nullptr : av_guess_format(formatName.c_str(), nullptr, nullptr);
    std::fprintf(stderr, "outputFormat:%" PRIxPTR "\n", reinterpret_cast<uintptr_t>(format));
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

}  // namespace

FileOutput::FileOutput(const std::string& path, unsigned streamCount,
                       const StreamPredicate& initialise, const std::string& formatName) {
    // Before anything can fail: an old file at the path never survives an attempt.
    removeFile(path.c_str());
    const AVOutputFormat* format = guessFormat(formatName);
    AVFormatContext* allocated = nullptr;
    const int allocResult = avformat_alloc_output_context2(&allocated, format, nullptr, path.c_str());
    if (allocated == nullptr) {
        logError(kTag, allocResult);
        return;
    }
    FormatContextPtr context = ownOutputContext(allocated);
    streamTimeBases_.reserve(streamCount);
    if (!addStreams(context.get(), streamCount, initialise, streamTimeBases_)) {
        log(kTag, "setup failed");
        streamTimeBases_.clear();
        return;
    }
    int result = avio_open(&context->pb, context->url, AVIO_FLAG_WRITE);
    if (result < 0) {
        logError(kTag, result);
        streamTimeBases_.clear();
        return;
    }
    result = avformat_write_header(context.get(), nullptr);
    if (result < 0) {
        logError(kTag, result);
        avio_closep(&context->pb);
        // The muxer refused the streams after the file was created: leave no file behind.
        removeFile(path.c_str());
        streamTimeBases_.clear();
        return;
    }
    outputContext_ = std::move(context);
    log(kTag, "open success: " + redactUrl(outputContext_->url));
}

FileOutput::FileOutput(const std::string& path, const std::vector<AVCodecContext*>& encoders,
                       const StreamPredicate& extra, const std::string& formatName)
    : FileOutput(path, static_cast<unsigned>(encoders.size()), encoderStreams(encoders, extra),
                 formatName) {}

FileOutput::FileOutput(FileOutput&& other) noexcept
    : outputContext_(std::move(other.outputContext_)),
      streamTimeBases_(std::move(other.streamTimeBases_)),
      writeFailures_(std::exchange(other.writeFailures_, 0)),
      packetsWritten_(std::exchange(other.packetsWritten_, 0)),
      streamWritten_(std::move(other.streamWritten_)) {}

FileOutput& FileOutput::operator=(FileOutput&& other) noexcept {
    if (this != &other) {
        close();
        outputContext_ = std::move(other.outputContext_);
        streamTimeBases_ = std::move(other.streamTimeBases_);
        writeFailures_ = std::exchange(other.writeFailures_, 0);
        packetsWritten_ = std::exchange(other.packetsWritten_, 0);
        streamWritten_ = std::move(other.streamWritten_);
    }
    return *this;
}

FileOutput::~FileOutput() { close(); }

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
    const AVStream* stream = outputContext_->streams[index];
    av_packet_rescale_ts(packet.get(), streamTimeBases_[static_cast<size_t>(index)],
                         stream->time_base);
    // The muxer takes the packet's reference over (or unreferences it) in every case.
    const int result = av_interleaved_write_frame(outputContext_.get(), packet.get());
    if (result < 0) {
        logError(kTag, result);
        ++writeFailures_;
        return false;
    }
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
    const FormatContextPtr context = ownInputContext(raw);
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

bool FileOutput::close() {
    if (!outputContext_) return false;
    bool finished = true;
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
    return finished;
}

}  // namespace tessara
