// OrderedStage: one piece of work on several threads at once, each item worked by whichever
// thread is free, the results handed on in the order the items came.
//
// For work whose result depends on its item alone: thread `worker` (0 to workers - 1) always
// passes its own index, so that each thread can keep state of its own (a copy of a filter
// graph). Items go in through a bounded queue: push() blocks while `capacity` items wait. As
// the results of the oldest items not handed on yet are complete, `deliver` gets them, one
// item's at a time and in the order the items were pushed, on the thread that completed them
// (it may block; the other threads go on working meanwhile). drain() waits until every item
// pushed so far has been worked and handed on. An exception the work or `deliver` throws goes
// to the caller: the next push() or drain() throws it; that item's results are lost.
//
// One caller thread uses a stage. Destroying it drops the items still queued, hands nothing
// more on, and waits for the items being worked.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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
class OrderedStage {
public:
    using Results = std::list<Out>;
    using Work = std::function<Results(size_t worker, In)>;
    using Deliver = std::function<void(Results)>;

    OrderedStage(size_t workers, size_t capacity, Work work, Deliver deliver)
        : capacity_(std::max<size_t>(capacity, 1)),
          work_(std::move(work)),
          deliver_(std::move(deliver)) {
        const size_t count = std::max<size_t>(workers, 1);
        threads_.reserve(count);
        for (size_t worker = 0; worker < count; ++worker) {
            threads_.emplace_back([this, worker] { run(worker); });
        }
    }
    OrderedStage(const OrderedStage&) = delete;
    OrderedStage& operator=(const OrderedStage&) = delete;

    ~OrderedStage() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
            items_.clear();
        }
        changed_.notify_all();
        for (std::thread& thread : threads_) thread.join();
    }

    size_t workers() const { return threads_.size(); }

    void push(In item) {
        std::unique_lock<std::mutex> lock(mutex_);
        rethrow();
        if (items_.size() >= capacity_) {
            const auto start = Clock::now();
            changed_.wait(lock, [this] { return items_.size() < capacity_ || failure_; });
            rethrow();
            heldBack_ += secondsSince(start);
        }
        items_.emplace_back(pushed_++, std::move(item));
        lock.unlock();
        changed_.notify_all();
    }

    void drain() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return handedOn_ == pushed_; });
        rethrow();
    }

    // Throws a failure not yet thrown to the caller, without waiting.
    void check() {
        std::lock_guard<std::mutex> lock(mutex_);
        rethrow();
    }

    // The threads' time, each figure the mean over the threads.
    StageTimes times() {
        std::lock_guard<std::mutex> lock(mutex_);
        const double count = static_cast<double>(threads_.size());
        return {working_ / count, idle_ / count, heldBack_};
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

    void fail(std::exception_ptr failure) {
        if (failure && !failure_) failure_ = std::move(failure);
    }

    void run(size_t worker) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            const auto waitStart = Clock::now();
            changed_.wait(lock, [this] { return quit_ || !items_.empty(); });
            idle_ += secondsSince(waitStart);
            if (quit_) return;
            auto [number, item] = std::move(items_.front());
            items_.pop_front();
            lock.unlock();
            // A slot is free for the caller.
            changed_.notify_all();
            const auto start = Clock::now();
            Results results;
            std::exception_ptr failure;
            try {
                results = work_(worker, std::move(item));
            } catch (...) {
                failure = std::current_exception();
            }
            const double working = secondsSince(start);
            lock.lock();
            working_ += working;
            fail(failure);
            done_.emplace(number, std::move(results));
            handOn(lock);
        }
    }

    // Under the lock: hands on the oldest complete results, unless another thread does.
    void handOn(std::unique_lock<std::mutex>& lock) {
        if (handingOn_) return;
        handingOn_ = true;
        for (auto next = done_.find(handedOn_); next != done_.end();
             next = done_.find(handedOn_)) {
            Results results = std::move(next->second);
            done_.erase(next);
            if (!quit_) {
                lock.unlock();
                std::exception_ptr failure;
                try {
                    deliver_(std::move(results));
                } catch (...) {
                    failure = std::current_exception();
                }
                lock.lock();
                fail(failure);
            }
            ++handedOn_;
        }
        handingOn_ = false;
        // drain() may be waiting, and push() too once the caller is to hear of a failure.
        changed_.notify_all();
    }

    const size_t capacity_;
    Work work_;
    Deliver deliver_;
    std::mutex mutex_;
    std::condition_variable changed_;  // the queue, what was handed on, or `quit_` changed
    std::deque<std::pair<uint64_t, In>> items_;  // numbered in the order pushed
    std::map<uint64_t, Results> done_;          // worked, not handed on yet
    uint64_t pushed_ = 0;
    uint64_t handedOn_ = 0;  // the number of the next item to hand on
    bool handingOn_ = false;
    std::exception_ptr failure_;
    double working_ = 0;
    double idle_ = 0;
    double heldBack_ = 0;
    bool quit_ = false;
    std::vector<std::thread> threads_;  // last: started once everything they use exists
};

}  // namespace tessara
