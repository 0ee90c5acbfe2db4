// SerialStage: runs one piece of work on a serial thread of its own, so that it overlaps the
// work of the stages before and after it.
//
// Items go in through a bounded queue: push() blocks while `capacity` items wait, which bounds
// what is held between the stages. The thread hands each item to the work in the order given
// and keeps what it returns; ready() takes that without waiting, drain() waits until every
// item pushed so far has been worked. The results are those that the same calls made on the
// caller's thread would have returned, in the same order. The stage can be used again after
// drain(). An exception the work throws goes to the caller: the next push(), ready() or
// drain() throws it, as the call on the caller's own thread would have.
//
// One caller thread uses a stage. Whatever the work touches belongs to the stage's thread
// while the stage exists. Destroying a stage drops the items still queued and waits for the
// item being worked.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace tessara {

// Seconds a stage spent, for its log line.
struct StageTimes {
    double working = 0;   // in the work
    double idle = 0;      // waiting for an item
    double heldBack = 0;  // the caller blocked on a full queue
};

// "<what> stage: <doing> S s, waiting for input S s, input held back S s."
std::string stageTimesLine(const std::string& what, const std::string& doing,
                           const StageTimes& times);

template <class In, class Out>
class SerialStage {
public:
    using Results = std::list<Out>;
    using Work = std::function<Results(In)>;

    SerialStage(size_t capacity, Work work)
        : capacity_(std::max<size_t>(capacity, 1)),
          work_(std::move(work)),
          thread_([this] { run(); }) {}
    SerialStage(const SerialStage&) = delete;
    SerialStage& operator=(const SerialStage&) = delete;

    ~SerialStage() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
            items_.clear();
        }
        changed_.notify_all();
        thread_.join();
    }

    void push(In item) {
        std::unique_lock<std::mutex> lock(mutex_);
        rethrow();
        if (items_.size() >= capacity_) {
            const auto start = Clock::now();
            changed_.wait(lock, [this] { return items_.size() < capacity_ || failure_; });
            rethrow();
            times_.heldBack += secondsSince(start);
        }
        items_.push_back(std::move(item));
        lock.unlock();
        changed_.notify_all();
    }

    Results ready() {
        std::lock_guard<std::mutex> lock(mutex_);
        rethrow();
        return std::exchange(results_, Results());
    }

    Results drain() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return items_.empty() && !working_; });
        rethrow();
        return std::exchange(results_, Results());
    }

    StageTimes times() {
        std::lock_guard<std::mutex> lock(mutex_);
        return times_;
    }

private:
    using Clock = std::chrono::steady_clock;

    static double secondsSince(Clock::time_point start) {
        return std::chrono::duration<double>(Clock::now() - start).count();
    }

    // Under the lock. Once thrown, the failure is the caller's.
    void rethrow() {
        if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    }

    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            const auto waitStart = Clock::now();
            changed_.wait(lock, [this] { return quit_ || !items_.empty(); });
            times_.idle += secondsSince(waitStart);
            if (quit_) return;
            In item = std::move(items_.front());
            items_.pop_front();
            working_ = true;
            lock.unlock();
            // A slot is free for the caller.
            changed_.notify_all();
            const auto start = Clock::now();
            Results results;
            std::exception_ptr failure;
            try {
                results = work_(std::move(item));
            } catch (...) {
                failure = std::current_exception();
            }
            const double working = secondsSince(start);
            lock.lock();
            if (failure && !failure_) failure_ = failure;
            times_.working += working;
            results_.splice(results_.end(), results);
            working_ = false;
            // drain() may be waiting, and push() too once the caller is to hear of a failure.
            if (items_.empty() || failure_) changed_.notify_all();
        }
    }

    const size_t capacity_;
    Work work_;
    StageTimes times_;
    std::mutex mutex_;
    std::condition_variable changed_;  // the queue, `working_` or `quit_` changed
    std::deque<In> items_;
    Results results_;
    std::exception_ptr failure_;  // thrown by the work, not yet rethrown to the caller
    bool working_ = false;  // the thread is in the work
    bool quit_ = false;     // the destructor asks the thread to end
    std::thread thread_;    // last: started once everything it uses exists
};

}  // namespace tessara
