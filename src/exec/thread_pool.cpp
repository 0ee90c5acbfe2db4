#include "exec/thread_pool.h"

#include <cstdlib>
#include <utility>

#include "exec/log.h"

namespace tessara {

namespace {

// Set by an exit handler that the first use of the pool registers.
std::atomic<bool> exiting{false};

void noteExit() { exiting.store(true); }

}  // namespace

ThreadPool& ThreadPool::instance() {
    static ThreadPool pool;
    // Registered once the pool exists, so it runs before the pool's destructor and before the
    // destructors of what the host built before its first job, whose callbacks may use them.
    static const bool exitNoted = std::atexit(noteExit) == 0;
    (void)exitNoted;
    return pool;
}

bool ThreadPool::unloading() { return exiting.load() || instance().isDestroying(); }

ThreadPool::~ThreadPool() {
    destroying_.store(true);
    std::unique_lock lock(mutex_);
    for (;;) {
        reapLocked();
        if (workers_.empty()) break;
        // The thread may need the mutex to find the queue empty, so wait without it.
        std::future<void> handle = std::move(workers_.begin()->second);
        workers_.erase(workers_.begin());
        lock.unlock();
        // wait(), not get(): a thread's end is all we need, and nothing here may throw.
        handle.wait();
        handle = {};  // joins the thread
        lock.lock();
    }
    // Tasks still queued are destroyed unrun; their futures report a broken promise.
    queue_.clear();
}

void ThreadPool::submit(std::packaged_task<void()> task) {
    if (!task.valid()) {
        log(LogTag::threadPool, "invalid task.");
        return;
    }
    if (destroying_.load()) {
        log(LogTag::threadPool, "is destroying.");
        return;
    }
    std::lock_guard lock(mutex_);
    // Checked again under the mutex: a thread started after the destructor's last look at
    // the workers would outlive the pool.
    if (destroying_.load()) {
        log(LogTag::threadPool, "is destroying.");
        return;
    }
    queue_.push_back(std::move(task));
    reapLocked();
    if (workers_.size() < maxThreads) {
        const unsigned index = nextIndex_;
        try {
            workers_.emplace(index, std::async(std::launch::async, &ThreadPool::run, this, index));
        } catch (...) {
            // A thread alive finds the task in its turn: it is queued. Without one the task
            // would wait for the next submission's thread, long after its submitter (a
            // worker that then gives the task up) has been told it failed: it leaves the
            // queue and the failure passes on.
            if (!workers_.empty()) return;
            queue_.pop_back();
            throw;
        }
        ++nextIndex_;
    }
}

ThreadPool::Counts ThreadPool::counts() const {
    std::lock_guard lock(mutex_);
    return {nextIndex_, workers_.size(), exited_.size(), queue_.size()};
}

void ThreadPool::run(unsigned index) {
    for (;;) {
        std::packaged_task<void()> task;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) {
                exited_.push_back(index);
                return;
            }
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        // The packaged task keeps whatever the task throws in its own shared state.
        task();
    }
}

// Releasing an ended thread's future joins it; it has left run() and needs no lock.
void ThreadPool::reapLocked() {
    for (const unsigned index : exited_) workers_.erase(index);
    exited_.clear();
}

}  // namespace tessara
