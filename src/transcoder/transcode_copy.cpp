// The fast-copy route of the transcoder: packets of the chosen streams go to the output as
// they are, cut to the clip and moved to the time origin.
#include <algorithm>
#include <cstdint>
#include <optional>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include "exec/log.h"
#include "exec/trace_lines.h"
#include "media/media_time.h"
#include "media/pipeline_step.h"
#include "transcoder/transcode_content.h"

namespace tessara {
namespace {

constexpr std::string_view kTag = LogTag::avtranscoder;

// time - shift, held inside the range: damaged files put times next to its ends.
int64_t unshifted(int64_t time, int64_t shift) {
    int64_t out = 0;
    if (!__builtin_sub_overflow(time, shift, &out) && out != AV_NOPTS_VALUE) return out;
    return shift < 0 ? INT64_MAX : AV_NOPTS_VALUE + 1;
}

// Every audio packet stands alone, so a copied clip's audio ends at the packet boundary nearest
// the clip end, as it starts at the one nearest its start: a packet mostly after the end would
// lengthen the clip by up to a packet on top of the start's half. One that holds the clip
// start stays, however short the clip.
bool mostlyAfter(const AVPacket& packet, AVRational timeBase, int64_t startUs, int64_t endUs) {
    if (packet.pts == AV_NOPTS_VALUE) return false;
    const std::optional<int64_t> atUs = toMicroseconds(packet.pts, timeBase);
    const std::optional<int64_t> middleUs =
        toMicroseconds(packet.pts + std::max<int64_t>(packet.duration, 0) / 2, timeBase);
    return atUs && middleUs && *atUs > startUs && *middleUs >= endUs;
}

}  // namespace

void AVTranscoder::Content::fastCopyStep() {
    StepRead read = nextTurn(job, *input);
    if (!takesTurn(read, &Content::fastCopyStep, &Content::endFastCopy)) return;
    PacketPtr packet = std::move(read.packet);
    if (packet && sourceClock.place(input->formatContext(), *packet)) logClockJump();
    const auto copied =
        packet ? std::find(copiedStreams.begin(), copiedStreams.end(), packet->stream_index)
               : copiedStreams.end();
    if (copied == copiedStreams.end()) {
        postStep(&Content::fastCopyStep);
        return;
    }
    const int outputIndex = static_cast<int>(copied - copiedStreams.begin());
    for (PacketPtr& timed : timeCopied(std::move(packet), outputIndex)) {
        copyPacket(std::move(timed), outputIndex);
    }
    continueOrEnd(&Content::fastCopyStep, &Content::endFastCopy);
}

PacketList AVTranscoder::Content::timeCopied(PacketPtr packet, int outputIndex) {
    if (outputIndex == outputVideoIndex) {
        AVStream* stream = input->stream(static_cast<unsigned>(packet->stream_index));
        bool started = false;
        PacketList packets = copiedVideoTiming.pass(input->formatContext(), stream, std::move(packet), &started);
        if (started) log(kTag, "the video packets carry no time: a decoder orders them.");
        return packets;
    }
    PacketList packets;
    packets.push_back(std::move(packet));
    return packets;
}

void AVTranscoder::Content::copyPacket(PacketPtr packet, int outputIndex) {
    const AVStream* stream = input->stream(static_cast<unsigned>(packet->stream_index));
    if (outputIndex == outputVideoIndex) notePictureShown(*packet, stream->time_base);
    if (!admit(*packet, outputIndex)) return;
    if (outputIndex == outputAudioIndex && beforeClip(*packet, stream->time_base)) return;
    if (outputIndex == outputAudioIndex && settings.clip &&
        mostlyAfter(*packet, stream->time_base, clipStartUs, clipEndUs)) {
        streamEnded[static_cast<size_t>(outputIndex)] = true;
        return;
    }
    if (!clipReached) clipReached = reachesClip(*packet, stream->time_base);
    // The origin is where the first pictures and sounds are shown, as the input's start time
    // counts it: the reordered video's first dts lie before it (the muxer keeps them there, or
    // moves the whole file where it cannot), and so do priming packets marked to be dropped.
    if ((packet->flags & AV_PKT_FLAG_DISCARD) == 0) {
        timeline.origin().note(outputIndex, packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts,
                               stream->time_base);
    }
    packet->stream_index = outputIndex;
    hold(outputIndex, {}, std::move(packet));
}

// Copied packets begin at the key frame before the clip start; one that ends after the start
// shows something of the clip (and so does a picture shown at its start: notePictureShown).
bool AVTranscoder::Content::reachesClip(const AVPacket& packet, AVRational timeBase) const {
    if (!settings.clip || clipStartUs <= 0 || packet.pts == AV_NOPTS_VALUE) return true;
    const std::optional<int64_t> endUs =
        toMicroseconds(packet.pts + std::max<int64_t>(packet.duration, 1), timeBase);
    return !endUs || *endUs > clipStartUs;
}

// A picture is shown until the next one: one before the clip start followed by one after it
// shows at the start, whatever duration it states (a slow source's may state one tick).
void AVTranscoder::Content::notePictureShown(const AVPacket& packet, AVRational timeBase) {
    if (!settings.clip || clipStartUs <= 0) return;
    const std::optional<int64_t> atUs = toMicroseconds(packet.pts, timeBase);
    if (!atUs) return;
    if (shownBeforeClip && *atUs > clipStartUs) clipReached = true;
    shownBeforeClip = *atUs < clipStartUs;
}

// Every audio packet stands alone, so a copied clip's audio starts at the packet boundary
// nearest the clip start, or with video at the key frame the video starts from: the packets
// the seek found before it would only lengthen the clip and sound before the first picture.
bool AVTranscoder::Content::beforeClip(const AVPacket& packet, AVRational timeBase) const {
    if (!settings.clip || clipStartUs <= 0 || packet.pts == AV_NOPTS_VALUE) return false;
    std::optional<int64_t> cutUs = videoActive ? copyKeyFrameUs : clipStartUs;
    const AVStream* stream = input->stream(static_cast<unsigned>(packet.stream_index));
    const int64_t prerollUs = stream != nullptr ? copiedPrerollUs(stream) : 0;
    if (!cutUs) return false;
    // With a pre-roll every packet that holds some of it is kept: it is dropped when played.
    *cutUs -= prerollUs;
    const int64_t part = prerollUs > 0 ? std::max<int64_t>(packet.duration, 0)
                                       : std::max<int64_t>(packet.duration, 0) / 2;
    const std::optional<int64_t> atUs = toMicroseconds(packet.pts + part, timeBase);
    return atUs && (prerollUs > 0 ? *atUs <= *cutUs : *atUs < *cutUs);
}

// The output declares the stream's first samples a pre-roll that players drop (Opus's codec
// delay, the encoder's priming), as the source does: a clip copies that much before its
// start, which only readies the decoder, so that the clip's own sound is all played.
int64_t AVTranscoder::Content::copiedPrerollUs(const AVStream* stream) const {
    const AVCodecParameters* parameters = stream->codecpar;
    if (parameters->codec_type != AVMEDIA_TYPE_AUDIO || parameters->initial_padding <= 0 ||
        parameters->sample_rate <= 0) {
        return 0;
    }
    return av_rescale(parameters->initial_padding, AV_TIME_BASE, parameters->sample_rate);
}

void AVTranscoder::Content::writeCopied(PacketPtr packet) {
    const size_t index = static_cast<size_t>(packet->stream_index);
    const AVStream* source = input->stream(static_cast<unsigned>(copiedStreams.at(index)));
    const int64_t shift = timeline.origin().in(source->time_base);
    if (packet->pts != AV_NOPTS_VALUE) packet->pts = unshifted(packet->pts, shift);
    if (packet->dts != AV_NOPTS_VALUE) packet->dts = unshifted(packet->dts, shift);
    PacketList packets;
    packets.push_back(std::move(packet));
    writePackets(std::move(packets), static_cast<int>(index));
}

void AVTranscoder::Content::logClockJump() {
    log(kTag, "the input's clock starts again: what follows is moved by " +
                  std::to_string(sourceClock.offsetUs() / 1000) + " ms.");
}

void AVTranscoder::Content::endFastCopy(JobEnd end) {
    if (end != JobEnd::Failed && !outputRefused()) {
        for (PacketPtr& timed : copiedVideoTiming.flush()) {
            copyPacket(std::move(timed), outputVideoIndex);
        }
    }
    if (end != JobEnd::Failed && !outputRefused()) settleOrigin();
    // The last picture, shown before the clip start, lasts up to the media's end, where the
    // container states one.
    if (shownBeforeClip) {
        const AVFormatContext* format = input->formatContext();
        if (format->duration != AV_NOPTS_VALUE && format->duration > 0 &&
            mediaStartUs(format) + format->duration > clipStartUs) {
            clipReached = true;
        }
    }
    // What the seek found lies wholly before a clip that starts after the media's end.
    if (end == JobEnd::Completed && !clipReached) {
        log(kTag, "nothing of the clip lies in the input: the job fails.");
        end = JobEnd::Failed;
    }
    closeJob(end, traceFastCopyEnd);
}

}  // namespace tessara
