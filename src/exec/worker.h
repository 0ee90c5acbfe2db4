// Worker: a serial executor whose tasks run on threads of the ThreadPool.
//
// Tasks posted to one worker run one after another in posting order, never two at once, on
// one pool thread (the worker's drain job) for as long as the queue holds tasks; an idle worker
// occupies no thread. Tasks of different workers run in parallel. post() may be called from
// any thread: the owner's thread (start, pause, stop) or a task of this worker posting its
// successor, which then runs on the same drain job as soon as the current task returns.
// Destruction waits until the queue is empty, so an owner whose tasks re-post themselves must
// end that chain before it destroys the worker; destruction never throws.
#pragma once

#include <functional>
#include <future>
#include <memory>

namespace tessara {

class ThreadPool;

class Worker {
public:
    // Drains on ThreadPool::instance(), which is looked up at the first post.
    Worker();
    // Drains on `pool`, which must outlive the worker's drain jobs.
    explicit Worker(ThreadPool& pool);
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Queues `task` behind every earlier post. A task without shared state is logged as
    // "invalid task." and dropped. What the task throws is kept in its shared state and
    // ends only that task. If the pool refuses the drain job (it is being destroyed), the
    // task stays queued and never runs. If no pool thread can start for an idle worker, the
    // pool's exception passes on and the task is not queued.
    void post(std::packaged_task<void()> task);
    // The same for a plain callable; an empty one is "invalid task." as well.
    void post(std::function<void()> task);

private:
    class Content;
    std::unique_ptr<Content> content_;
};

}  // namespace tessara
