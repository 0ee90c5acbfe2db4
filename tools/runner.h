// The runner that transcode and merge share: it starts a batch's jobs (N at a time), draws
// their progress, stops them on a stop signal and waits for their final reports, and ends
// every output of the batch with one final report: the line on standard error and, with
// --progress json, the final record on standard output. Runs on the main thread; the jobs'
// callbacks only record what they see, under the job's own lock.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "progress.h"

namespace cli {

// What a job's callbacks have seen so far.
struct JobState {
    int runs = 0;         // how many times it reported that it runs
    bool ended = false;   // its final state arrived
    int source = 0;       // a merge: the source being joined (from 1)
    float percent = 0.0f; // of the input (a merge: of the current source)
};

enum class Outcome { Completed, Stopped, Failed };

// One output of a batch: a transcode of one input, or a merge of several.
class Job {
public:
    virtual ~Job() = default;

    // Starts the job; false when it cannot start, with the reason (naming the file).
    virtual bool start(std::string& why) = 0;
    // Asks the running job to stop.
    virtual void stop() = 0;
    // Progress of the moment from what the callbacks saw (the runner adds the elapsed time
    // and the size written).
    virtual ProgressSample sample(const JobState& state) = 0;
    // A merge: how many sources it joins; 0 for a transcode.
    virtual int sources() const { return 0; }
    // Once ended: releases the job and tells how it ended; a failure's reason in `why`.
    virtual Outcome finish(std::string& why) = 0;

    JobState state() {
        std::lock_guard lock(mutex);
        return seen;
    }

    int index = 0;           // in the batch, from 0
    bool inBatch = false;    // one of several outputs: its library lines are marked
    std::string input;       // "" for a merge
    std::string output;
    std::string label;       // shown before the progress of one job of several
    double startedWall = 0;  // real-time clock at the start, for writtenSize
    std::string written;     // the file the output is being written into

    // Written by the callbacks.
    std::mutex mutex;
    JobState seen;
};

struct RunSettings {
    const char* verb = "transcode";  // "transcode failed: ..."
    const char* done = "converted";  // "holds what was converted so far"
    int parallel = 1;
    ProgressStyle style = ProgressStyle::Lines;
};

// Runs the batch; the exit status: a stop signal's status, else the worst of the jobs' (0
// completed or skipped, 1 failed).
int runJobs(std::vector<std::unique_ptr<Job>>& jobs, const RunSettings& settings);

// "\"job\": 2, \"input\": \"a.mp4\", \"output\": \"out/a.mp4\", " for the records of a job.
std::string recordFields(const Job& job);

}  // namespace cli
