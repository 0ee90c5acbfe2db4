#include "merger/av_transcoder2.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "exec/job.h"
#include "exec/progress_gate.h"
#include "media/audio_lane.h"
#include "media/compat.h"
#include "media/decoder.h"
#include "media/encode_stage.h"
#include "media/encoder.h"
#include "media/file_input.h"
#include "media/job_codes.h"
#include "media/sink.h"
#include "media/colour.h"
#include "media/filter_stages.h"
#include "exec/log.h"
#include "exec/trace_lines.h"
#include "media/media_time.h"
#include "media/pipeline_step.h"
#include "media/utils.h"
#include "media/video_filter.h"
#include "media/video_lane.h"
#include "mediainfo/config_check.h"
#include "mediainfo/encoder_policy.h"
#include "mediainfo/limits_table.h"
#include "merger/merge_chain.h"
#include "merger/merge_timing.h"

namespace tessara {
namespace {

constexpr std::string_view kTag = LogTag::avtranscoder2;
constexpr std::chrono::milliseconds kProgressInterval{100};
constexpr AVRational kDefaultVideoTimeBase{1, 60};

void printStartDump(const Transcoder2Config& c) {
    traceMergeStart({c.inputPath, c.outputPath, c.hasVideo, c.hasAudio, c.trim, c.startMs,
                     c.endMs, c.caption, c.reservedFlag, c.reservedValue1, c.reservedValue2,
                     c.reservedText, c.mode, static_cast<int>(c.video.codecId), c.video.width,
                     c.video.height, c.video.bitRate, c.video.frameRate,
                     static_cast<int>(c.audio.codecId), c.audio.channels, c.audio.sampleRate,
                     c.audio.bitRate});
}

int refuse(int code, std::string_view text) {
    log(kTag, text);
    return code;
}

int checkConfig(const Transcoder2Config& c) {
    if (c.sources.empty() || c.outputPath.size() < 3 || sameFileAsAny(c.sources, c.outputPath)) {
        return refuse(AVTranscoder2::NoSources, "config_ err -1");
    }
    if (const int result = checkMode(kTag, c.mode)) return result;
    if (c.mode == 1) return refuse(AVTranscoder2::BadMode, "stream copy (mode 1) is not supported.");
    if (const int result = checkStreams(kTag, c.hasVideo, c.hasAudio)) return result;
    if (const int result = checkClip(kTag, c.trim, c.startMs, c.endMs)) return result;
    if (c.hasVideo) {
        const Transcoder2VideoConfig& v = c.video;
        if (v.width < 1 || v.height < 1 || v.bitRate < 1 || !(v.frameRate > 0.0f)) {
            return refuse(AVTranscoder2::BadVideo, "video_config_ error -5");
        }
        if (const int result = checkVideoCodec(kTag, v.codecId)) return result;
    }
    if (c.hasAudio) {
        const Transcoder2AudioConfig& a = c.audio;
        if (const int result = checkAudioValues(kTag, a.channels, a.sampleRate, a.bitRate)) {
            return result;
        }
        if (const int result = checkAudioCodec(kTag, a.codecId)) return result;
    }
    return 0;
}


bool setDecoderThreads(AVCodecContext* context) {
    context->thread_count = codecThreadCount();
    return true;
}

struct VideoBlock {
    bool present = false;
    int inputIndex = -1;
    int outputIndex = -1;
    AVRational encoderTimeBase = kDefaultVideoTimeBase;
    Decoder decoder;
    Encoder encoder;
    // Runs `encoder` from the first filtered picture on. Declared after it, so it ends first;
    // reset it before the block is assigned, which replaces the encoder first.
    VideoEncodeRun encodeStage;
    VideoFilter filter;
    int rotation = 0;
};

struct AudioBlock {
    bool present = false;
    int inputIndex = -1;
    int outputIndex = -1;
    AVRational encoderTimeBase{1, 1};
    AudioLane lane;
};

struct Callbacks {
    AVTranscoder2::StateFn state = nullptr;
    AVTranscoder2::FinishFn finish = nullptr;
    AVTranscoder2::ErrorFn error = nullptr;
    AVTranscoder2::PercentFn percent = nullptr;
    AVTranscoder2::ProgressFn progress = nullptr;
    void* userData = nullptr;
};

// The final reports of a merge through the decoders, by how it ends. A later source that
// gives nothing is reported at once and the job ends with what the earlier ones gave.
constexpr JobKind kTranscoder2Job{
    .endings =
        {
            .completed = {JobReport::finalProgress(), JobReport::finish(1),
                          JobReport::state(kStateIdle)},
            .stopped = {JobReport::finish(0), JobReport::state(kStateIdle)},
            .failed = {JobReport::error(), JobReport::finish(0), JobReport::state(kStateIdle)},
            .truncated = {JobReport::error(), JobReport::state(kStateIdle),
                          JobReport::finalProgress(), JobReport::finish(1),
                          JobReport::state(kStateIdle)},
            .setupFailed = {JobReport::error(), JobReport::state(kStateIdle)},
        },
    .error = {kErrorFileOpen, kFileOpenText},
    .running = JobReport::state(kStateRunning),
    .pausable = false,
    .paused = {},
};

}  // namespace

struct AVTranscoder2::Content final : JobHost {
    std::mutex callbackMutex;
    Callbacks callbacks;  // guarded by callbackMutex

    // Everything below belongs to the job's steps while busy.
    Transcoder2Config config;
    std::optional<FileInput> input;
    std::optional<Sink> output;
    VideoBlock video;
    // Decodes and filters `video` on threads of its own from its first filtered picture on;
    // declared after it, so it ends first. Closed before the block or its decoder is replaced.
    VideoLane videoLane;
    AudioBlock audio;
    JoinedTimeline timeline;
    int sourceIndex = 0;
    std::string extension;
    ProgressGate progressGate;
    // A later source could not be used: the job ends with what the earlier ones gave.
    bool truncated = false;

    // Last member: destroyed first, so no step outlives the fields above.
    Job job{kTranscoder2Job, *this};

    Callbacks currentCallbacks() {
        std::lock_guard lock(callbackMutex);
        return callbacks;
    }

    void setUp();
    bool setUpVideo(int index, std::vector<AVCodecContext*>& encoders);
    bool setUpAudio(int index, std::vector<AVCodecContext*>& encoders);
    void applyVideoExtensionRules();
    bool seekToStart();
    void failSetUp(int errorNo, const char* text);
    void runStep();
    void postRunStep() {
        job.post([this] { runStep(); });
    }
    bool takeAudioPacket(PacketPtr packet);
    bool takeVideoPacket(PacketPtr packet);
    void takeVideoPictures();
    bool notePacket(const AVPacket& packet);
    void decodeAudioFrame(FramePtr frame);
    void encodeAudio(FramePtr frame);
    void filterAndEncode(FramePtr frame);
    void encodeVideo(FramePtr frame);
    void write(PacketList packets, int outputIndex);
    void endOfSource(bool stopped);
    void drainSource();
    void drainEncoders();
    void closeSource();
    int openNextSource();
    int refuseSource(const std::string& path, std::string_view why);
    void finishJob(JobEnd end);
    void releasePipeline();

    void reportState(int s, int) override { reportState(s); }
    void reportState(int s);
    void reportError(int errorNo, const char* text) override;
    void reportFinish(int completed) override;
    void reportFinalProgress() override { reportProgress(true); }
    void taskFailed(const char* what) override;
    void abandon() override;
    void closingLine(ClosingLine line) override { line(); }
    void reportProgress(bool final);
};

// ---- reports ---------------------------------------------------------------------------------

void AVTranscoder2::Content::reportState(int s) {
    const Callbacks cb = currentCallbacks();
    traceTranscoder2State(s, reinterpret_cast<intptr_t>(cb.userData));
    if (cb.state) cb.state(s, cb.userData);
}

void AVTranscoder2::Content::reportError(int errorNo, const char* text) {
    const Callbacks cb = currentCallbacks();
    traceTranscoder2Error(errorNo, reinterpret_cast<intptr_t>(cb.userData));
    if (cb.error) cb.error(errorNo, text, cb.userData);
}

void AVTranscoder2::Content::reportFinish(int completed) {
    const Callbacks cb = currentCallbacks();
    if (cb.finish) cb.finish(completed, cb.userData);
}

void AVTranscoder2::Content::reportProgress(bool final) {
    float percent = 100.0f;
    if (!final) {
        if (!progressGate.pass(kProgressInterval)) return;
        const AVFormatContext* context = input->formatContext();
        percent = sourcePercent(timeline.reachedMs(), containerStartMs(context),
                                containerDurationMs(context));
    }
    const Callbacks cb = currentCallbacks();
    if (cb.percent) cb.percent(percent, cb.userData);
    if (cb.progress) cb.progress(sourceIndex, percent, cb.userData);
}

void AVTranscoder2::Content::taskFailed(const char* what) {
    log(kTag, what != nullptr ? std::string("task failed: ") + what : std::string("task failed."));
}

void AVTranscoder2::Content::abandon() {
    if (output) output->discard();
    releasePipeline();
    returnFreeMemory();
}

// ---- set-up ----------------------------------------------------------------------------------

void AVTranscoder2::Content::setUp() {
    timeline = {};
    sourceIndex = 0;
    truncated = false;
    videoLane.close();
    video.encodeStage.reset();
    video = VideoBlock{};
    audio = AudioBlock{};
    extension = fileExtension(config.outputPath);

    const std::string path = takeFront(config.sources);
    input.emplace(path, OptionMap{});
    if (!input->isOpen()) {
        failSetUp(kErrorFileOpen, kFileOpenText);
        return;
    }
    std::vector<AVCodecContext*> encoders;
    // Looked up even without hasVideo, as the stream-not-found line of an audio file tells.
    const int bestVideo = jobVideoStream(*input, path);
    if (bestVideo != -1 && config.hasVideo && !isAudioFile(config.inputPath)) {
        setUpVideo(bestVideo, encoders);
    }
    if (config.hasAudio) {
        const int bestAudio = input->bestAudioStream();
        if (bestAudio != -1) setUpAudio(bestAudio, encoders);
    }
    if (!video.present && !audio.present) {
        failSetUp(kErrorFileOpen, kFileOpenText);
        return;
    }
    ++sourceIndex;
    if (config.trim && config.startMs > 0 && !seekToStart()) {
        failSetUp(kErrorStartTime, kStartTimeText);
        return;
    }
    output.emplace(config.outputPath, encoders, [](AVStream*) { return true; },
                   outputFormatFor(extension));
    if (!output->isOpen()) {
        log(kTag, "the output cannot be written: " + output->openFailure());
        failSetUp(kErrorFileOpen, kFileOpenText);
        return;
    }
    job.run([this] { runStep(); });
}

void AVTranscoder2::Content::applyVideoExtensionRules() {
    traceExtension(extension);
    applyMxfRule(config.video, extension);
    video.encoderTimeBase = videoEncoderTimeBase(kMergerVideoPolicy, config.video, extension);
}

bool AVTranscoder2::Content::setUpVideo(int index, std::vector<AVCodecContext*>& encoders) {
    AVStream* stream = input->stream(static_cast<unsigned>(index));
    video.decoder = Decoder(stream, setDecoderThreads, {});
    if (!video.decoder.isOpen()) return false;
    video.rotation = compat::rotationDegrees(stream);
    applyVideoExtensionRules();

    const AVCodecContext* decoder = video.decoder.codecContext();
    VideoEncoderRequest request;
    request.video = config.video;
    request.timeBase = video.encoderTimeBase;
    request.extension = extension;
    request.mode = config.mode;
    const VideoParams params = videoEncoderParams(kMergerVideoPolicy, decoder, request);
    config.video = request.video;
    const PictureSize upright = rotated_size(
        video.rotation,
        {static_cast<uint32_t>(decoder->width), static_cast<uint32_t>(decoder->height)});
    const bool resampled = upright.width != static_cast<uint32_t>(params.width) ||
                           upright.height != static_cast<uint32_t>(params.height);
    video.encoder =
        openVideoEncoder(kMergerVideoPolicy, decoder, params, std::move(request), resampled);
    if (!video.encoder.isOpen()) {
        video.decoder.close();
        return false;
    }
    video.present = true;
    video.inputIndex = index;
    video.outputIndex = 0;
    encoders.push_back(video.encoder.codecContext());
    return true;
}

bool AVTranscoder2::Content::setUpAudio(int index, std::vector<AVCodecContext*>& encoders) {
    AudioParams output;
    output.codecId = config.audio.codecId;
    output.channelLayout = compat::defaultChannelMask(config.audio.channels);
    output.sampleRate = config.audio.sampleRate;
    const AudioLane::Opening opening =
        audio.lane.open(input->stream(static_cast<unsigned>(index)), output,
                        audioEncoderOptions(kMergerAudioPolicy, config.audio.bitRate),
                        kMergerAudioPolicy.lane);
    if (opening != AudioLane::Opening::Opened) return false;
    audio.encoderTimeBase = AVRational{1, config.audio.sampleRate};
    audio.present = true;
    audio.inputIndex = index;
    audio.outputIndex = video.present ? 1 : 0;
    encoders.push_back(audio.lane.encoder().codecContext());
    return true;
}

bool AVTranscoder2::Content::seekToStart() {
    const int index = video.present ? video.inputIndex : audio.inputIndex;
    if (input->stream(static_cast<unsigned>(index)) == nullptr) return false;
    // The trim counts from the start of the media.
    return input->seekToKeyFrame(index, mediaInstantUs(input->formatContext(), config.startMs));
}

void AVTranscoder2::Content::failSetUp(int errorNo, const char* text) {
    releasePipeline();
    job.fail({errorNo, text});
}

// ---- run -------------------------------------------------------------------------------------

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
    video = VideoBlock{};
    audio = AudioBlock{};
}

void AVTranscoder2::Content::finishJob(JobEnd end) {
    const RunEnd run =
        concludeRun(*output, end == JobEnd::Completed && truncated ? JobEnd::Truncated : end);
    releasePipeline();
    returnFreeMemory();
    if (run.end == JobEnd::Failed) {
        log(kTag, run.verdict.nothingWritten() ? "nothing of the sources was written: the merge fails."
                                               : "the output could not be written.");
    }
    // From here on only reports: a start() made from inside them may already take the content.
    job.finish(run.end, traceTranscodeMergeEnd);
}

// ---- the instance ----------------------------------------------------------------------------

AVTranscoder2::AVTranscoder2() : content_(std::make_unique<Content>()) {}

AVTranscoder2::~AVTranscoder2() { stopAndWait(); }

void AVTranscoder2::setCallback(StateFn state, FinishFn finish, ErrorFn error, PercentFn percent,
                                ProgressFn progress, void* userData) {
    std::lock_guard lock(content_->callbackMutex);
    content_->callbacks = Callbacks{state, finish, error, percent, progress, userData};
}

int AVTranscoder2::start(Transcoder2Config config) {
    printStartDump(config);
    Content& c = *content_;
    // Only the start that claimed the job writes the configuration: a start meanwhile is refused.
    if (!c.job.claim()) return 0;
    c.video.present = false;
    c.audio.present = false;
    c.config = std::move(config);
    const int result = checkConfig(c.config);
    if (result != 0) {
        c.job.unclaim();
        return result;
    }
    Transcoder2VideoConfig& v = c.config.video;
    if (c.config.hasVideo && (v.frameRateNum <= 0 || v.frameRateDen <= 0)) {
        const AVRational rate = encodingFrameRate(v.frameRate);
        v.frameRateNum = rate.num;
        v.frameRateDen = rate.den;
    }
    c.progressGate.restart();
    try {
        c.job.post([&c] { c.setUp(); });
    } catch (const std::exception& e) {
        log(kTag, std::string("the job cannot be started: ") + e.what());
        c.job.unclaim();
        return NotStarted;
    }
    return 0;
}

int AVTranscoder2::stop() {
    // Lands between two steps, and behind a set-up still queued.
    content_->job.stop();
    return 0;
}

bool AVTranscoder2::isBusy() const { return content_->job.busy(); }

void AVTranscoder2::stopAndWait() { content_->job.stopAndWait(); }

}  // namespace tessara
