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
constexpr int64_t kProgressIntervalMs = 100;
constexpr float kFinalPercent = 100.0f;
constexpr float kLastPercentBeforeEnd = 99.99f;

int64_t monotonicNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// --- job control

void AVTranscoder::Content::postStep(Task task) {
    worker.post(std::function<void()>([this, task] { runTask(task, true); }));
}

void AVTranscoder::Content::postControl(Task task) {
    worker.post(std::function<void()>([this, task] { runTask(task, false); }));
}

void AVTranscoder::Content::runTask(Task task, bool chain) {
    jobThread = std::this_thread::get_id();
    try {
        (this->*task)();
    } catch (const std::exception& error) {
        log(kTag, std::string("task failed: ") + error.what());
        if (chain) abandonJob();
    } catch (...) {
        log(kTag, "task failed.");
        if (chain) abandonJob();
    }
    jobThread = std::thread::id();
}

void AVTranscoder::Content::pauseTask() {
    // The job may have ended, or be paused already, since pause() read the state.
    int running = 1;
    const bool paused = state.compare_exchange_strong(running, 2);
    --pausesQueued;
    if (paused) reportState(kStatePaused, kSubStateNone);
}

void AVTranscoder::Content::resumeTask() {
    int paused = 2;
    const bool resumed = state.compare_exchange_strong(paused, 1);
    --resumesQueued;
    if (resumed) reportState(kStateRunning, kSubStateNone);
}

void AVTranscoder::Content::stopTask() { state = 0; }

void AVTranscoder::Content::endJob(JobEnd end, void (*endLine)()) {
    state = 0;
    releasePipeline();
    returnFreeMemory();
    beginFinalReports();
    switch (end) {
        case JobEnd::Completed:
            reportProgress(true);
            reportFinish(1);
            reportState(kStateIdle, kSubStateCompleted);
            break;
        case JobEnd::Stopped:
            reportFinish(0);
            reportState(kStateIdle, kSubStateStopped);
            break;
        case JobEnd::Failed:
        case JobEnd::Truncated:
            reportError(kErrorFileOpen, kFileOpenText);
            reportFinish(0);
            reportState(kStateIdle, kSubStateFailed);
            break;
    }
    if (endLine != nullptr) endLine();
    endFinalReports();
}

void AVTranscoder::Content::abandonJob() {
    if (!busy) {
        if (finalizing) endFinalReports();  // a callback threw during the final reports
        return;
    }
    try {
        if (output) output->discard();
        endJob(JobEnd::Failed, nullptr);
    } catch (...) {
        // Nothing more can be reported; the job must not stay busy for ever.
        state = 0;
        beginFinalReports();
        endFinalReports();
    }
}

void AVTranscoder::Content::beginFinalReports() {
    {
        std::lock_guard lock(doneMutex);
        // Nothing of the pipeline is used any more: a start made in answer to the final
        // reports (also from inside a callback) is accepted, its setup queued behind this task.
        finalizing = true;
        busy = false;
    }
    done.notify_all();
}

void AVTranscoder::Content::endFinalReports() {
    {
        std::lock_guard lock(doneMutex);
        finalizing = false;
    }
    done.notify_all();
}

bool AVTranscoder::Content::onJobThread() const {
    return jobThread.load() == std::this_thread::get_id();
}

// --- reports

TranscoderRelays AVTranscoder::Content::relaysSnapshot(int& handleOut) {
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

void AVTranscoder::Content::reportProgress(bool final) {
    float percent = kFinalPercent;
    if (!final) {
        const int64_t now = monotonicNanoseconds();
        if ((now - lastProgressTime) / 1000000 <= kProgressIntervalMs) return;
        lastProgressTime = now;
        // Microseconds to milliseconds; a missing duration (AV_NOPTS_VALUE) counts as none.
        const int64_t duration = input && input->isOpen() ? input->formatContext()->duration : 0;
        int64_t durationMs = duration > 0 ? duration / 1000 : 0;
        if (durationMs == 0) durationMs = 1;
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

AVTranscoder::~AVTranscoder() { stopAndWait(); }

int AVTranscoder::start(TranscodeSettings settings) {
    Content& c = *content_;
    if (c.state.load() != 0) return 0;
    bool idle = false;
    if (!c.busy.compare_exchange_strong(idle, true)) return 0;
    ++c.generation;
    c.cancelled = false;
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
        c.busy = false;
        return result;
    }
    c.lastProgressTime = monotonicNanoseconds();
    try {
        c.postStep(c.settings.mode == 1 ? &Content::setupFastCopy : &Content::setupTranscode);
    } catch (const std::exception& e) {
        log(kTag, std::string("the job cannot be started: ") + e.what());
        c.busy = false;
        return kNotStarted;
    }
    return 0;
}

int AVTranscoder::pause(bool pause) {
    Content& c = *content_;
    // The queued count is read before the state: a task changes the state before it leaves
    // the count, so one of the two always shows a request that has not run yet. A job still
    // being set up (busy, state 0) runs once its set-up ends: the request queued behind the
    // set-up finds it running.
    if (pause) {
        const bool resumeAhead = c.resumesQueued.load() > 0;
        if (resumeAhead || c.state.load() == 1 || c.busy.load()) {
            ++c.pausesQueued;
            c.postControl(&Content::pauseTask);
        }
    } else {
        const bool pauseAhead = c.pausesQueued.load() > 0;
        if (pauseAhead || c.state.load() == 2) {
            ++c.resumesQueued;
            c.postControl(&Content::resumeTask);
        }
    }
    return 0;
}

int AVTranscoder::stop() {
    Content& c = *content_;
    // Queued behind a set-up that is queued or running, the stop is seen by the first step.
    if (c.state.load() != 0 || c.busy.load()) c.postControl(&Content::stopTask);
    return 0;
}

void AVTranscoder::setRelays(const TranscoderRelays& relays, int handle) {
    Content& c = *content_;
    std::lock_guard lock(c.relayMutex);
    c.relays = relays;
    c.handle = handle;
}

void AVTranscoder::stopAndWait() {
    Content& c = *content_;
    std::unique_lock lock(c.doneMutex);
    uint64_t stopped = 0;
    while (c.busy || c.finalizing) {
        if (c.busy && c.generation != stopped) {
            stopped = c.generation;
            // Seen by a setup that has not run yet; a running chain sees the stop at its
            // next step.
            c.cancelled = true;
            c.postControl(&Content::stopTask);
        }
        // Waiting on the job's own thread would wait for ever; the stop still takes effect.
        if (c.onJobThread()) return;
        c.done.wait(lock);
    }
}

}  // namespace tessara
