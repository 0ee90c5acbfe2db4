#include "media/file_input.h"

#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cmath>
#include <vector>

#include "exec/log.h"
#include "media/utils.h"
#include "media/media_time.h"

namespace tessara {
namespace {

constexpr std::string_view kTag = LogTag::fileInput;
// Read after a seek while looking for the stream's key frame: beyond this the stream is
// taken as it comes.
constexpr size_t kMaxPeekedPackets = 4096;
constexpr size_t kMaxPeekedBytes = size_t{64} << 20;
// A seek that landed past the key frame goes this far further back, then twice as far each
// time, before it gives up and starts at the beginning.
constexpr int64_t kFirstStepBackUs = 1000000;
constexpr int kMaxKeyFrameSeeks = 8;

bool isGreyOnly(const AVCodecParameters* parameters) {
    const AVPixFmtDescriptor* format =
        av_pix_fmt_desc_get(static_cast<AVPixelFormat>(parameters->format));
    return format != nullptr && format->nb_components == 1;
}

bool isNetworkAddress(const std::string& path) {
    return path.size() > 4 && path.compare(0, 4, "http") == 0;
}

// A stated rate above this that is the tick rate of the stream's own time base may be the
// container's clock (ASF states 1000 fps, Matroska's 1 ms ticks likewise), and so may the
// average that FFmpeg takes from packet durations of one tick: the packets' times tell.
constexpr double kMaxPictureRate = 100.0;
// The rate is measured over this many pictures at most, within the bound of packets read.
constexpr int kMeasuredPictures = 64;
constexpr int kMaxMeasurePackets = 2048;
constexpr int64_t kMaxMeasureBytes = int64_t{32} << 20;
// Pictures whose intervals differ by no more than this (and a tick) come at a constant rate.
constexpr double kRegularSpread = 0.01;

bool isValidRate(AVRational rate) { return rate.num > 0 && rate.den > 0; }

bool statesClockRate(const AVStream* stream) {
    const AVRational rate = stream->r_frame_rate;
    if (!isValidRate(rate) || av_q2d(rate) <= kMaxPictureRate || stream->time_base.num <= 0) {
        return false;
    }
    return av_cmp_q(rate, av_inv_q(stream->time_base)) == 0;
}

// A measured rate near a common one (within 0.5 %) is taken as that one: whole numbers and
// the 1001ths of 24, 30, 60 and 120.
AVRational commonRate(double fps) {
    for (const AVRational common : {AVRational{24000, 1001}, AVRational{30000, 1001},
                                    AVRational{60000, 1001}, AVRational{120000, 1001}}) {
        if (std::fabs(fps / av_q2d(common) - 1.0) < 0.005) return common;
    }
    const double whole = std::round(fps);
    if (whole >= 1.0 && std::fabs(fps / whole - 1.0) < 0.005) {
        return AVRational{static_cast<int>(whole), 1};
    }
    return av_d2q(fps, 1001000);
}

struct MeasuredRate {
    AVRational average{0, 1};  // {0, 1}: fewer than two pictures tell it
    bool regular = false;      // every interval the same: the pictures' own rate
};

// The presentation times of the stream's first pictures, read by a demuxer of its own.
std::vector<int64_t> firstPictureTimes(const std::string& path, const OptionMap& options,
                                       int index) {
    std::vector<int64_t> times;
    AVDictionary* dictionary = nullptr;
    for (const auto& [key, value] : inputOpenOptions(path, options)) {
        av_dict_set(&dictionary, key.c_str(), value.c_str(), 0);
    }
    AVFormatContext* context = nullptr;
    const int opened = avformat_open_input(&context, path.c_str(), nullptr, &dictionary);
    av_dict_free(&dictionary);
    if (opened < 0) return times;  // avformat_open_input freed the context
    InputContextPtr owned = ownInputContext(context);
    if (static_cast<unsigned>(index) >= context->nb_streams) return times;
    PacketPtr packet = allocPacket();
    int64_t bytes = 0;
    for (int read = 0; packet && read < kMaxMeasurePackets && bytes < kMaxMeasureBytes &&
                       times.size() < static_cast<size_t>(kMeasuredPictures);
         ++read) {
        if (av_read_frame(context, packet.get()) < 0) break;
        bytes += packet->size;
        const int64_t time = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        if (packet->stream_index == index && time != AV_NOPTS_VALUE) times.push_back(time);
        av_packet_unref(packet.get());
    }
    std::sort(times.begin(), times.end());
    return times;
}

MeasuredRate measuredRate(std::vector<int64_t> times, AVRational timeBase) {
    MeasuredRate measured;
    if (times.size() < 2 || timeBase.num <= 0 || timeBase.den <= 0) return measured;
    // Damaged files carry times near both ends of the range: their span does not fit.
    int64_t spanTicks = 0;
    if (__builtin_sub_overflow(times.back(), times.front(), &spanTicks) || spanTicks <= 0) {
        return measured;
    }
    const double span = static_cast<double>(spanTicks) * av_q2d(timeBase);
    measured.average = commonRate(static_cast<double>(times.size() - 1) / span);
    int64_t shortest = spanTicks;
    int64_t longest = 0;
    for (size_t i = 1; i < times.size(); ++i) {
        shortest = std::min(shortest, times[i] - times[i - 1]);
        longest = std::max(longest, times[i] - times[i - 1]);
    }
    measured.regular = shortest > 0 && static_cast<double>(longest - shortest) <=
                                           1.0 + kRegularSpread * static_cast<double>(longest);
    return measured;
}

// Where a video stream states its clock's tick rate, measures the pictures' average rate from
// the times of its first packets. One far below the stated rate is the pictures': media
// information and the hosts take that average, and a stream whose pictures come at that
// constant rate takes it as its frame rate too, while a stream of irregular pictures keeps its
// clock, on which their times lie exactly.
void replaceClockRates(AVFormatContext* context, const std::string& path,
                       const OptionMap& options) {
    if (isNetworkAddress(path)) return;  // not read twice
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        AVStream* stream = context->streams[i];
        if (stream->codecpar->codec_type != AVMEDIA_TYPE_VIDEO || !statesClockRate(stream)) {
            continue;
        }
        const MeasuredRate measured = measuredRate(
            firstPictureTimes(path, options, static_cast<int>(i)), stream->time_base);
        if (!isValidRate(measured.average) ||
            av_q2d(measured.average) > av_q2d(stream->r_frame_rate) / 2) {
            continue;  // a real high rate, or too few pictures to tell
        }
        log(kTag, "the stated frame rate is the container's clock; the pictures' average is " +
                      std::to_string(av_q2d(measured.average)) + " fps.");
        stream->avg_frame_rate = measured.average;
        if (measured.regular) stream->r_frame_rate = measured.average;
    }
}

// The opened and probed demuxer of `path`; empty (after logging why) when it does not open.
InputContextPtr openContext(const std::string& path, const OptionMap& options) {
    AVDictionary* dictionary = nullptr;
    auto cleanup = [&] {
        if (dictionary != nullptr) av_dict_free(&dictionary);
    };
    for (const auto& [key, value] : inputOpenOptions(path, options)) {
        const int result = av_dict_set(&dictionary, key.c_str(), value.c_str(), 0);
        if (result < 0) {
            logError(kTag, result);
            cleanup();
            return {};
        }
    }
    AVFormatContext* context = avformat_alloc_context();
    if (context == nullptr) {
        logError(kTag, AVERROR(ENOMEM));
        cleanup();
        return {};
    }
    // AVIs of MPEG-4 with B-frames and raw elementary streams leave the pts of many packets
    // unset; a muxer refuses those, and a decoder can only guess their pictures' times. The
    // demuxer works them out from the packets that follow.
    context->flags |= AVFMT_FLAG_GENPTS;
    int result = avformat_open_input(&context, path.c_str(), nullptr, &dictionary);
    if (result < 0) {
        // avformat_open_input frees the context itself on failure.
        logError(kTag, result);
        cleanup();
        return {};
    }
    cleanup();
    result = avformat_find_stream_info(context, nullptr);
    if (result < 0) {
        logError(kTag, result);
        avformat_close_input(&context);
        return {};
    }
    replaceClockRates(context, path, options);
    return ownInputContext(context);
}

// AVI stores no pts. For a stream that reorders its pictures the demuxer's generated pts
// (each packet shown at the dts of the next one) are right; for one that does not, they move
// every picture one frame late and the first one to where the second belongs: such a stream
// is shown in decoding order.
void showInDecodingOrder(const AVFormatContext* context, AVPacket* packet) {
    if (packet->dts == AV_NOPTS_VALUE || std::strcmp(context->iformat->name, "avi") != 0) return;
    const AVStream* stream = context->streams[packet->stream_index];
    if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && stream->codecpar->video_delay == 0) {
        packet->pts = packet->dts;
    }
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

FileInput::FileInput(std::string path, OptionMap options)
    : path_(std::move(path)), options_(std::move(options)) {
    inputContext_ = openContext(path_, options_);
    endOfInput_ = false;
    if (isOpen()) log(kTag, "open success.");
}

FileInput::FileInput(FileInput&& other) noexcept
    : path_(std::move(other.path_)),
      options_(std::move(other.options_)),
      inputContext_(std::move(other.inputContext_)),
      pending_(std::move(other.pending_)),
      endOfInput_(other.endOfInput_),
      readErrors_(other.readErrors_),
      keyFrameUs_(other.keyFrameUs_) {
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
int FileInput::bestVideoStream() const {
    const int best = bestStream(AVMEDIA_TYPE_VIDEO);
    if (best < 0) return best;
    // An image sequence with transparency (AVIF) carries its alpha plane as a second, grey
    // video track of the same size: the picture is the colour track beside it.
    const AVCodecParameters* chosen = inputContext_->streams[best]->codecpar;
    if (!isGreyOnly(chosen)) return best;
    for (unsigned i = 0; i < inputContext_->nb_streams; ++i) {
        const AVStream* other = inputContext_->streams[i];
        const AVCodecParameters* p = other->codecpar;
        if (p->codec_type == AVMEDIA_TYPE_VIDEO && !isGreyOnly(p) && p->format != AV_PIX_FMT_NONE &&
            p->width == chosen->width && p->height == chosen->height &&
            (other->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0) {
            return static_cast<int>(i);
        }
    }
    return best;
}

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
    if (!pending_.empty()) {
        PacketPtr packet = std::move(pending_.front());
        pending_.pop_front();
        return packet;
    }
    if (endOfInput_) return {};
    PacketPtr packet = allocPacket();
    if (!packet) {
        ++readErrors_;
        return {};
    }
    const int result = av_read_frame(inputContext_.get(), packet.get());
    if (result >= 0) {
        readErrors_ = 0;
        showInDecodingOrder(inputContext_.get(), packet.get());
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

ReadOutcome FileInput::afterEmptyRead() const {
    return readOutcome(isEndOfInput() || !isOpen(), readErrors_);
}

ReadOutcome readOutcome(bool endOfInput, int consecutiveFailures) {
    if (endOfInput) return ReadOutcome::EndOfInput;
    if (consecutiveFailures >= FileInput::kMaxConsecutiveReadErrors) return ReadOutcome::GiveUp;
    return ReadOutcome::Retry;
}

bool FileInput::seekable(int streamIndex) const {
    if (!isOpen()) {
        log(kTag, "invalid instance.");
        return false;
    }
    if (static_cast<unsigned>(streamIndex) >= inputContext_->nb_streams) {
        logInvalidIndex(kTag, streamIndex);
        return false;
    }
    return true;
}

bool FileInput::seek(int streamIndex, int64_t timestamp, int flags) {
    if (!seekable(streamIndex)) return false;
    const int result = av_seek_frame(inputContext_.get(), streamIndex, timestamp, flags);
    if (result < 0) {
        logError(kTag, result);
        return false;
    }
    pending_.clear();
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

FileInput::KeyFrame FileInput::findKeyFrame(int streamIndex, int64_t instantUs) {
    const AVRational timeBase = inputContext_->streams[streamIndex]->time_base;
    const auto past = [&](int64_t time) {
        return time != AV_NOPTS_VALUE &&
               av_compare_ts(time, timeBase, instantUs, AVRational{1, AV_TIME_BASE}) > 0;
    };
    // A seek may land several key frames before the instant (an index that is coarse or
    // missing, a stream read from its start): reading goes on to the last key frame of a
    // video stream at or before it, which the stream's first packet past the instant in
    // decoding order shows. Audio packets all stand alone: those from where the seek landed
    // ready the decoder.
    const bool readsOn = inputContext_->streams[streamIndex]->codecpar->codec_type ==
                         AVMEDIA_TYPE_VIDEO;
    bool found = false;
    size_t bytes = 0;
    for (size_t read = 0; read < kMaxPeekedPackets && bytes < kMaxPeekedBytes; ++read) {
        if (endOfInput_ || readsExhausted()) break;
        PacketPtr packet = allocPacket();
        if (!packet) return found ? KeyFrame::AtOrBefore : KeyFrame::NotSeen;
        const int result = av_read_frame(inputContext_.get(), packet.get());
        if (result == AVERROR_EOF) {
            endOfInput_ = true;
            continue;
        }
        if (result < 0) {
            ++readErrors_;
            continue;
        }
        readErrors_ = 0;
        showInDecodingOrder(inputContext_.get(), packet.get());
        bytes += static_cast<size_t>(std::max(packet->size, 0));
        const bool ours = packet->stream_index == streamIndex;
        const bool isKey = ours && (packet->flags & AV_PKT_FLAG_KEY) != 0;
        const int64_t time = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        const int64_t decodedAt = packet->dts != AV_NOPTS_VALUE ? packet->dts : time;
        if (!isKey || past(time)) {
            if (isKey && !found) return KeyFrame::After;
            const bool ends = found && ours && (isKey || past(decodedAt));
            pending_.push_back(std::move(packet));
            if (ends) return KeyFrame::AtOrBefore;
            continue;
        }
        // The stream's packets before its key frame refer to pictures before the seek.
        pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                      [streamIndex](const PacketPtr& p) {
                                          return p->stream_index == streamIndex;
                                      }),
                       pending_.end());
        if (decodedAt != AV_NOPTS_VALUE) {
            keyFrameUs_ = av_rescale_q(decodedAt, timeBase, AVRational{1, AV_TIME_BASE});
        }
        found = true;
        pending_.push_back(std::move(packet));
        if (!readsOn) return KeyFrame::AtOrBefore;
    }
    if (found) return KeyFrame::AtOrBefore;
    // Looked far enough: a stream whose key frames are this rare is taken as it comes.
    return endOfInput_ || readsExhausted() ? KeyFrame::NotSeen : KeyFrame::Unbounded;
}

bool FileInput::rewind() {
    pending_.clear();
    keyFrameUs_.reset();
    inputContext_ = openContext(path_, options_);
    endOfInput_ = !isOpen();
    readErrors_ = 0;
    return isOpen();
}

bool FileInput::seekToKeyFrame(int streamIndex, int64_t instantUs, int64_t leadUs) {
    if (!seekable(streamIndex)) return false;
    keyFrameUs_.reset();
    const int64_t startUs = mediaStartUs(inputContext_.get());
    const int64_t targetUs = instantUs - std::max<int64_t>(leadUs, 0);
    int64_t backUs = seekLeadUs(inputContext_.get());
    for (int attempt = 0; attempt < kMaxKeyFrameSeeks; ++attempt) {
        const int64_t fromUs = std::max(targetUs - backUs, startUs);
        const AVRational timeBase = inputContext_->streams[streamIndex]->time_base;
        // A file that cannot seek (a raw stream without timestamps) is read from its start.
        if (!seek(streamIndex, av_rescale_q(fromUs, AVRational{1, AV_TIME_BASE}, timeBase),
                  AVSEEK_FLAG_BACKWARD)) {
            break;
        }
        const KeyFrame found = findKeyFrame(streamIndex, targetUs);
        if (found == KeyFrame::AtOrBefore || found == KeyFrame::Unbounded) return true;
        if (fromUs <= startUs) break;
        backUs = std::max(backUs * 2, kFirstStepBackUs);
    }
    // From the start: a seek to the start time may land past the first key frame of a
    // stream that begins decoding before it, while a fresh demuxer stands before every packet.
    return rewind();
}

void FileInput::close() {
    endOfInput_ = true;
    inputContext_.reset();
}

}  // namespace tessara
