// The run of an AVTranscoder2: one packet per step, and at the end of each source its drain,
// the move to the next source and, after the last, the end of the job.
#include <optional>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "exec/log.h"
#include "exec/trace_lines.h"
#include "media/colour.h"
#include "media/compat.h"
#include "media/filter_stages.h"
#include "media/media_time.h"
#include "media/pipeline_step.h"
#include "media/utils.h"
#include "merger/merge_chain.h"
#include "merger/transcoder2_content.h"

namespace tessara {
namespace {

constexpr std::string_view kTag = LogTag::avtranscoder2;

}  // namespace

void AVTranscoder2::Content::runStep() {
    if (output->refused()) {
        finishJob(JobEnd::Failed);
        return;
    }
    StepRead read = nextTurn(job, *input);
    switch (read.turn) {
        case StepTurn::Stopped: endOfSource(true); return;
        case StepTurn::Paused:
        case StepTurn::Retry: postRunStep(); return;
        case StepTurn::GivenUp:
            log(kTag, "too many read errors, the source ends here.");
            endOfSource(false);
            return;
        case StepTurn::InputEnded: endOfSource(false); return;
        case StepTurn::Packet: break;
    }
    PacketPtr packet = std::move(read.packet);
    const int index = packet->stream_index;
    bool goOn = true;
    if (audio.present && index == audio.inputIndex) {
        goOn = takeAudioPacket(std::move(packet));
    } else if (video.present && index == video.inputIndex) {
        goOn = takeVideoPacket(std::move(packet));
    }
    if (!goOn) {
        endOfSource(false);
        return;
    }
    reportProgress(false);
    postRunStep();
}

// Records the packet's time; false when it lies at or past the trim end (the packet is unused).
bool AVTranscoder2::Content::notePacket(const AVPacket& packet) {
    const AVRational timeBase = input->stream(static_cast<unsigned>(packet.stream_index))->time_base;
    const std::optional<int64_t> time = timeline.see(packet, timeBase);
    if (!time) return true;
    return !(config.trim && *time >= mediaInstantUs(input->formatContext(), config.endMs) / 1000);
}

bool AVTranscoder2::Content::takeAudioPacket(PacketPtr packet) {
    if (!notePacket(*packet)) return false;
    for (FramePtr& frame : audio.lane.decode(std::move(packet))) decodeAudioFrame(std::move(frame));
    return true;
}

bool AVTranscoder2::Content::takeVideoPacket(PacketPtr packet) {
    if (!notePacket(*packet)) return false;
    videoLane.ensureOpen(video.decoder, video.filter, "video");
    videoLane.decode(std::move(packet));
    takeVideoPictures();
    return true;
}

// The lane's stages work on while the next packets are read: takes what they have ready.
void AVTranscoder2::Content::takeVideoPictures() {
    for (VideoLane::Decoded& decoded : videoLane.decoded()) {
        filterAndEncode(std::move(decoded.picture));
    }
    if (videoLane.overlapped()) {
        for (FramePtr& filtered : videoLane.filtered()) encodeVideo(std::move(filtered));
    }
}

void AVTranscoder2::Content::decodeAudioFrame(FramePtr frame) {
    for (FramePtr& converted : audio.lane.convert(std::move(frame))) {
        encodeAudio(std::move(converted));
    }
}

void AVTranscoder2::Content::encodeAudio(FramePtr frame) {
    const int64_t offset = timeline.audioOffset(audio.encoderTimeBase);
    const int samples = frame->nb_samples;
    write(audio.lane.encodeShifted(std::move(frame), offset), audio.outputIndex);
    timeline.audioEncoded(offset, samples);
}

// An empty frame drains the graph.
void AVTranscoder2::Content::filterAndEncode(FramePtr frame) {
    if (frame && !video.filter.isValid()) {
        Transcoder2ChainSettings chain;
        chain.rotation = video.rotation;
        chain.target = PictureSize{static_cast<uint32_t>(config.video.width),
                                   static_cast<uint32_t>(config.video.height)};
        chain.caption = config.caption;
        chain.frameRateNum = config.video.frameRateNum;
        chain.frameRateDen = config.video.frameRateDen;
        chain.outputExtension = extension;
        const AVCodecContext* decoder = video.decoder.codecContext();
        chain.decoderCodecId = decoder->codec_id;
        FilterStageList stages;
        append_colour_stages(stages, frame.get(), decoder);
        FilterStageList fitted = transcoder2_chain(chain);
        stages.insert(stages.end(), fitted.begin(), fitted.end());
        video.filter = VideoFilter(filter_source_params(decoder), std::move(stages));
    }
    if (!video.filter.isValid()) return;
    videoLane.filter(std::move(frame));
    for (FramePtr& filtered : videoLane.filtered()) encodeVideo(std::move(filtered));
}

void AVTranscoder2::Content::encodeVideo(FramePtr frame) {
    frame->pict_type = AV_PICTURE_TYPE_NONE;
    const AVRational frameTimeBase{config.video.frameRateDen, config.video.frameRateNum};
    const AVRational timeBase = video.encoderTimeBase;
    const int64_t pts = av_rescale_q(timeline.sourceStartMs(), kMilliseconds, timeBase) +
                        av_rescale_q(frame->pts, frameTimeBase, timeBase);
    video.encodeStage.encodeAt(video.encoder, std::move(frame), pts);
    write(video.encodeStage.ready(), video.outputIndex);
}

// A refused write is told at the end of the job, where the output's rule fails it.
void AVTranscoder2::Content::write(PacketList packets, int outputIndex) {
    writeReady(*output, std::move(packets), outputIndex);
}

// ---- end of a source -------------------------------------------------------------------------

void AVTranscoder2::Content::endOfSource(bool stopped) {
    const bool last = config.sources.empty();
    drainSource();
    // A stopped job ends here too. Without the encoders' last packets the container's header
    // stays incomplete: FLAC's stream info would state no length at all.
    if (last || stopped) drainEncoders();
    timeline.endSource(input->formatContext());
    closeSource();
    if (!stopped && !last) {
        if (openNextSource() == 0) {
            postRunStep();
            return;
        }
        // The job ends here: what the resampler and the encoders hold is already part of it.
        drainEncoders();
    }
    finishJob(stopped ? JobEnd::Stopped : JobEnd::Completed);
}

// Pictures and samples that the current source's decoders still hold belong to that source.
void AVTranscoder2::Content::drainSource() {
    if (video.decoder.isOpen()) {
        videoLane.ensureOpen(video.decoder, video.filter, "video");
        for (VideoLane::Decoded& decoded : videoLane.drainDecoder()) {
            filterAndEncode(std::move(decoded.picture));
        }
    }
    // The graph is rebuilt for the next source: what it holds goes out now.
    if (video.filter.isValid()) {
        for (FramePtr& filtered : videoLane.finishFilter()) encodeVideo(std::move(filtered));
    }
    videoLane.logTimes();
    for (FramePtr& frame : audio.lane.flushDecoder()) decodeAudioFrame(std::move(frame));
}

void AVTranscoder2::Content::drainEncoders() {
    if (video.present && video.encoder.isOpen()) {
        write(video.encodeStage.finish(video.encoder), video.outputIndex);
    }
    if (audio.present && audio.lane.isOpen()) {
        for (FramePtr& frame : audio.lane.drainConverter()) encodeAudio(std::move(frame));
        write(audio.lane.finishEncoder(), audio.outputIndex);
    }
}

void AVTranscoder2::Content::closeSource() {
    videoLane.close();
    input->close();
    video.decoder.close();
    audio.lane.closeDecoder();
    video.filter.reset();
    audio.lane.restartSampleCount();
}

int AVTranscoder2::Content::openNextSource() {
    if (config.sources.empty()) return -1;
    const std::string path = takeFront(config.sources);
    input.emplace(path, OptionMap{});
    if (!input->isOpen()) return refuseSource(path, "cannot be opened");
    // A block whose stream this source lacks takes no packets from it; the decoder it keeps is
    // the previous source's, already drained.
    if (video.present) video.inputIndex = -1;
    if (audio.present) audio.inputIndex = -1;
    const int bestVideo = jobVideoStream(*input, path);
    if (bestVideo != -1 && config.hasVideo && video.encoder.isOpen()) {
        AVStream* stream = input->stream(static_cast<unsigned>(bestVideo));
        video.decoder = Decoder(stream, setDecoderThreads, {});
        if (!video.decoder.isOpen()) return refuseSource(path, "has a video stream that cannot be decoded");
        video.rotation = compat::rotationDegrees(stream);
        video.present = true;
        video.inputIndex = bestVideo;
    }
    if (config.hasAudio && audio.lane.isOpen()) {
        const int bestAudio = input->bestAudioStream();
        if (bestAudio != -1) {
            if (!audio.lane.reopen(input->stream(static_cast<unsigned>(bestAudio)))) {
                return refuseSource(path, "has an audio stream that cannot be decoded");
            }
            audio.present = true;
            audio.inputIndex = bestAudio;
            audio.encoderTimeBase = AVRational{1, config.audio.sampleRate};
        }
    }
    if (video.inputIndex == -1 && audio.inputIndex == -1) {
        log(kTag, "source " + redactUrl(path) + " has no stream for the output: nothing of it is used.");
    }
    ++sourceIndex;
    return 0;
}

// A later source that gives nothing is reported, not skipped: the job ends with what the
// earlier sources gave.
int AVTranscoder2::Content::refuseSource(const std::string& path, std::string_view why) {
    log(kTag, "source " + redactUrl(path) + " " + std::string(why) + ": the merge ends here.");
    truncated = true;
    return -2;
}

void AVTranscoder2::Content::releasePipeline() {
    input.reset();
    output.reset();
    videoLane.close();
    video.encodeStage.reset();
    video = Transcoder2Video{};
    audio = Transcoder2Audio{};
}

void AVTranscoder2::Content::finishJob(JobEnd end) {
    const RunEnd run =
        concludeRun(*output, end == JobEnd::Completed && truncated ? JobEnd::Truncated : end);
    releasePipeline();
    returnFreeMemory();
    if (run.end == JobEnd::Failed) {
        log(kTag, run.verdict.nothingWritten()
                      ? "nothing of the sources was written: the merge fails."
                      : "the output could not be written.");
    }
    // From here on only reports: a start() made from inside them may already take the content.
    job.finish(run.end, traceTranscodeMergeEnd);
}

}  // namespace tessara
