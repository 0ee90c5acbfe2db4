#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "exec/exec_test_support.h"
#include "exec/thread_pool.h"
#include "exec/worker.h"
#include "support/test_support.h"

namespace tessara {
namespace {

using test::eventually;
using test::finishes;
using test::Gate;

// What the tasks of one test saw: the order they ran in and the thread each ran on.
class Trace {
public:
    void record(int id) {
        std::lock_guard lock(mutex_);
        ids_.push_back(id);
        threads_.push_back(std::this_thread::get_id());
    }
    std::vector<int> ids() const {
        std::lock_guard lock(mutex_);
        return ids_;
    }
    bool allOnOneThread() const {
        std::lock_guard lock(mutex_);
        for (const auto& thread : threads_) {
            if (thread != threads_.front()) return false;
        }
        return true;
    }

private:
    mutable std::mutex mutex_;
    std::vector<int> ids_;
    std::vector<std::thread::id> threads_;
};

// Posts a task that fulfils the returned future, so a test can wait for everything posted
// before it.
std::future<void> postMarker(Worker& worker) {
    std::packaged_task<void()> marker([] {});
    std::future<void> done = marker.get_future();
    worker.post(std::move(marker));
    return done;
}

TEST(Worker, TasksPostedToAnIdleWorkerRunInOrderOnOneDrainJob) {
    ThreadPool pool;
    Worker worker(pool);
    Gate gate;
    Trace trace;
    worker.post([&] {
        gate.wait();  // keeps the queue busy until all three are posted
        trace.record(1);
    });
    worker.post([&] { trace.record(2); });
    worker.post([&] { trace.record(3); });
    // Posted while the gate still holds the queue, so it joins the same drain job.
    const std::future<void> marker = postMarker(worker);
    gate.open();
    ASSERT_TRUE(finishes(marker));
    EXPECT_EQ(trace.ids(), (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(trace.allOnOneThread());
    EXPECT_EQ(pool.counts().started, 1u);  // one drain job submitted
}

TEST(Worker, TaskPostedByATaskRunsNextOnTheSameDrainJob) {
    ThreadPool pool;
    Worker worker(pool);
    Trace trace;
    std::atomic<bool> firstReturned{false};
    std::atomic<bool> ranAfterFirst{false};
    std::promise<void> done;
    worker.post([&] {
        trace.record(1);
        worker.post([&] {
            ranAfterFirst = firstReturned.load();
            trace.record(2);
            done.set_value();
        });
        firstReturned = true;
    });
    ASSERT_TRUE(finishes(done.get_future()));
    EXPECT_TRUE(ranAfterFirst.load());
    EXPECT_EQ(trace.ids(), (std::vector<int>{1, 2}));
    EXPECT_TRUE(trace.allOnOneThread());
    EXPECT_EQ(pool.counts().started, 1u);
}

// The shape of a job's run loop: every step handles one unit and posts the next step, while
// the host thread posts requests in between.
TEST(Worker, SelfPostingChainStaysSerialBesideHostPosts) {
    ThreadPool pool;
    Worker worker(pool);
    Trace trace;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::atomic<int> hostTasks{0};
    std::promise<void> chainDone;
    std::function<void(int)> step = [&](int n) {
        if (running.fetch_add(1) != 0) overlapped = true;
        trace.record(n);
        if (n < 200) {
            worker.post([&, n] { step(n + 1); });
        } else {
            chainDone.set_value();
        }
        running.fetch_sub(1);
    };
    worker.post([&] { step(1); });
    for (int i = 0; i < 1000; ++i) {
        worker.post([&] {
            if (running.fetch_add(1) != 0) overlapped = true;
            ++hostTasks;
            running.fetch_sub(1);
        });
    }
    ASSERT_TRUE(finishes(chainDone.get_future()));
    ASSERT_TRUE(finishes(postMarker(worker)));
    EXPECT_FALSE(overlapped.load());
    EXPECT_EQ(hostTasks.load(), 1000);
    std::vector<int> expected(200);
    for (int i = 0; i < 200; ++i) expected[i] = i + 1;
    EXPECT_EQ(trace.ids(), expected);
}

TEST(Worker, InvalidTaskIsLoggedAndLeavesTheQueueAlone) {
    ThreadPool pool;
    Worker worker(pool);
    std::packaged_task<void()> consumed([] {});
    std::packaged_task<void()> taker = std::move(consumed);
    {
        test::CaptureFd capture;
        worker.post(std::packaged_task<void()>());
        worker.post(std::move(consumed));
        worker.post(std::function<void()>());
        EXPECT_EQ(capture.text(),
                  "<tessara>[worker]invalid task.\n<tessara>[worker]invalid task.\n"
                  "<tessara>[worker]invalid task.\n");
    }
    EXPECT_EQ(pool.counts().started, 0u);  // nothing was queued, so no drain job
    ASSERT_TRUE(finishes(postMarker(worker)));
    EXPECT_EQ(pool.counts().started, 1u);
}

TEST(Worker, ThrowingTaskDoesNotStopTheTasksBehindIt) {
    ThreadPool pool;
    Worker worker(pool);
    Gate gate;
    Trace trace;
    std::packaged_task<void()> thrower([] { throw std::runtime_error("step failed"); });
    std::future<void> thrown = thrower.get_future();
    worker.post([&] { gate.wait(); });
    worker.post(std::move(thrower));
    worker.post([] { throw std::logic_error("unobserved"); });
    worker.post([&] { trace.record(1); });
    const std::future<void> marker = postMarker(worker);
    gate.open();
    ASSERT_TRUE(finishes(marker));
    EXPECT_THROW(thrown.get(), std::runtime_error);
    EXPECT_EQ(trace.ids(), std::vector<int>{1});
    EXPECT_EQ(pool.counts().started, 1u);  // the same drain job went on
}

TEST(Worker, TasksOfDifferentWorkersRunInParallel) {
    ThreadPool pool;
    Worker first(pool);
    Worker second(pool);
    // Each task waits for the other to arrive: serial execution would never get past this.
    std::latch bothRunning(2);
    std::promise<void> firstDone;
    std::promise<void> secondDone;
    first.post([&] {
        bothRunning.arrive_and_wait();
        firstDone.set_value();
    });
    second.post([&] {
        bothRunning.arrive_and_wait();
        secondDone.set_value();
    });
    EXPECT_TRUE(finishes(firstDone.get_future()));
    EXPECT_TRUE(finishes(secondDone.get_future()));
}

TEST(Worker, DestroyingAnIdleWorkerReturns) {
    ThreadPool pool;
    { Worker never(pool); }
    {
        Worker drained(pool);
        ASSERT_TRUE(finishes(postMarker(drained)));
    }
    EXPECT_EQ(pool.counts().started, 1u);
}

TEST(Worker, DestructionWaitsUntilTheQueueIsEmpty) {
    ThreadPool pool;
    Gate gate;
    std::atomic<int> steps{0};
    std::thread opener;
    std::function<void()> step;  // outlives the worker, whose tasks copy it
    {
        Worker worker(pool);
        step = [&] {
            if (++steps < 100) worker.post(step);
        };
        worker.post([&] { gate.wait(); });
        worker.post(step);
        // Opens while (or, rarely, before) the destructor waits; either way it must wait
        // for the whole chain.
        opener = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            gate.open();
        });
    }
    EXPECT_EQ(steps.load(), 100);
    opener.join();
}

TEST(Worker, PostWhileThePoolIsDestroyingStaysQueuedAndNeverRuns) {
    auto pool = std::make_unique<ThreadPool>();
    ThreadPool* const raw = pool.get();
    std::atomic<int> ran{0};
    {
        Worker worker(*raw);
        pool->submit(std::packaged_task<void()>([&] {
            while (!raw->isDestroying()) std::this_thread::yield();
            worker.post([&] { ++ran; });  // submits a drain job, which is refused
            worker.post([&] { ++ran; });  // only appends behind the stranded task
        }));
        test::CaptureFd capture;
        pool.reset();
        EXPECT_EQ(capture.text(), "<tessara>[thread_pool]is destroying.\n");
    }  // the refused drain job's broken promise must not throw here
    EXPECT_EQ(ran.load(), 0);
}

TEST(Worker, DefaultWorkerDrainsOnTheProcessPool) {
    Worker worker;
    std::thread::id ranOn;
    worker.post([&] { ranOn = std::this_thread::get_id(); });
    ASSERT_TRUE(finishes(postMarker(worker)));
    EXPECT_NE(ranOn, std::thread::id());
    EXPECT_NE(ranOn, std::this_thread::get_id());
}

// At exit the statics go in reverse order of construction: the process pool (created by the
// first post) before the worker. Both must wait for the running chain, and nothing may throw.
TEST(WorkerDeathTest, ExitWaitsForARunningChain) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static Worker worker;
            static std::atomic<int> steps{0};
            struct Chain {
                static void step() {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    if (++steps < 20) {
                        worker.post(&Chain::step);
                    } else {
                        std::fputs("chain done\n", stderr);
                    }
                }
            };
            worker.post(&Chain::step);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "chain done");
}

}  // namespace
}  // namespace tessara
