/*
 * Runs the control side of a transcoding job: it claims the job, validates the settings, queues
 * the setup as the first task, and turns progress and outcomes into calls on the installed relays.
 * The caller's thread does only the claim, reset and validation; later steps go through the job,
 * which gets its final reports from the table below. Relays and handle are shared between threads
 * under one mutex and are copied out before a call. At the end of a job the pipeline is released
 * before the final reports are sent.
 */
#include "transcoder/av_transcoder.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

#include "exec/log.h"
#include "exec/trace_lines.h"
#include "media/utils.h"
#include "transcoder/transcode_config.h"
#include "transcoder/transcode_content.h"

namespace tessara {
namespace {

constexpr std::string_view kTag = LogTag::avtranscoder;
constexpr std::chrono::milliseconds kProgressInterval{100};
constexpr float kFinalPercent = 100.0f;
// Highest value a running job may report, so that 100 is sent only by the final progress report.
constexpr float kLastPercentBeforeEnd = 99.99f;

// The final reports of a transcoding job, by how it ends.
constexpr JobKind kTranscodeJob{
    .endings =
        {
            .completed = {JobReport::finalProgress(), JobReport::finish(1),
                          JobReport::state(kStateIdle, kSubStateCompleted)},
            .stopped = {JobReport::finish(0), JobReport::state(kStateIdle, kSubStateStopped)},
            .failed = {JobReport::error(), JobReport::finish(0),
                       JobReport::state(kStateIdle, kSubStateFailed)},
            .truncated = {JobReport::error(), JobReport::finish(0),
                          JobReport::state(kStateIdle, kSubStateFailed)},
            .setupFailed = {JobReport::error(), JobReport::state(kStateIdle, kSubStateFailed)},
        },
    .error = {kErrorFileOpen, kFileOpenText},
    .running = JobReport::state(kStateRunning, kSubStateNone),
    .pausable = true,
    .paused = JobReport::state(kStatePaused, kSubStateNone),
};

}  // namespace

// --- job control

AVTranscoder::Content::Content() : job(kTranscodeJob, *this) {}

// Queues one member function as the next task; a pause or stop posted meanwhile can run between
// two such tasks.
void AVTranscoder::Content::postStep(Task task) {
    job.post([this, task] { (this->*task)(); });
}

// The pipeline goes first, so by the time the host hears of the end, the job no longer holds its
// input and output.
void AVTranscoder::Content::endJob(JobEnd end, ClosingLine endLine) {
    releasePipeline();
    returnFreeMemory();
    job.finish(end, endLine);
}

void AVTranscoder::Content::taskFailed(const char* what) {
    log(kTag, what != nullptr ? std::string("task failed: ") + what : std::string("task failed."));
}

// Discarding needs the output object, so it has to come before the release; no report is sent from
// here.
void AVTranscoder::Content::abandon() {
    if (output) output->discard();
    releasePipeline();
    returnFreeMemory();
}

void AVTranscoder::Content::closingLine(ClosingLine line) { line(); }

// --- reports

TranscoderRelays AVTranscoder::Content::relaysSnapshot(int& handleOut) {
    // Copying relays and handle under one lock keeps them a matching pair. The callers invoke the
    // copy after the lock is gone, so a relay may itself call setRelays() without deadlock.
    std::lock_guard lock(relayMutex);
    handleOut = handle;
    return relays;
}

void AVTranscoder::Content::reportState(int newState, int subState) {
    int id = -1;
    const TranscoderRelays current = relaysSnapshot(id);
    traceTranscoderState(newState, subState, id);
    if (current.state != nullptr) current.state(newState, id);
    if (current.commonState != nullptr) current.commonState(newState, subState, id);
}

void AVTranscoder::Content::reportError(int errorNo, const char* text) {
    int id = -1;
    const TranscoderRelays current = relaysSnapshot(id);
    traceTranscoderError(errorNo, id);
    if (current.error != nullptr) current.error(errorNo, text, id);
}

void AVTranscoder::Content::reportFinish(int completed) {
    int id = -1;
    const TranscoderRelays current = relaysSnapshot(id);
    if (current.finish != nullptr) current.finish(completed, id);
}

// The final report skips both the gate and the calculation and sends exactly 100; the others are
// dropped when the gate does not let them pass.
void AVTranscoder::Content::reportProgress(bool final) {
    float percent = kFinalPercent;
    if (!final) {
        if (!progressGate.pass(kProgressInterval)) return;
        // Microseconds to milliseconds; a missing duration (AV_NOPTS_VALUE) counts as none.
        const int64_t duration = input && input->isOpen() ? input->formatContext()->duration : 0;
        int64_t durationMs = duration > 0 ? duration / 1000 : 0;
        // Avoids a division by zero when the duration is unknown or below one millisecond; a
        // position of 1 or more then ends at the cap below.
        if (durationMs == 0) durationMs = 1;
        // Position is in milliseconds here: 2500 of a 10,000,000 microsecond input gives 2500 *
        // 100 / 10000 = 25 percent.
        percent = static_cast<float>(static_cast<float>(position) * 100.0 /
                                     static_cast<float>(durationMs));
        if (percent >= kFinalPercent) percent = kLastPercentBeforeEnd;
    }
    int id = -1;
    const TranscoderRelays current = relaysSnapshot(id);
    if (current.progress != nullptr) current.progress(percent, id);
}

// --- the public face

AVTranscoder::AVTranscoder() : content_(std::make_unique<Content>()) {}

// The wait must come before content_ is destroyed, because queued tasks point into it.
AVTranscoder::~AVTranscoder() { stopAndWait(); }

int AVTranscoder::start(TranscodeSettings settings) {
    Content& c = *content_;
    // A busy job returns here before any field is touched, since the worker may be using them.
    if (!c.job.claim()) return 0;
    // Clears what the previous job left behind; timestamps carried over would distort the new one.
    c.videoActive = false;
    c.audioActive = false;
    c.lastPictureUs.reset();
    c.pictureJumpLogged = false;
    c.nextAudioUs.reset();
    c.nextRawPicture.reset();
    c.aviAudioLift.reset();
    c.settings = std::move(settings);
    c.outputExtension = fileExtension(c.settings.outputPath);
    if (const int result = validate(c.settings)) {
        // Gives the claim back, as no job was queued that could end and do so.
        c.job.unclaim();
        return result;
    }
    c.progressGate.restart();
    // Modes 0 and 2 share the transcoding setup; only mode 1 takes the fast copy.
    const Content::Task setup =
        c.settings.mode == 1 ? &Content::setupFastCopy : &Content::setupTranscode;
    if (const std::string why = c.job.begin([&c, setup] { (c.*setup)(); }); !why.empty()) {
        log(kTag, "the job cannot be started: " + why);
        return kNotStarted;
    }
    return 0;
}

int AVTranscoder::pause(bool pause) {
    content_->job.pause(pause);
    return 0;
}

int AVTranscoder::stop() {
    content_->job.stop();
    return 0;
}

void AVTranscoder::setRelays(const TranscoderRelays& relays, int handle) {
    Content& c = *content_;
    // Swaps both values under the lock, so a report sees either the old pair or the new one.
    std::lock_guard lock(c.relayMutex);
    c.relays = relays;
    c.handle = handle;
}

void AVTranscoder::stopAndWait() { content_->job.stopAndWait(); }

}  // namespace tessara
