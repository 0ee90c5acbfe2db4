#include "mediainfo/media_probe.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "media/compat.h"
#include "media/file_input.h"
#include "exec/log.h"
#include "exec/trace_lines.h"
#include "media/media_time.h"
#include "media/utils.h"

namespace tessara {
namespace {

constexpr AVRational kMilliseconds{1, 1000};
constexpr int64_t kStatsWindowMs = 1000;
// The duration scan reads at most this much of a file (about 2.5 s from the page cache):
// a longer file's duration is extrapolated from the bytes read.
constexpr int64_t kMaxScanBytes = int64_t{2} << 30;

int32_t low32(int64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

// Packet times and durations are whatever the file says, up to the whole 64-bit range (a
// Matroska cluster time near the top wraps to a timestamp near the bottom): sums and spans
// of them saturate instead of overflowing.
constexpr int64_t kMaxTime = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinTime = std::numeric_limits<int64_t>::min();

int64_t addSaturated(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? kMaxTime : kMinTime;
    return sum;
}

int64_t subtractSaturated(int64_t a, int64_t b) {
    int64_t difference = 0;
    if (__builtin_sub_overflow(a, b, &difference)) return b < 0 ? kMaxTime : kMinTime;
    return difference;
}

int64_t toMs(int64_t value, AVRational timeBase) {
    return av_rescale_q(value, timeBase, kMilliseconds);
}

// Reads packets until end of input, handing each non-empty one to visit. visit returns false
// to stop. A source that only fails is given up after a bounded number of failures.
template <class Visit>
void readPackets(FileInput& input, Visit&& visit) {
    const ReadEnd end = readToEnd(input, [&](PacketPtr packet) { return visit(*packet); });
    if (end == ReadEnd::GivenUp) log(LogTag::fileInput, "too many read errors, giving up.");
}

// Packet time in ms from pts, else dts; nullopt-like flag when it has neither.
bool packetTimeMs(const AVPacket& packet, AVRational timeBase, int64_t* ms) {
    const int64_t ts = packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts;
    if (ts == AV_NOPTS_VALUE) return false;
    *ms = toMs(ts, timeBase);
    return true;
}

// Bytes and time span of one stream's packets within its first second.
struct WindowCount {
    int64_t bytes = 0;
    int64_t packets = 0;
    bool started = false;
    int64_t firstMs = 0;
    int64_t endMs = 0;  // end of the latest counted packet

    // Adds the packet; returns true once the packet lies past the window.
    bool add(const AVPacket& packet, AVRational timeBase) {
        ++packets;
        bytes += packet.size;
        int64_t ms = 0;
        if (!packetTimeMs(packet, timeBase, &ms)) return false;
        if (!started) {
            started = true;
            firstMs = ms;
        }
        const int64_t duration = packet.duration > 0 ? toMs(packet.duration, timeBase) : 0;
        endMs = std::max(endMs, addSaturated(ms, duration));
        return subtractSaturated(ms, firstMs) > kStatsWindowMs;
    }

    int bitRate() const {
        const int64_t span = subtractSaturated(endMs, firstMs);
        if (!started || span <= 0) return 0;
        return low32(bytes * 8 * 1000 / span);
    }
};

// Above this a rate is taken for a time base's tick unless FFmpeg's two measures agree on it.
constexpr double kMaxPlainFrameRate = 100.0;
constexpr double kMaxAgreedFrameRate = 1000.0;

// The stream's rate: the average, else the base rate (Ogg states only that one). A rate above
// 100 fps (a high-speed camera's) stands when both agree to within 1 %; a lone base rate up
// there is mostly the tick of a millisecond time base, reported as 0 here.
double statedFrameRate(const AVStream& stream, AVRational average) {
    const double base = framesPerSecond(stream.r_frame_rate);
    const double rate = framesPerSecond(average) > 0.0 ? framesPerSecond(average) : base;
    if (rate <= kMaxPlainFrameRate) return rate;
    const bool agreed = base > 0.0 && std::fabs(rate - base) <= base / 100.0;
    return agreed && rate <= kMaxAgreedFrameRate ? rate : 0.0;
}

// A stated duration is checked against the packets found around its end: a file whose packets
// end this much before or after it (its header written for a shorter or a longer recording)
// is measured by the scan instead.
constexpr int64_t kDurationToleranceMs = 1000;
constexpr int kMaxTailPackets = 4096;
constexpr int64_t kMaxTailBytes = int64_t{64} << 20;

// The slack of a stated duration: the packets end within it when the header is right.
int64_t durationToleranceMs(int64_t statedMs) {
    return std::max(kDurationToleranceMs, statedMs / 10);
}

// What the packets say of a stated duration.
enum class TailCheck {
    Unknown,  // the file cannot be opened or placed near its stated end: the header stands
    Agrees,
    Disagrees,
};

// Reads the packets from the key frame before the stated end less its slack, with a demuxer
// of its own opened without a probe of the streams (the header tells all that is needed), and
// compares where they end, in ms from the start of the media (`startUs`, as the probed demuxer
// found it). No packet there at all: the file ends before its header says.
TailCheck checkStatedEnd(const std::string& path, int64_t statedMs, int64_t startUs) {
    AVDictionary* options = nullptr;  // a network address's time-out and certificate check
    for (const auto& [key, value] : inputOpenOptions(path, {})) {
        av_dict_set(&options, key.c_str(), value.c_str(), 0);
    }
    AVFormatContext* opened = nullptr;
    const int result = avformat_open_input(&opened, path.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (result < 0) return TailCheck::Unknown;  // avformat_open_input freed the context
    const InputContextPtr context = ownInputContext(opened);
    int index = av_find_best_stream(opened, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index < 0) index = av_find_best_stream(opened, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (index < 0) return TailCheck::Unknown;
    const AVStream* stream = opened->streams[index];
    const int64_t fromMs = std::max<int64_t>(statedMs - durationToleranceMs(statedMs), 0);
    const int64_t target =
        av_rescale_q(fromMs * 1000 + startUs, AVRational{1, AV_TIME_BASE}, stream->time_base);
    if (av_seek_frame(opened, index, target, AVSEEK_FLAG_BACKWARD) < 0) return TailCheck::Unknown;
    std::optional<int64_t> endUs;
    PacketPtr packet = allocPacket();
    int64_t bytes = 0;
    for (int read = 0; packet && read < kMaxTailPackets && bytes < kMaxTailBytes; ++read) {
        if (av_read_frame(opened, packet.get()) < 0) break;  // the end, or a damaged tail
        bytes += packet->size;
        const AVRational timeBase = opened->streams[packet->stream_index]->time_base;
        const int64_t time = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        if (time != AV_NOPTS_VALUE) {
            const int64_t ticks = addSaturated(time, std::max<int64_t>(packet->duration, 0));
            const int64_t end = av_rescale_q(ticks, timeBase, AVRational{1, AV_TIME_BASE});
            endUs = std::max(endUs.value_or(end), end);
        }
        av_packet_unref(packet.get());
    }
    if (!endUs) return TailCheck::Disagrees;
    const int64_t endMs = (*endUs - startUs) / 1000;
    return std::llabs(endMs - statedMs) > durationToleranceMs(statedMs) ? TailCheck::Disagrees
                                                                          : TailCheck::Agrees;
}

bool isAdtsFrame(const AVPacket& packet) {
    return packet.size >= 7 && packet.data[0] == 0xFF && (packet.data[1] & 0xF0) == 0xF0;
}

}  // namespace

struct MediaProbe::Content {
    explicit Content(std::string p) : path(std::move(p)), input(path, {}) {}
    std::string path;
    FileInput input;
    MediaProbeResult statistics;
    bool statisticsValid = false;
};

MediaProbe::MediaProbe(std::string path) : content_(std::make_unique<Content>(std::move(path))) {}
MediaProbe::~MediaProbe() = default;

bool MediaProbe::isOpen() const { return content_->input.isOpen(); }

int64_t aacDuration(const std::string& path) {
    static constexpr std::array<int64_t, 13> kRates = {
        96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
    FileInput input(path, {});
    int64_t samples = 0;
    int64_t rate = 0;  // unknown until a valid header was seen
    readPackets(input, [&](const AVPacket& packet) {
        if (!isAdtsFrame(packet)) return true;
        samples += ((packet.data[6] & 3) + 1) * 1024;
        const int index = (packet.data[2] >> 2) & 15;
        if (index >= 13) {
            logLine("aac duration error");
            return false;
        }
        rate = kRates[index];
        return true;
    });
    input.close();
    if (samples <= 0 || rate <= 0) return 0;
    return samples * 1000 / rate;
}

int64_t MediaProbe::scanDuration() {
    FileInput input(content_->path, {});
    const int video = input.bestVideoStream();
    const int audio = input.bestAudioStream();
    if (video < 0 && audio < 0) return 0;
    PacketSpan videoSpan, audioSpan;
    AVIOContext* io = input.formatContext()->pb;
    bool bounded = false;
    readPackets(input, [&](const AVPacket& packet) {
        const bool isVideo = packet.stream_index == video;
        if (isVideo || packet.stream_index == audio) {
            const AVRational timeBase = input.stream(packet.stream_index)->time_base;
            (isVideo ? videoSpan : audioSpan).see(packet, timeBase);
        }
        bounded = io != nullptr && avio_tell(io) >= kMaxScanBytes;
        return !bounded;
    });
    int64_t lengthUs = std::max(videoSpan.lengthUs(), audioSpan.lengthUs());
    if (bounded) {
        // The rest of a larger file is taken to go on at the same rate.
        const int64_t size = avio_size(io);
        const int64_t read = avio_tell(io);
        if (size > read && read > 0) lengthUs = av_rescale(lengthUs, size, read);
    }
    input.close();
    return lengthUs / 1000;
}

MediaProbeResult MediaProbe::firstSecondStats() {
    if (content_->statisticsValid) return content_->statistics;
    MediaProbeResult stats;
    FileInput& input = content_->input;
    const int video = input.bestVideoStream();
    const int audio = input.bestAudioStream();
    if (video < 0 && audio < 0) return stats;
    WindowCount videoCount, audioCount;
    readPackets(input, [&](const AVPacket& packet) {
        if (packet.stream_index != video && packet.stream_index != audio) return true;
        const AVRational timeBase = input.stream(packet.stream_index)->time_base;
        WindowCount& count = packet.stream_index == video ? videoCount : audioCount;
        return !count.add(packet, timeBase);
    });
    stats.frameRate = static_cast<float>(videoCount.packets);
    stats.videoBitRate = videoCount.bitRate();
    stats.audioBitRate = audioCount.bitRate();
    const int64_t containerRate = input.isOpen() ? input.formatContext()->bit_rate : 0;
    if (audio >= 0 && video < 0 && containerRate > stats.audioBitRate) {
        stats.audioBitRate = low32(containerRate);
    }
    content_->statistics = stats;
    content_->statisticsValid = true;
    return stats;
}

MediaProbeResult MediaProbe::getInfo() {
    MediaProbeResult result;
    FileInput& input = content_->input;
    const std::string& path = content_->path;

    int64_t duration = 0;
    const bool adts = input.isOpen() && std::strcmp(input.formatContext()->iformat->name, "aac") == 0;
    if (fileExtension(path) == "aac" && adts) {
        duration = aacDuration(path);
    } else if (input.isOpen() && input.formatContext()->duration != AV_NOPTS_VALUE &&
               !durationIsEstimated(input.formatContext())) {
        // A duration guessed from the bit rate is no duration: the packets tell the real one.
        duration = input.formatContext()->duration / 1000;
        // A header's duration (not one FFmpeg took from the packets' times) may be wrong.
        if (input.formatContext()->duration_estimation_method == AVFMT_DURATION_FROM_STREAM &&
            checkStatedEnd(path, duration, mediaStartUs(input.formatContext())) ==
                TailCheck::Disagrees) {
            log(LogTag::fileInput, "the stated duration differs from the packets' times.");
            duration = 0;
        }
    }
    duration = low32(duration);
    if (duration <= 0) duration = scanDuration();
    result.duration = duration;
    result.mediaKind = isAudioFile(path) ? 1 : 2;
    result.fileSize = fileSize(path.c_str());
    if (!input.isOpen()) return result;

    const int video = input.bestVideoStream();
    if (video >= 0) {
        const AVStream* stream = input.stream(video);
        result.hasVideo = 1;
        CodecContextPtr context = ownCodecContext(compat::streamCodecContext(stream));
        VideoParams params;
        if (context) params = video_params_from(context.get());
        result.width = params.width;
        result.height = params.height;
        if (const auto rotation = compat::streamRotation(stream)) {
            traceRotateTag(rotation->text);
            if (rotationSwaps(std::atoi(rotation->text.c_str()))) std::swap(result.width, result.height);
        }
        result.videoCodec = params.codecId;
        result.frameRate = static_cast<float>(statedFrameRate(*stream, params.frameRate));
        result.videoBitRate = low32(stream->codecpar->bit_rate);
        if (result.videoBitRate <= 1) result.videoBitRate = low32(input.formatContext()->bit_rate);
        if (result.frameRate < 1.0f) {
            result.frameRate = firstSecondStats().frameRate;
        }
        if (result.videoBitRate <= 1) result.videoBitRate = firstSecondStats().videoBitRate;
    }

    const int audio = input.bestAudioStream();
    if (audio >= 0) {
        const AVStream* stream = input.stream(audio);
        result.hasAudio = 1;
        CodecContextPtr context = ownCodecContext(compat::streamCodecContext(stream));
        AudioParams params;
        if (context) params = audio_params_from(context.get());
        result.channels = compat::maskChannelCount(params.channelLayout);
        if (result.channels < 1) result.channels = compat::channelCount(stream->codecpar);
        result.audioCodec = params.codecId;
        result.sampleRate = params.sampleRate;
        result.audioBitRate = low32(stream->codecpar->bit_rate);
        if (result.audioBitRate <= 1) result.audioBitRate = firstSecondStats().audioBitRate;
    }
    return result;
}

}  // namespace tessara
