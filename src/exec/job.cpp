#include "exec/job.h"

#include <exception>
#include <utility>

namespace tessara {
namespace {

const JobReports& reportsOf(const JobKind::Endings& endings, JobEnd end) {
    switch (end) {
        case JobEnd::Completed: return endings.completed;
        case JobEnd::Stopped: return endings.stopped;
        case JobEnd::Failed: return endings.failed;
        case JobEnd::Truncated: return endings.truncated;
        case JobEnd::SetupFailed: return endings.setupFailed;
    }
    return endings.failed;
}

}  // namespace

Job::Job(const JobKind& kind, JobHost& host) : kind_(kind), host_(host) {}

// --- any thread

bool Job::claim() {
    bool idle = false;
    if (!busy_.compare_exchange_strong(idle, true)) return false;
    {
        std::lock_guard lock(doneMutex_);
        ++generation_;
        stopAsked_ = false;
        cancelled_ = false;
    }
    // A stopAndWait that saw the job busy before this claim stops this job too.
    done_.notify_all();
    return true;
}

void Job::unclaim() {
    {
        std::lock_guard lock(doneMutex_);
        busy_ = false;
    }
    done_.notify_all();
}

std::string Job::begin(Task setUp) {
    try {
        post(std::move(setUp));
    } catch (const std::exception& e) {
        unclaim();
        return e.what()[0] != '\0' ? e.what() : "no thread could be started";
    }
    return {};
}

void Job::post(Task step) {
    worker_.post(
        std::function<void()>([this, step = std::move(step)] { runGuarded(step, true); }));
}

void Job::postControl(Task task) {
    worker_.post(std::function<void()>([this, task = std::move(task)] { runGuarded(task, false); }));
}

void Job::stop() {
    // Queued behind a set-up that is queued or running, the stop is seen by the first step.
    if (!busy_) return;
    stopAsked_ = true;
    postControl([this] { state_ = 0; });
}

void Job::requestStop() noexcept {
    stopAsked_ = true;
    try {
        postControl([this] { state_ = 0; });
    } catch (...) {
        // Only an exhausted memory gets here, as a busy job's worker always has a task queued;
        // the steps see the stop all the same.
        state_ = 0;
    }
}

void Job::pause(bool pause) {
    if (!kind_.pausable) return;
    // The queued count is read before the state: a task changes the state before it leaves
    // the count, so one of the two always shows a request that has not run yet. A job still
    // being set up (busy, state 0) runs once its set-up ends: the request queued behind the
    // set-up finds it running.
    std::atomic<int>& queued = pause ? pausesQueued_ : resumesQueued_;
    if (pause) {
        const bool resumeAhead = resumesQueued_.load() > 0;
        if (!resumeAhead && state_.load() != 1 && !busy_.load()) return;
    } else {
        const bool pauseAhead = pausesQueued_.load() > 0;
        if (!pauseAhead && state_.load() != 2) return;
    }
    ++queued;
    try {
        postControl([this, pause] { pause ? pauseTask() : resumeTask(); });
    } catch (...) {
        --queued;
        throw;
    }
}

void Job::stopAndWait() noexcept {
    std::unique_lock lock(doneMutex_);
    uint64_t stopped = 0;
    while (busy_ || finalizing_) {
        if (busy_ && generation_ != stopped) {
            stopped = generation_;
            // Seen by a set-up that has not run yet; a running chain sees the stop at its
            // next step.
            cancelled_ = true;
            requestStop();
        }
        // Waiting on the job's own thread would wait for ever; the stop still takes effect.
        if (onJobThread()) return;
        done_.wait(lock);
    }
}

// --- the job's own tasks

void Job::run(Task firstStep) {
    post(std::move(firstStep));
    state_ = 1;
    send(kind_.running, kind_.error);
}

void Job::finish(JobEnd end, ClosingLine closingLine) {
    this->end(reportsOf(kind_.endings, end), kind_.error, closingLine);
}

void Job::fail(JobError error) { end(kind_.endings.setupFailed, error, nullptr); }

void Job::end(const JobReports& reports, const JobError& error, ClosingLine closingLine) {
    state_ = 0;
    beginFinalReports();
    send(reports, error);
    if (closingLine != nullptr) host_.closingLine(closingLine);
    endFinalReports();
}

void Job::runGuarded(const Task& task, bool step) {
    jobThread_ = std::this_thread::get_id();
    const uint64_t generation = generation_.load();
    try {
        task();
    } catch (...) {
        tellFailure(std::current_exception());
        // A task of a job that has ended already (a start from inside its final reports may
        // have claimed the next one) abandons nothing.
        if (step && generation == generation_.load()) abandonAfterFailure();
    }
    jobThread_ = std::thread::id();
}

void Job::tellFailure(const std::exception_ptr& failure) noexcept {
    const char* what = nullptr;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        what = error.what();  // kept alive by `failure`
    } catch (...) {
    }
    try {
        host_.taskFailed(what);
    } catch (...) {
    }
}

void Job::abandonAfterFailure() noexcept {
    if (!busy_) {
        if (finalizing_) endFinalReports();  // a report of the final sequence threw
        return;
    }
    try {
        host_.abandon();
        finish(JobEnd::Failed);
    } catch (...) {
        // Nothing more can be reported; the job must not stay busy for ever.
        state_ = 0;
        beginFinalReports();
        endFinalReports();
    }
}

void Job::pauseTask() {
    // The job may have ended, or be paused already, since pause() read the state.
    int running = 1;
    const bool paused = state_.compare_exchange_strong(running, 2);
    --pausesQueued_;
    if (paused) send(kind_.paused, kind_.error);
}

void Job::resumeTask() {
    int paused = 2;
    const bool resumed = state_.compare_exchange_strong(paused, 1);
    --resumesQueued_;
    if (resumed) send(kind_.running, kind_.error);
}

void Job::send(const JobReports& reports, const JobError& error) {
    for (const JobReport& report : reports) {
        if (report.what == JobReport::What::None) return;
        send(report, error);
    }
}

void Job::send(const JobReport& report, const JobError& error) {
    switch (report.what) {
        case JobReport::What::None: break;
        case JobReport::What::State: host_.reportState(report.value, report.subState); break;
        case JobReport::What::Finish: host_.reportFinish(report.value); break;
        case JobReport::What::Error: host_.reportError(error.number, error.text); break;
        case JobReport::What::FinalProgress: host_.reportFinalProgress(); break;
    }
}

void Job::beginFinalReports() {
    {
        std::lock_guard lock(doneMutex_);
        // Nothing of the pipeline is used any more: a start made in answer to the final
        // reports (also from inside a callback) is accepted, its set-up queued behind this task.
        finalizing_ = true;
        busy_ = false;
    }
    done_.notify_all();
}

void Job::endFinalReports() {
    {
        std::lock_guard lock(doneMutex_);
        finalizing_ = false;
    }
    done_.notify_all();
}

}  // namespace tessara
