#include "merger/av_merger.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "exec/thread_pool.h"
#include "exec/job.h"
#include "exec/progress_gate.h"
#include "media/file_input.h"
#include "media/job_codes.h"
#include "media/media_time.h"
#include "media/metadata.h"
#include "media/sink.h"
#include "media/source_clock.h"
#include "exec/log.h"
#include "exec/trace_lines.h"
#include "media/packet_timer.h"
#include "media/pipeline_step.h"
#include "media/utils.h"
#include "mediainfo/media_probe.h"
#include "merger/packet_forms.h"
#include "merger/av_transcoder2.h"
#include "merger/merge_templates.h"
#include "merger/merge_timing.h"

namespace tessara {
namespace {

constexpr std::string_view kTag = LogTag::avmerger;
constexpr std::chrono::milliseconds kProgressInterval{10};
constexpr int kDefaultFlacBitRate = 100000;
// How far the reordered pictures' first dts may lie before the merged file's 0.
constexpr int64_t kMaxReorderLeadUs = 500000;

// One output stream of the copy route and the current source's stream that feeds it.
struct Block : TemplateSlot {
    bool present = false;
    int inputIndex = -1;
    int64_t lastDts = kNoDts;  // in the template's time base
    bool placed = false;       // a packet of the current source was placed
    // One tick of the output stream's time base, in the template's: a coarser muxer time base
    // (Matroska's milliseconds) would otherwise give two packets at a join the same time.
    int64_t dtsStep = 1;
    PacketForm form;  // the current source's packets to the template's form
};

struct Callbacks {
    AVMerger::StateFn state = nullptr;
    AVMerger::FinishFn finish = nullptr;
    AVMerger::ErrorFn error = nullptr;
    AVMerger::ProgressFn progress = nullptr;
    int userData = 0;
};

// The final reports of a merge by copying, by how it ends.
constexpr JobKind kCopyMergeJob{
    .endings =
        {
            .completed = {JobReport::state(kStateIdle), JobReport::finish(1)},
            .stopped = {JobReport::state(kStateIdle), JobReport::finish(0)},
            .failed = {JobReport::error(), JobReport::state(kStateIdle), JobReport::finish(0)},
            .truncated = {JobReport::error(), JobReport::state(kStateIdle), JobReport::finish(1)},
            .setupFailed = {JobReport::error(), JobReport::state(kStateIdle)},
        },
    .error = {kErrorFileOpen, kFileOpenText},
    .running = JobReport::state(kStateRunning),
    .pausable = false,
    .paused = {},
};

}  // namespace

struct AVMerger::Content final : JobHost {
    // The last state the FLAC transcoder reported.
    std::atomic<int> flacState{0};
    // Serialises start() and stop() of one merger.
    std::mutex controlMutex;

    std::mutex callbackMutex;
    Callbacks callbacks;  // guarded by callbackMutex

    // Written by start() only while no job is busy; otherwise the copy job's.
    std::list<std::string> sources;
    std::string outputPath;
    std::optional<FileInput> input;
    std::optional<Sink> output;
    CopiedVideoTiming videoTiming;  // the current source's
    SourceClock sourceClock;        // the current source's
    std::vector<StreamTemplate> templates;  // of the output streams, by output index
    Block video;
    Block audio;
    JoinedTimeline timeline;
    int sourceIndex = 0;
    ProgressGate progressGate;

    // Created by the first FLAC start and kept: the next FLAC start may come from inside one of
    // its callbacks, on its own worker, where releasing it would wait for itself. Its reports
    // use the fields above.
    std::unique_ptr<AVTranscoder2> transcoder;  // guarded by controlMutex
    // The copy route's. Last: destroyed first, so no step outlives the fields above.
    Job job{kCopyMergeJob, *this};

    Callbacks currentCallbacks() {
        std::lock_guard lock(callbackMutex);
        return callbacks;
    }
    bool isBusy() const {
        return flacState != 0 || job.busy() || (transcoder && transcoder->isBusy());
    }

    int startFlac();
    void prepare();
    void failPreparation();
    int openNextSource();
    bool matchesTemplates() const;
    void runStep();
    bool copyPacket(PacketPtr packet, int64_t startMs, std::optional<int64_t> durationMs);
    // copyPacket, through the video timing for video packets without any timestamps.
    bool copyTimed(PacketPtr packet, int64_t startMs, std::optional<int64_t> durationMs);
    Block* blockFor(int streamIndex);
    void holdFirstPacket(Block& block, const AVPacket& packet);
    void throttledProgress(float percent);
    // Truncated: a later source could not be used; Failed: the output refused a packet.
    void finish(JobEnd end);

    void reportState(int s, int) override { reportState(s); }
    void reportState(int s);
    void reportError(int errorNo, const char* text) override;
    void reportFinish(int completed) override;
    void reportFinalProgress() override {}
    void taskFailed(const char* what) override;
    void abandon() override;
    void closingLine(ClosingLine) override {}
    void reportProgress(int index, float percent);

    // Relays of the FLAC transcoder's reports; `context` is this content.
    static void relayFlacState(int s, void* context);
    static void flacFinish(int completed, void* context);
    static void flacError(int errorNo, const char* text, void* context);
    static void flacPercent(float, void*) {}
    static void flacProgress(int index, float percent, void* context);
};

// ---- reports ---------------------------------------------------------------------------------

void AVMerger::Content::reportState(int s) {
    const Callbacks cb = currentCallbacks();
    traceMergerState(s, cb.userData);
    if (cb.state) cb.state(s, cb.userData);
}

void AVMerger::Content::reportError(int errorNo, const char* text) {
    const Callbacks cb = currentCallbacks();
    traceMergerError(errorNo, cb.userData);
    if (cb.error) cb.error(errorNo, text, cb.userData);
}

void AVMerger::Content::reportFinish(int completed) {
    const Callbacks cb = currentCallbacks();
    if (cb.finish) cb.finish(completed, cb.userData);
}

void AVMerger::Content::reportProgress(int index, float percent) {
    const Callbacks cb = currentCallbacks();
    if (cb.progress) cb.progress(index, percent, cb.userData);
}

void AVMerger::Content::taskFailed(const char* what) {
    log(kTag, what != nullptr ? std::string("task failed: ") + what : std::string("task failed."));
}

void AVMerger::Content::abandon() {
    if (output) output->discard();
    videoTiming.reset();
    sourceClock.reset();
    input.reset();
    output.reset();
}

// The state is taken over before the host hears of it, so that a host starting again from
// inside the final state report finds the merger idle.
void AVMerger::Content::relayFlacState(int s, void* context) {
    auto* c = static_cast<Content*>(context);
    c->flacState = s;
    c->reportState(s);
}

void AVMerger::Content::flacFinish(int completed, void* context) {
    static_cast<Content*>(context)->reportFinish(completed);
}

void AVMerger::Content::flacError(int errorNo, const char* text, void* context) {
    static_cast<Content*>(context)->reportError(errorNo, text);
}

void AVMerger::Content::flacProgress(int index, float percent, void* context) {
    static_cast<Content*>(context)->reportProgress(index, percent);
}

// ---- FLAC route ------------------------------------------------------------------------------

int AVMerger::Content::startFlac() {
    if (!transcoder) transcoder = std::make_unique<AVTranscoder2>();
    transcoder->setCallback(relayFlacState, flacFinish, flacError, flacPercent, flacProgress, this);

    Transcoder2Config config;
    config.sources = sources;
    config.outputPath = outputPath;
    config.hasAudio = true;
    config.audio.codecId = AV_CODEC_ID_FLAC;
    if (readsOnce(config.sources.front())) {
        // Looked at once only, when the transcoder opens it.
        config.audioAsFirstSource = true;
        config.audio.bitRate = kDefaultFlacBitRate;
    } else {
        MediaProbe probe(config.sources.front());
        const MediaProbeResult info = probe.getInfo();
        config.audio.channels = info.channels;
        config.audio.sampleRate = info.sampleRate;
        config.audio.bitRate = info.audioBitRate != 0 ? info.audioBitRate : kDefaultFlacBitRate;
    }
    if (transcoder->start(std::move(config)) != 0) {
        // The transcoder has logged why; the host hears of it here, as no report will come.
        log(kTag, "config error");
        return -1;
    }
    return 0;
}

// ---- copy route ------------------------------------------------------------------------------

void AVMerger::Content::prepare() {
    timeline = {};
    sourceIndex = 0;
    video = Block{};
    audio = Block{};
    if (job.stopAsked() || ThreadPool::unloading()) {
        // Stopped while this step was queued: nothing was read or written.
        job.finish(JobEnd::Stopped);
        return;
    }
    templates = collectTemplates(sources, video, audio, input);
    if (templates.empty()) {
        log(kTag, "no source has a stream to copy.");
        failPreparation();
        return;
    }
    // The first source is opened before the output is made, so that a merge failing here
    // leaves no file behind.
    if (openNextSource() != 0) {
        failPreparation();
        return;
    }
    std::vector<int> firstStreams(templates.size(), -1);
    for (const Block* block : {&video, &audio}) {
        if (block->present) firstStreams.at(block->outputIndex) = block->inputIndex;
    }
    output.emplace(outputPath, static_cast<unsigned>(templates.size()), copyTemplates(templates),
                   outputFormatFor(fileExtension(outputPath)),
                   mergeMetadataHook(input->formatContext(), std::move(firstStreams), sources));
    if (!output->isOpen()) {
        log(kTag, "the output cannot be written: " + output->openFailure());
        failPreparation();
        return;
    }
    for (Block* block : {&video, &audio}) {
        if (block->outputIndex < 0) continue;
        const AVRational muxed = output->formatContext()->streams[block->outputIndex]->time_base;
        block->dtsStep =
            std::max<int64_t>(1, av_rescale_q_rnd(1, muxed, block->templateTimeBase, AV_ROUND_UP));
    }
    job.run([this] { runStep(); });
}

void AVMerger::Content::failPreparation() {
    input.reset();
    output.reset();
    job.fail({kErrorFileOpen, kFileOpenText});
}

int AVMerger::Content::openNextSource() {
    video.present = false;
    audio.present = false;
    video.placed = false;
    audio.placed = false;
    if (sources.empty()) return -1;
    const std::string path = takeFront(sources);
    // A first source that reads once was opened by collectTemplates: it is read from there.
    if (sourceIndex > 0 || !input || !input->isOpen()) input.emplace(path, OptionMap{});
    if (!input->isOpen()) {
        log(kTag, "source " + redactUrl(path) + " cannot be opened: the merge ends here.");
        return -2;
    }
    const int videoIndex = jobVideoStream(*input, path);
    if (videoIndex >= 0 && video.outputIndex >= 0) {
        video.present = true;
        video.inputIndex = videoIndex;
    }
    const int audioIndex = input->bestAudioStream();
    if (audioIndex >= 0 && audio.outputIndex >= 0) {
        audio.present = true;
        audio.inputIndex = audioIndex;
    }
    if (!video.present && !audio.present) {
        log(kTag, "source " + redactUrl(path) + " has no stream to copy: the merge ends here.");
        return -2;
    }
    if (!matchesTemplates()) return -2;
    for (Block* block : {&video, &audio}) {
        if (!block->present) continue;
        const AVStream* stream = input->stream(static_cast<unsigned>(block->inputIndex));
        block->form.open(stream->codecpar,
                         templates.at(static_cast<size_t>(block->outputIndex)).parameters.get(),
                         stream->time_base);
    }
    ++sourceIndex;
    return 0;
}

// Packets of a stream unlike its template would be labelled with the template's codec, size
// or rate in the output: garbled pictures, or sound played at the wrong speed.
bool AVMerger::Content::matchesTemplates() const {
    for (const Block* block : {&video, &audio}) {
        if (!block->present) continue;
        const AVStream* stream = input->stream(static_cast<unsigned>(block->inputIndex));
        if (stream == nullptr || shapeOf(stream->codecpar) == block->shape) continue;
        log(kTag, "a source's stream differs from the first one's in codec, size or rate.");
        return false;
    }
    return true;
}

// Copies one whole source.
void AVMerger::Content::runStep() {
    const AVFormatContext* context = input->formatContext();
    const std::optional<int64_t> durationMs = containerDurationMs(context);
    const int64_t startMs = containerStartMs(context);
    bool refused = false;
    const ReadEnd read = readToEnd(
        *input,
        [&](PacketPtr packet) {
            if (sourceClock.place(context, *packet)) {
                log(kTag, "a source's clock starts again: what follows is moved by " +
                              std::to_string(sourceClock.offsetUs() / 1000) + " ms.");
            }
            refused = !copyTimed(std::move(packet), startMs, durationMs);
            return !refused;
        },
        [this] { return job.stopAsked() || ThreadPool::unloading(); });
    if (read == ReadEnd::GivenUp) log(kTag, "too many read errors, the source ends here.");
    if (read != ReadEnd::Stopped) reportProgress(sourceIndex, 100.0f);
    JobEnd end = refused                    ? JobEnd::Failed
                 : read == ReadEnd::Stopped ? JobEnd::Stopped
                                            : JobEnd::Completed;
    if (end == JobEnd::Completed) {
        for (PacketPtr& timed : videoTiming.flush()) {
            if (!copyPacket(std::move(timed), startMs, durationMs)) {
                end = JobEnd::Failed;
                break;
            }
        }
    }
    videoTiming.reset();
    sourceClock.reset();
    timeline.endSource(context);
    if (end == JobEnd::Completed && !sources.empty()) {
        if (openNextSource() == 0) {
            job.post([this] { runStep(); });
            return;
        }
        end = JobEnd::Truncated;
    }
    finish(end);
}

bool AVMerger::Content::copyTimed(PacketPtr packet, int64_t startMs,
                                  std::optional<int64_t> durationMs) {
    if (!video.present || packet->stream_index != video.inputIndex) {
        return copyPacket(std::move(packet), startMs, durationMs);
    }
    AVStream* stream = input->stream(static_cast<unsigned>(packet->stream_index));
    for (PacketPtr& timed : videoTiming.pass(input->formatContext(), stream, std::move(packet))) {
        if (!copyPacket(std::move(timed), startMs, durationMs)) return false;
    }
    return true;
}

Block* AVMerger::Content::blockFor(int streamIndex) {
    if (video.present && streamIndex == video.inputIndex) return &video;
    if (audio.present && streamIndex == audio.inputIndex) return &audio;
    return nullptr;
}

// False when the output refused the packet; packets of other streams are dropped.
bool AVMerger::Content::copyPacket(PacketPtr packet, int64_t startMs,
                                   std::optional<int64_t> durationMs) {
    Block* block = blockFor(packet->stream_index);
    if (block == nullptr) return true;
    const AVStream* stream = input->stream(static_cast<unsigned>(packet->stream_index));
    const AVRational timeBase = stream->time_base;
    const int64_t startUs = mediaStartUs(input->formatContext());
    packet = block->form.convert(std::move(packet));
    if (!packet) return true;
    // A picture without a duration lasts a frame: the next source begins after it, not at it.
    if (block == &video && packet->duration <= 0 && stream->avg_frame_rate.num > 0 &&
        stream->avg_frame_rate.den > 0) {
        packet->duration = std::max<int64_t>(1, av_rescale_q(1, av_inv_q(stream->avg_frame_rate), timeBase));
    }
    if (const std::optional<int64_t> time = timeline.see(*packet, timeBase)) {
        throttledProgress(sourcePercent(*time, startMs, durationMs));
    }
    // Each source begins where the one before it ended, counted from its own start time (an
    // MPEG-TS's clock may start anywhere), so the joined file begins at 0.
    if (block->lastDts == kNoDts) holdFirstPacket(*block, *packet);
    if (!block->placed && (block == &video || !video.present)) {
        // A source whose first pictures would be decoded before the last ones of the source
        // before it (reordered pictures' dts) is placed later as a whole. Audio decides only
        // without video: a priming packet that reaches back is dropped by every decoder, and
        // moving the source for it would leave a hole in the pictures.
        block->placed = true;
        timeline.moveSource(sourceMoveUs(*packet, timeBase, block->templateTimeBase,
                                         timeline.sourceStartUs() - startUs, block->lastDts,
                                         block->dtsStep));
    }
    placeCopiedPacket(packet.get(), timeBase, block->templateTimeBase,
                      timeline.sourceStartUs() - startUs, block->lastDts, block->dtsStep,
                      stream->codecpar->video_delay > 0);
    packet->stream_index = block->outputIndex;
    return output->write(std::move(packet));
}

// The merge's first packet of a stream keeps its place before 0 only as far as reordered
// pictures' dts or a priming packet marked to be dropped reach there; any other (a damaged
// file's times seconds before its start) starts at 0, as the packets after it then do.
void AVMerger::Content::holdFirstPacket(Block& block, const AVPacket& packet) {
    const bool priming = (packet.flags & AV_PKT_FLAG_DISCARD) != 0;
    if (&block == &video) {
        block.lastDts = -av_rescale_q(kMaxReorderLeadUs, kMergeMicroseconds,
                                      block.templateTimeBase) - block.dtsStep;
    } else if (!priming) {
        block.lastDts = -block.dtsStep;
    }
}

void AVMerger::Content::throttledProgress(float percent) {
    if (progressGate.pass(kProgressInterval)) reportProgress(sourceIndex, percent);
}

void AVMerger::Content::finish(JobEnd end) {
    // A later source that fails ends the merge with what the earlier ones gave, and an error.
    const RunEnd run = concludeRun(*output, end);
    const SinkVerdict verdict = run.verdict;
    input.reset();
    output.reset();
    const bool nothingKept = verdict.nothingWritten();
    const bool unwritten = verdict.written != SinkEnd::Kept && !nothingKept;
    if (unwritten) log(kTag, "the output could not be written.");
    if (nothingKept && verdict.ending == Ending::Failed) {
        log(kTag, "nothing of the sources was written: the merge fails.");
    }
    job.finish(run.end);
}

// ---- the instance ----------------------------------------------------------------------------

AVMerger::AVMerger() : content_(std::make_unique<Content>()) {}

// The copy job's last step runs before its worker is gone; the transcoder goes after it.
AVMerger::~AVMerger() { stopAndWait(); }

void AVMerger::setCallback(StateFn state, FinishFn finish, ErrorFn error, ProgressFn progress,
                           int userData) {
    std::lock_guard lock(content_->callbackMutex);
    content_->callbacks = Callbacks{state, finish, error, progress, userData};
}

int AVMerger::start(std::list<std::string> sources, std::string outputPath) {
    Content& c = *content_;
    std::lock_guard lock(c.controlMutex);
    if (c.isBusy()) return 0;
    if (sources.empty() || outputPath.empty() || sameFileAsAny(sources, outputPath)) {
        log(kTag, "config error");
        return -1;
    }
    c.sources = std::move(sources);
    c.outputPath = std::move(outputPath);
    if (fileExtension(c.outputPath) == "flac") return c.startFlac();
    // Busy already while the preparation is queued, so that a second start is refused and a
    // stop is not lost.
    if (!c.job.claim()) return 0;
    c.progressGate.restart();
    if (const std::string why = c.job.begin([&c] { c.prepare(); }); !why.empty()) {
        log(kTag, "the merge cannot be started: " + why);
        return -1;
    }
    return 0;
}

int AVMerger::stop() {
    Content& c = *content_;
    std::lock_guard lock(c.controlMutex);
    if (!c.isBusy()) return 0;
    c.flacState = 0;
    // Seen by the copy route's steps at once: one step copies a whole source.
    c.job.stop();
    if (c.transcoder) c.transcoder->stop();
    return 0;
}

void AVMerger::stopAndWait() {
    Content& c = *content_;
    // One route at a time is busy: the copy job, then the transcoder.
    c.job.stopAndWait();
    AVTranscoder2* transcoder = nullptr;
    {
        std::lock_guard lock(c.controlMutex);
        transcoder = c.transcoder.get();
    }
    if (transcoder != nullptr) transcoder->stopAndWait();
}

}  // namespace tessara
