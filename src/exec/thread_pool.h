// ThreadPool: the one process-wide pool on which every background task of the library runs.
//
// submit() may be called from any thread, including from a task on a pool thread; it never
// waits for the task. Each submission starts a thread while fewer than 32 are alive, and a
// thread ends as soon as it finds the queue empty, so an idle pool holds no threads.
// Destruction refuses further submissions and waits until every thread has ended; it never
// throws, which matters because at process exit it runs while pool threads may be alive.
#pragma once

#include <atomic>
#include <cstddef>
#include <future>
#include <list>
#include <map>
#include <mutex>

namespace tessara {

class ThreadPool {
public:
    static constexpr std::size_t maxThreads = 32;

    // The library's pool, created on the first call (thread-safe) and destroyed at unload.
    static ThreadPool& instance();

    // Tests build pools of their own; the library only uses instance().
    ThreadPool() = default;
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Queues `task` and starts a thread for it while fewer than 32 are alive. A task without
    // shared state ("invalid task.") and any task submitted once destruction has begun ("is
    // destroying.") is logged and dropped. When no thread can start and none is alive to take
    // the task, the task is not queued and std::system_error passes on; with a thread alive
    // the task waits for it.
    void submit(std::packaged_task<void()> task);

    bool isDestroying() const { return destroying_.load(); }
    // True once the process has begun to exit (or the library to unload): nothing waits for a
    // job's reports any more. Jobs end at their next step then, so that the pool's destruction
    // is not held up by them, and their reports are dropped.
    static bool unloading();

    // Bookkeeping, read under the mutex, for tests and diagnostics.
    struct Counts {
        unsigned started = 0;     // threads started so far (the next thread's index)
        std::size_t threads = 0;  // started threads not yet reaped, at most 32
        std::size_t exited = 0;   // threads that have ended and wait to be reaped
        std::size_t queued = 0;   // tasks not yet taken by a thread
    };
    Counts counts() const;

private:
    void run(unsigned index);
    void reapLocked();

    std::atomic<bool> destroying_{false};
    mutable std::mutex mutex_;
    std::list<std::packaged_task<void()>> queue_;
    unsigned nextIndex_ = 0;
    std::list<unsigned> exited_;
    std::map<unsigned, std::future<void>> workers_;
};

}  // namespace tessara
