// ProgressGate: the one rule by which a job spaces its running progress reports. A report
// passes when more than the job's interval has gone by since the last one that passed, or
// since the job was started; the final report of a job does not ask. Used by one thread at a
// time (a start() restarts it before the job's first step is queued).
#pragma once

#include <chrono>

namespace tessara {

class ProgressGate {
public:
    using Clock = std::chrono::steady_clock;

    // Counts from now.
    void restart() { last_ = Clock::now(); }
    // True when more than `interval` has gone by since the last pass or restart; from then on
    // it counts from now.
    bool pass(std::chrono::milliseconds interval) {
        const Clock::time_point now = Clock::now();
        if (std::chrono::duration_cast<std::chrono::milliseconds>(now - last_) <= interval) {
            return false;
        }
        last_ = now;
        return true;
    }

private:
    Clock::time_point last_{};
};

}  // namespace tessara
