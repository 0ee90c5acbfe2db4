#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
#include <libavutil/samplefmt.h>
}

#include "media/compat.h"
#include "exec/log.h"
#include "exec/trace_lines.h"
#include "media/media_time.h"
#include "media/pipeline_step.h"
#include "media/utils.h"
#include "transcoder/transcode_content.h"

namespace tessara {
namespace {

constexpr std::string_view kTag = LogTag::avtranscoder;
constexpr AVRational kMilliseconds{1, 1000};
// The frame-rate stage fills a gap between two pictures with copies of the first. A damaged
// file whose time stamps jump by years (or wrap round the 64-bit range) would keep it busy for
// ever, so pictures further than this from the previous one are left out.
constexpr int64_t kMaxPictureGapUs = int64_t{60} * 1000000;
// Audio frames waiting for the audio encoder's thread: about two thirds of a second of AAC.
constexpr size_t kQueuedAudioFrames = 32;

// Audio whose timestamps leave a gap longer than this (a stream that paused, or lost packets)
// gets the gap filled with silence, so that what follows stays with its pictures; shorter
// ones are the jitter of rounded timestamps. Gaps beyond kMaxPictureGapUs are damage.
constexpr int64_t kMinAudioGapUs = 100000;
// Silence goes to the resampler in pieces of at most this many samples.
constexpr int kSilencePiece = 4096;

// A frame of `samples` samples of silence in the format, rate and layout of `like`.
FramePtr silenceLike(const AVFrame& like, int samples) {
    FramePtr silence = ownFrame(av_frame_alloc());
    if (!silence) return {};
    silence->format = like.format;
    silence->sample_rate = like.sample_rate;
    compat::setChannelMask(silence.get(), compat::channelMask(&like), compat::channelCount(&like));
    silence->nb_samples = samples;
    if (av_frame_get_buffer(silence.get(), 0) < 0) return {};
    av_samples_set_silence(silence->extended_data, 0, samples, compat::channelCount(&like),
                           static_cast<AVSampleFormat>(like.format));
    return silence;
}

// Demuxers of raw MPEG-1/2 and MPEG-4 Part 2 video, whose parser guesses every timestamp.
bool isRawMpegVideo(const char* demuxer) {
    return demuxer != nullptr &&
           (std::strcmp(demuxer, "mpegvideo") == 0 || std::strcmp(demuxer, "m4v") == 0);
}

// Why a job that ran to its end left no file; the output has logged the other causes.
void logLostOutput(SinkEnd written) {
    if (written == SinkEnd::Empty) {
        log(kTag, "no packet was written (the input holds no samples in the time asked for): "
                  "the job fails.");
    } else if (written == SinkEnd::Unreadable) {
        log(kTag, "the output could not be read back: the job fails.");
    }
}

}  // namespace

AVRational AVTranscoder::Content::videoFrameTimeBase() const {
    if (decodedTiming) return decodedTiming->timeBase;
    const AVCodecContext* decoder = videoDecoder ? videoDecoder->codecContext() : nullptr;
    return decoder != nullptr ? decoder->time_base : AVRational{1, 1};
}

AVRational AVTranscoder::Content::audioFrameTimeBase() const {
    return audioLane.decodedTimeBase();
}

// --- steps

bool AVTranscoder::Content::takesTurn(const StepRead& read, Task step,
                                      void (Content::*end)(JobEnd)) {
    switch (read.turn) {
        case StepTurn::Stopped: (this->*end)(JobEnd::Stopped); return false;
        case StepTurn::Paused: postStep(step); return false;
        case StepTurn::InputEnded: (this->*end)(JobEnd::Completed); return false;
        case StepTurn::GivenUp:
            log(kTag, "input given up after " + std::to_string(input->consecutiveReadErrors()) +
                          " failed reads.");
            (this->*end)(JobEnd::Truncated);
            return false;
        case StepTurn::Packet:
        case StepTurn::Retry: break;
    }
    return true;
}

void AVTranscoder::Content::transcodeStep() {
    StepRead read = nextTurn(job, *input);
    if (!takesTurn(read, &Content::transcodeStep, &Content::endTranscode)) return;
    if (read.packet) transcodePacket(std::move(read.packet));
    continueOrEnd(&Content::transcodeStep, &Content::endTranscode);
}

void AVTranscoder::Content::continueOrEnd(Task step, void (Content::*end)(JobEnd)) {
    if (outputRefused()) {
        (this->*end)(JobEnd::Failed);
        return;
    }
    if (allStreamsEnded()) {
        (this->*end)(JobEnd::Completed);
        return;
    }
    reportProgress(false);
    postStep(step);
}

bool AVTranscoder::Content::admit(const AVPacket& packet, int outputIndex) {
    const AVStream* stream = input->stream(static_cast<unsigned>(packet.stream_index));
    if (stream == nullptr) return false;
    if (packet.pts != AV_NOPTS_VALUE) {
        int64_t atMs = 0;
        if (!__builtin_sub_overflow(av_rescale_q(packet.pts, stream->time_base, kMilliseconds),
                                    mediaStartUs(input->formatContext()) / 1000, &atMs)) {
            position = std::max(position, atMs);
        }
    }
    if (streamEnded[static_cast<size_t>(outputIndex)]) return false;
    if (!settings.clip) return true;
    // Decoding order: once one packet's dts reaches the end, every later packet of the
    // stream is shown at or after it, so a decoding job cuts its pictures after decoding.
    // A copy ends there too: the reference picture decoded before the end and shown after it
    // is kept for the pictures shown before the end that follow it in the file, which would
    // not decode without it.
    const bool byDecodeTime = packet.dts != AV_NOPTS_VALUE;
    const std::optional<int64_t> at =
        toMicroseconds(byDecodeTime ? packet.dts : packet.pts, stream->time_base);
    if (at && *at >= clipEndUs) {
        streamEnded[static_cast<size_t>(outputIndex)] = true;
        return false;
    }
    return true;
}

bool AVTranscoder::Content::allStreamsEnded() const {
    return !streamEnded.empty() &&
           std::all_of(streamEnded.begin(), streamEnded.end(), [](bool ended) { return ended; });
}

void AVTranscoder::Content::transcodePacket(PacketPtr packet) {
    const int index = packet->stream_index;
    if (videoActive && index == inputVideoIndex) {
        if (!admit(*packet, outputVideoIndex)) return;
        if (!videoLane.isOpen()) {
            decodedTiming.reset();
            videoLane.open(*videoDecoder, videoFilter, "video");
        }
        videoLane.decode(std::move(packet));
    } else if (audioActive && index == inputAudioIndex) {
        if (!admit(*packet, outputAudioIndex)) return;
        for (FramePtr& frame : audioLane.decode(std::move(packet))) {
            onAudioFrame(std::move(frame));
        }
    }
    // The lane's stages work on while the next packets are read: take what they have ready.
    if (videoLane.isOpen()) takeDecoded(videoLane.decoded());
    if (videoLane.overlapped()) encodeFiltered(videoLane.filtered());
}

void AVTranscoder::Content::takeDecoded(VideoLane::DecodedList pictures) {
    for (VideoLane::Decoded& decoded : pictures) {
        decodedTiming = decoded.timing;
        onPicture(std::move(decoded.picture));
    }
}

// --- decoded media on its way to the encoders

void AVTranscoder::Content::onPicture(FramePtr picture) {
    // FFmpeg's best guess of the picture's time weighs its pts against its packet's dts: the
    // pts the demuxer makes up for packed B-frames (in AVI) runs ahead of the pictures and
    // would put one after its successor, which the frame-rate stage then drops.
    if (picture->best_effort_timestamp != AV_NOPTS_VALUE) {
        picture->pts = picture->best_effort_timestamp;
    }
    placeRawPicture(picture.get());
    const AVRational timeBase = videoFrameTimeBase();
    const std::optional<int64_t> at = toMicroseconds(picture->pts, timeBase);
    if (at && (*at < clipStartUs || *at >= clipEndUs)) return;
    if (at && !continuesPictures(*at)) return;
    timeline.origin().note(outputVideoIndex, picture->pts, timeBase);
    hold(outputVideoIndex, std::move(picture), {});
}

// A raw elementary stream has no timestamps: the parser's guesses put the pictures after the
// first key frame of an open group one picture late (0, 2, 3, ...), and the frame-rate stage
// filled the hole with a copy. Decoded in display order, they follow each other instead.
void AVTranscoder::Content::placeRawPicture(AVFrame* picture) {
    const AVFormatContext* format = input->formatContext();
    if (format == nullptr || !isRawMpegVideo(format->iformat->name)) return;
    if (nextRawPicture) picture->pts = *nextRawPicture;
    if (picture->pts != AV_NOPTS_VALUE) nextRawPicture = picture->pts + pictureDuration(picture);
}

bool AVTranscoder::Content::continuesPictures(int64_t atUs) {
    if (lastPictureUs) {
        int64_t gap = 0;
        if (__builtin_sub_overflow(atUs, *lastPictureUs, &gap) || gap > kMaxPictureGapUs ||
            gap < -kMaxPictureGapUs) {
            if (!pictureJumpLogged) {
                log(kTag, "picture time jumps by more than a minute: such pictures are left out.");
                pictureJumpLogged = true;
            }
            return false;
        }
    }
    lastPictureUs = atUs;
    return true;
}

void AVTranscoder::Content::onAudioFrame(FramePtr frame) {
    const AVRational timeBase = audioFrameTimeBase();
    frame = trimAudioFrame(std::move(frame), timeBase, clipStartUs, clipEndUs);
    if (!frame) return;
    timeline.origin().note(outputAudioIndex, frame->pts, timeBase);
    hold(outputAudioIndex, std::move(frame), {});
}

void AVTranscoder::Content::hold(int outputIndex, FramePtr frame, PacketPtr packet) {
    if (!timeline.isFixed()) {
        timeline.arrive();
        if (frame && outputIndex == outputAudioIndex && audioActive && encodesAhead(*frame)) {
            encodeAudioAhead(std::move(frame));
        } else {
            timeline.wait({outputIndex, std::move(frame), std::move(packet)});
        }
        if (timeline.due()) settleOrigin();
        return;
    }
    if (packet) {
        writeCopied(std::move(packet));
    } else if (outputIndex == outputVideoIndex && videoActive) {
        encodePicture(std::move(frame));
    } else {
        encodeAudio(std::move(frame));
    }
}

void AVTranscoder::Content::settleOrigin() {
    if (timeline.isFixed()) return;
    for (SourceTimeline::Held& item : timeline.fix(audioTimeBase)) {
        if (item.encoded) {
            PacketList packets;
            packets.push_back(std::move(item.packet));
            writeAudio(std::move(packets));
            continue;
        }
        hold(item.outputIndex, std::move(item.frame), std::move(item.packet));
    }
}

void AVTranscoder::Content::encodePicture(FramePtr picture) {
    buildFilterChain(picture.get());
    if (!videoFilter.isValid()) return;
    if (!firstPushedPictureUs) {
        firstPushedPictureUs = toMicroseconds(picture->pts, videoFrameTimeBase())
                                   .value_or(timeline.origin().microseconds());
    }
    lastPushedPicture = ownFrame(av_frame_clone(picture.get()));
    videoLane.filter(std::move(picture));
    encodeFiltered(videoLane.filtered());
}

void AVTranscoder::Content::closeFilterChain() {
    if (!videoFilter.isValid()) return;
    // The end of input is taken to be where the last picture began, so the frame-rate stage
    // would leave out the output pictures due within the last one's duration. A copy of it
    // stamped with its end marks the true end; being due only at that end, it is not output.
    // It lasts no time: FFmpeg 7 puts the end of input after the last picture's duration.
    // Without that stage the last picture is simply the last.
    if (pictureTimesKept) lastPushedPicture.reset();
    if (FramePtr tail = std::move(lastPushedPicture)) {
        tail->pts += pictureDuration(tail.get());
        compat::setFrameDuration(tail.get(), 0);
        videoLane.filter(std::move(tail));
    }
    encodeFiltered(videoLane.finishFilter());
}

int64_t AVTranscoder::Content::pictureDuration(const AVFrame* picture) const {
    if (const int64_t duration = compat::frameDuration(picture); duration > 0) return duration;
    const AVRational decoded =
        decodedTiming ? decodedTiming->frameRate : videoDecoder->codecContext()->framerate;
    const AVRational rate =
        decoded.num > 0
            ? decoded
            : AVRational{settings.videoSettings.frameRateNum, settings.videoSettings.frameRateDen};
    return std::max<int64_t>(av_rescale_q(1, av_inv_q(rate), videoFrameTimeBase()), 1);
}

void AVTranscoder::Content::encodeFiltered(FrameList pictures) {
    const VideoSettings& video = settings.videoSettings;
    // The Fps stage counts pictures at the job's rate; without it they keep the source's times.
    const AVRational frameTime = pictureTimesKept
                                     ? videoFilter.output().timeBase
                                     : AVRational{video.frameRateDen, video.frameRateNum};
    for (FramePtr& picture : pictures) {
        // A stopped job that has written pictures ends at the next step (see endTranscode):
        // what the filter gave is not queued for the encoder.
        if (videoWritten && job.stopAsked()) break;
        picture->pict_type = AV_PICTURE_TYPE_NONE;
        int64_t pts = av_rescale_q(picture->pts, frameTime, videoTimeBase);
        if (!videoShift) {
            // The first picture out of the chain is the first one pushed in: it keeps its
            // distance from the origin.
            const int64_t sinceOrigin =
                firstPushedPictureUs.value_or(0) - timeline.origin().microseconds();
            videoShift =
                pts - av_rescale_q(std::max<int64_t>(sinceOrigin, 0), kMicroseconds, videoTimeBase);
        }
        pts -= *videoShift;
        if (pts < 0 || (lastVideoPts && pts <= *lastVideoPts)) continue;
        lastVideoPts = pts;
        videoEncodeStage.encodeAt(videoEncoder, std::move(picture), pts);
    }
    writePackets(videoEncodeStage.ready(), outputVideoIndex);
}

void AVTranscoder::Content::encodeAudio(FramePtr frame) {
    const AVRational timeBase = audioFrameTimeBase();
    // Only audio that a full hold-back did not wait for can lie before the origin.
    frame = trimAudioFrame(std::move(frame), timeBase, timeline.origin().microseconds(),
                           kUnboundedEnd);
    if (!frame) return;
    timeline.placeAudio(toMicroseconds(frame->pts, timeBase), audioTimeBase);
    // Audio encoded ahead went to the encoder directly, before the origin was fixed; from
    // here on only the stage's thread uses it.
    audioLane.encodeOnThread(kQueuedAudioFrames);
    writeAudio(audioLane.encode(convertAudio(std::move(frame))));
}

// The encoder numbers samples one after the other: a gap in the input's timestamps would
// pull all later audio ahead of its pictures.
FrameList AVTranscoder::Content::convertAudio(FramePtr frame) {
    FrameList out;
    const std::optional<int64_t> atUs = toMicroseconds(frame->pts, audioFrameTimeBase());
    if (atUs && nextAudioUs && frame->sample_rate > 0) {
        int64_t gapUs = 0;
        if (!__builtin_sub_overflow(*atUs, *nextAudioUs, &gapUs) && gapUs > kMinAudioGapUs &&
            gapUs <= kMaxPictureGapUs) {
            log(kTag, "audio resumes after a gap of " + std::to_string(gapUs / 1000) +
                          " ms: the gap is filled with silence.");
            int64_t missing = av_rescale(gapUs, frame->sample_rate, 1000000);
            while (missing > 0) {
                const int piece = static_cast<int>(std::min<int64_t>(missing, kSilencePiece));
                FramePtr silence = silenceLike(*frame, piece);
                if (!silence) break;
                out.splice(out.end(), audioLane.convert(std::move(silence)));
                missing -= piece;
            }
        }
    }
    if (atUs && frame->sample_rate > 0) {
        nextAudioUs = *atUs + av_rescale(frame->nb_samples, 1000000, frame->sample_rate);
    }
    out.splice(out.end(), audioLane.convert(std::move(frame)));
    return out;
}

// The origin is the earliest first time of all streams, so audio from the first audio time on
// cannot lie before it: nothing of it is trimmed, and the origin only moves its timestamps.
// Encoding it while the video decoder is still filling its threads keeps that work off the
// way of the first pictures.
bool AVTranscoder::Content::encodesAhead(const AVFrame& frame) const {
    const std::optional<int64_t> first = timeline.origin().firstMicroseconds(outputAudioIndex);
    const std::optional<int64_t> at = toMicroseconds(frame.pts, audioFrameTimeBase());
    if (!first || !at || *at < *first) return false;
    // Frames reach the encoder in their order: none may be waiting before this one.
    return !timeline.frameWaiting(outputAudioIndex);
}

void AVTranscoder::Content::encodeAudioAhead(FramePtr frame) {
    timeline.audioAhead(toMicroseconds(frame->pts, audioFrameTimeBase()));
    for (PacketPtr& packet : audioLane.encode(convertAudio(std::move(frame))))
        timeline.wait({outputAudioIndex, {}, std::move(packet), true});
}

// The encoder counts from 0, and its packets may come from frames given to it before the
// origin was fixed: the offset goes on the packets, the same for all of them.
void AVTranscoder::Content::writeAudio(PacketList packets) {
    const int64_t offset = timeline.audioOffset();
    for (PacketPtr& packet : packets) {
        for (int64_t* time : {&packet->pts, &packet->dts}) {
            if (*time != AV_NOPTS_VALUE) *time += offset;
        }
        liftAviPriming(*packet);
    }
    writePackets(std::move(packets), outputAudioIndex);
}

// The encoder's priming puts the first audio packets before 0. AVI cannot hold that: its
// muxer would move every stream later, and the video, counted in whole pictures, would get a
// hole after its first picture. AVI players play the priming anyway, so the audio starts at 0.
void AVTranscoder::Content::liftAviPriming(AVPacket& packet) {
    if (outputExtension != "avi" || packet.dts == AV_NOPTS_VALUE) return;
    if (!aviAudioLift) aviAudioLift = std::max<int64_t>(-packet.dts, 0);
    if (*aviAudioLift == 0) return;
    packet.dts += *aviAudioLift;
    if (packet.pts != AV_NOPTS_VALUE) packet.pts += *aviAudioLift;
}

void AVTranscoder::Content::writePackets(PacketList packets, int outputIndex) {
    if (outputIndex == outputVideoIndex && !packets.empty()) videoWritten = true;
    if (!writeReady(*output, std::move(packets), outputIndex)) {
        log(kTag, "output writes fail: the job ends.");
    }
}

// --- end of a job

void AVTranscoder::Content::drainTranscode() {
    if (videoActive) {
        videoLane.ensureOpen(*videoDecoder, videoFilter, "video");
        takeDecoded(videoLane.drainDecoder());
        // The decoder's thread is idle from here on: its context may be read again.
        decodedTiming.reset();
    }
    if (audioActive) {
        for (FramePtr& frame : audioLane.flushDecoder()) onAudioFrame(std::move(frame));
    }
    settleOrigin();
    if (videoActive) {
        // The frame-rate stage keeps pictures back to decide between dropping and duplicating.
        closeFilterChain();
        videoLane.logTimes();
        writePackets(videoEncodeStage.finish(videoEncoder), outputVideoIndex);
    }
    if (audioActive) {
        writeAudio(audioLane.drain());
    }
}

void AVTranscoder::Content::endTranscode(JobEnd end) {
    // Until the first picture is written, what the job holds is little and is all it would
    // write: a stop then drains it as the end of the input does.
    const bool written = timeline.isFixed() && (!videoActive || videoWritten);
    if (end == JobEnd::Completed || (end == JobEnd::Stopped && !written)) {
        if (!outputRefused()) drainTranscode();
    } else if (end == JobEnd::Stopped && !outputRefused()) {
        // A stop waits neither for the pictures queued before the encoder (or still in the
        // decoder and the filter) nor for those the encoder holds back: they are dropped,
        // and the file ends with the packets the encoder has given. A slow encoder behind a
        // full queue would otherwise keep a stopped job running for as long as the queue
        // lasts; only the picture being encoded is waited for.
        if (videoActive) {
            writePackets(videoEncodeStage.ready(), outputVideoIndex);
            videoEncodeStage.reset();
            videoLane.close();
        }
        if (audioActive) writeAudio(audioLane.drain());
    }
    closeJob(end, traceTranscodeEnd);
}

void AVTranscoder::Content::closeJob(JobEnd end, ClosingLine endLine) {
    const RunEnd run = concludeRun(*output, end);
    if (run.end == JobEnd::Failed && end != JobEnd::Failed) logLostOutput(run.verdict.written);
    input->close();
    endJob(run.end, endLine);
}

}  // namespace tessara
