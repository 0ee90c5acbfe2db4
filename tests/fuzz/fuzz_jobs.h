// Shared part of the job targets (transcode, merge): the reports of one job as its callbacks
// deliver them, a bounded wait for its end, and the checks that hold for any input.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "fuzz_support.h"

extern "C" {
#include <libavutil/cpu.h>
}

namespace tessara::fuzz {

// The job targets' set-up: that of every target, and one thread per codec, which makes each
// input's run the same every time (frame threads finish in any order) and starts fewer
// threads per input.
inline void initializeJobs(int* argc, char*** argv) {
    initialize(argc, argv);
    av_cpu_force_count(1);
}

// How long a job may run before the target stops it: every input ends quickly, also one
// that decodes into hours of media.
constexpr std::chrono::milliseconds kJobTime{1500};

// The reports of the one job running; a single job runs at a time in these targets.
class JobReports {
public:
    void state(int state, int subState) {
        std::lock_guard lock(mutex_);
        check();
        if (state == 0) {
            ++idle_;
            if (subState >= 100) {
                ++finals_;
                lastFinal_ = subState;
            }
        }
        ended_.notify_all();
    }
    void finish(int completed) {
        std::lock_guard lock(mutex_);
        check();
        ++finishes_;
        completed_ = completed != 0;
    }
    void error() {
        std::lock_guard lock(mutex_);
        check();
        ++errors_;
    }
    void other() {
        std::lock_guard lock(mutex_);
        check();
    }

    // Waits for a state 0 report, at most kJobTime; false when none came.
    bool waitForIdle() {
        std::unique_lock lock(mutex_);
        return ended_.wait_for(lock, kJobTime, [this] { return idle_ > 0; });
    }
    // From here on any report is one that came after the destroy returned.
    void closed() {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    void reset() {
        std::lock_guard lock(mutex_);
        idle_ = finals_ = finishes_ = errors_ = lastFinal_ = 0;
        completed_ = closed_ = false;
    }

    // Read once the job's destroy has returned: no report can change them any more.
    int idle() const { return idle_; }
    int finals() const { return finals_; }
    int finishes() const { return finishes_; }
    int errors() const { return errors_; }
    int lastFinal() const { return lastFinal_; }
    bool completed() const { return completed_; }

private:
    void check() const {
        if (closed_) __builtin_trap();  // a report after destroy returned
    }

    std::mutex mutex_;
    std::condition_variable ended_;
    int idle_ = 0;
    int finals_ = 0;
    int finishes_ = 0;
    int errors_ = 0;
    int lastFinal_ = 0;
    bool completed_ = false;
    bool closed_ = false;
};

inline JobReports& reports() {
    static JobReports r;
    return r;
}

// Nothing but `keep` (a name in the scratch folder) may be there once a job has ended: no
// temporary output left behind. The scratch folder is emptied for the next input.
inline void checkScratch(const std::string& keep) {
    DIR* dir = ::opendir(scratchDir().c_str());
    if (dir == nullptr) std::abort();
    bool stray = false;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        if (name.rfind("input.", 0) != 0 && name != keep) stray = true;
        std::remove((scratchDir() + "/" + name).c_str());
    }
    ::closedir(dir);
    if (stray) __builtin_trap();
}

inline bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace tessara::fuzz
