// Job: the shell that every long-running job of the library runs in, whatever its kind.
//
// A Job owns the job's Worker, whether the job is busy, its state (idle, running, paused), the
// one stop-and-wait and, for the kinds that have them, pause and resume. Every task of the job
// runs on that worker inside one guard: what a step throws ends the job as failed. A job ends
// through finish() or fail(), which send its kind's final reports for that ending, as a table
// (JobKind) lists them, through the owner's JobHost. claim(), post(), stop(), pause() and
// stopAndWait() may be called from any thread; the rest only from the job's own tasks.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "exec/worker.h"

namespace tessara {

// Writes one of the fixed trace lines that close a job (see exec/trace_lines.h).
using ClosingLine = void (*)();

// How a job came to its end.
enum class JobEnd {
    Completed,
    Stopped,
    Failed,       // the output was given up
    Truncated,    // a source was given up before its end; what was read before is kept
    SetupFailed,  // the job never ran: fail() names the error
};

// One report that a job sends to its host.
struct JobReport {
    enum class What : unsigned char { None, State, Finish, Error, FinalProgress };
    What what = What::None;
    int value = 0;     // State: the state; Finish: 1 completed, 0 not
    int subState = 0;  // State: the sub-state, for the kinds whose state reports carry one

    static constexpr JobReport state(int state, int subState = 0) {
        return {What::State, state, subState};
    }
    static constexpr JobReport finish(int completed) { return {What::Finish, completed, 0}; }
    static constexpr JobReport error() { return {What::Error, 0, 0}; }
    static constexpr JobReport finalProgress() { return {What::FinalProgress, 0, 0}; }
};

// A final sequence, in the order the host receives it; it ends at the first None.
using JobReports = std::array<JobReport, 6>;

// An error number and its text, as the host's error callback receives them.
struct JobError {
    int number = 0;
    const char* text = "";
};

// What tells one kind of job from another here: data only.
struct JobKind {
    struct Endings {
        JobReports completed;
        JobReports stopped;
        JobReports failed;
        JobReports truncated;
        JobReports setupFailed;
    };
    Endings endings;
    JobError error;     // what each Error report of a finish() says
    JobReport running;  // once the set-up has ended, and on resume
    bool pausable = false;
    JobReport paused;
};

// The owner of a Job: where its reports go. Every call runs on the job's thread.
class JobHost {
public:
    virtual void reportState(int state, int subState) = 0;
    virtual void reportFinish(int completed) = 0;
    virtual void reportError(int errorNo, const char* text) = 0;
    virtual void reportFinalProgress() = 0;
    // A task threw; `what` is its message, or null.
    virtual void taskFailed(const char* what) = 0;
    // After a step threw, before the job's failed reports: give the output up and release
    // the pipeline.
    virtual void abandon() = 0;
    // The closing trace line that finish() was given, after the final reports.
    virtual void closingLine(ClosingLine line) = 0;

protected:
    ~JobHost() = default;
};

class Job {
public:
    using Task = std::function<void()>;

    Job(const JobKind& kind, JobHost& host);
    // Waits until the worker's queue is empty; stop and wait for the job before.
    ~Job() = default;
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    // --- any thread

    // Takes the job for a start: false while one is busy. From here the job is busy, and
    // neither stopped nor cancelled.
    bool claim();
    // Gives a claim up whose start queued nothing.
    void unclaim();
    // Queues the set-up of a claimed job. When no thread can start for it, the claim is given
    // up and the reason returned; empty when queued.
    std::string begin(Task setUp);
    // Queues a task of the job's chain (its set-up or a step); what it throws ends the job as
    // failed. Throws what Worker::post throws when no thread can start for an idle worker.
    void post(Task step);
    // From a claim until the job's final reports begin.
    bool busy() const { return busy_.load(); }
    // Asks a busy job to stop. stopAsked() sees it at once; state() once the tasks queued
    // before the request have run, so that it lands between two steps. May throw as post().
    void stop();
    // true pauses a running job, false resumes a paused one, in posting order; the host's last
    // request holds. Only for pausable kinds.
    void pause(bool pause);
    // Stops the job, also one whose set-up is still queued (cancelled() tells it), and blocks
    // until it has sent its final reports; at once when idle. On the job's own thread, where
    // waiting would be for ever, it only stops.
    void stopAndWait() noexcept;

    // --- the job's own tasks

    // 0 idle or stopped, 1 running, 2 paused.
    int state() const { return state_.load(); }
    bool stopAsked() const { return stopAsked_.load(); }
    bool cancelled() const { return cancelled_.load(); }
    bool onJobThread() const { return jobThread_.load() == std::this_thread::get_id(); }
    // The set-up has ended: queues the first step, and the job runs and says so.
    void run(Task firstStep);
    // Ends the job: state 0, no longer busy (a start from inside a report is accepted), the
    // ending's reports, then `closingLine` if given.
    void finish(JobEnd end, ClosingLine closingLine = nullptr);
    // Ends a job whose set-up failed, with its own error.
    void fail(JobError error);

private:
    void runGuarded(const Task& task, bool step);
    void tellFailure(const std::exception_ptr& failure) noexcept;
    // After a step threw: the job ends as failed, if it has not ended yet.
    void abandonAfterFailure() noexcept;
    void postControl(Task task);
    // Posts the stop request without the busy check; never throws.
    void requestStop() noexcept;
    void pauseTask();
    void resumeTask();
    void end(const JobReports& reports, const JobError& error, ClosingLine closingLine);
    void send(const JobReports& reports, const JobError& error);
    void send(const JobReport& report, const JobError& error);
    // Between these two the final reports go out: the job is not busy but stopAndWait waits.
    void beginFinalReports();
    void endFinalReports();

    const JobKind& kind_;
    JobHost& host_;
    std::atomic<int> state_{0};
    std::atomic<bool> busy_{false};
    std::atomic<bool> finalizing_{false};
    std::atomic<bool> stopAsked_{false};
    std::atomic<bool> cancelled_{false};
    std::atomic<uint64_t> generation_{0};  // counts claims
    // Pause and resume tasks posted and not yet run. A request that arrives before the
    // opposite one has run is posted too, so that the host's last request is the one that holds.
    std::atomic<int> pausesQueued_{0};
    std::atomic<int> resumesQueued_{0};
    // The thread running one of this job's tasks, while it runs one.
    std::atomic<std::thread::id> jobThread_{};
    std::mutex doneMutex_;
    std::condition_variable done_;
    // Last: destroyed first, once its queue ran empty, so no task outlives the fields above.
    Worker worker_;
};

}  // namespace tessara
