#include "exec/worker.h"

#include <list>
#include <mutex>
#include <utility>

#include "exec/thread_pool.h"
#include "exec/log.h"

namespace tessara {

class Worker::Content {
public:
    explicit Content(ThreadPool* pool) : pool_(pool) {}

    void post(std::packaged_task<void()> task);
    void waitForDrain();

private:
    void drain();
    ThreadPool& pool() { return pool_ != nullptr ? *pool_ : ThreadPool::instance(); }

    ThreadPool* const pool_;
    std::mutex mutex_;
    // A task stays at the front while it runs, so the queue is never empty during a task and
    // a post made meanwhile only appends. std::list keeps the front's address stable across
    // those appends.
    std::list<std::packaged_task<void()>> queue_;
    std::future<void> drainJob_;
};

void Worker::Content::post(std::packaged_task<void()> task) {
    std::lock_guard lock(mutex_);
    const bool idle = queue_.empty();
    queue_.push_back(std::move(task));
    if (!idle) return;  // the running drain job reaches the new task
    std::packaged_task<void()> job([this] { drain(); });
    drainJob_ = job.get_future();
    // Submitted under the mutex so that a concurrent post sees a drain job in place. A
    // refused job is dropped by the pool: its future reports a broken promise, the task stays
    // queued and later posts only append.
    try {
        pool().submit(std::move(job));
    } catch (...) {
        // No thread could start: the task is not taken, and the worker stays idle, so that
        // the next post tries again.
        queue_.pop_back();
        drainJob_ = {};
        throw;
    }
}

void Worker::Content::drain() {
    std::packaged_task<void()>* task = nullptr;
    {
        std::lock_guard lock(mutex_);
        task = &queue_.front();
    }
    for (;;) {
        (*task)();  // exceptions stay in the task's own shared state
        std::lock_guard lock(mutex_);
        queue_.pop_front();
        if (queue_.empty()) return;
        task = &queue_.front();
    }
}

void Worker::Content::waitForDrain() {
    for (;;) {
        std::future<void> job;
        {
            std::lock_guard lock(mutex_);
            job = std::move(drainJob_);
        }
        if (!job.valid()) return;
        // wait(), never get(): a job the pool refused holds a broken promise, and get()
        // would throw out of a destructor.
        job.wait();
    }
}

Worker::Worker() : content_(std::make_unique<Content>(nullptr)) {}

Worker::Worker(ThreadPool& pool) : content_(std::make_unique<Content>(&pool)) {}

Worker::~Worker() { content_->waitForDrain(); }

void Worker::post(std::packaged_task<void()> task) {
    if (!task.valid()) {
        log(LogTag::worker, "invalid task.");
        return;
    }
    content_->post(std::move(task));
}

void Worker::post(std::function<void()> task) {
    if (!task) {
        log(LogTag::worker, "invalid task.");
        return;
    }
    post(std::packaged_task<void()>(std::move(task)));
}

}  // namespace tessara
