/*
 * These tests submit packaged tasks to a ThreadPool and check its behaviour through their futures
 * and through counts(). Gates hold tasks inside their threads, which makes the numbers of queued
 * tasks and started threads predictable while they are read. A future is taken before its task is
 * moved into submit(), and becomes ready slightly before the thread that ran the task has ended,
 * so thread exits are polled for. Most tests build a pool of their own, so counts start from zero.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "exec/exec_test_support.h"
#include "exec/thread_pool.h"
#include "support/test_support.h"

namespace tessara {
namespace {

using test::eventually;
using test::finishes;
using test::Gate;

std::packaged_task<void()> taskOf(std::function<void()> body) {
    return std::packaged_task<void()>(std::move(body));
}

TEST(ThreadPool, InstanceIsOneObject) { EXPECT_EQ(&ThreadPool::instance(), &ThreadPool::instance()); }

TEST(ThreadPool, TaskWithoutSharedStateIsLoggedAndStartsNothing) {
    ThreadPool pool;
    // Moving `consumed` into `taker` takes its shared state away. The two submissions below thus
    // cover a default-constructed task and a moved-from one.
    std::packaged_task<void()> consumed = taskOf([] {});
    std::packaged_task<void()> taker = std::move(consumed);
    test::CaptureFd capture;
    pool.submit(std::packaged_task<void()>());
    pool.submit(std::move(consumed));
    const std::string log = capture.text();
    // One line per rejected submission, so neither was dropped silently.
    EXPECT_EQ(log, "<tessara>[thread_pool]invalid task.\n<tessara>[thread_pool]invalid task.\n");
    EXPECT_EQ(pool.counts().started, 0u);
    EXPECT_EQ(pool.counts().queued, 0u);
}

TEST(ThreadPool, EachSubmissionStartsTheNextNumberedThread) {
    ThreadPool pool;
    std::packaged_task<void()> first = taskOf([] {});
    std::future<void> firstDone = first.get_future();
    pool.submit(std::move(first));
    EXPECT_EQ(pool.counts().started, 1u);
    // Holds even if the task has already run, because an ended thread stays in `threads` until a
    // later submission reaps it.
    EXPECT_EQ(pool.counts().threads, 1u);
    ASSERT_TRUE(finishes(firstDone));

    // Started even though the first thread may still be alive: surplus threads end themselves.
    std::packaged_task<void()> second = taskOf([] {});
    std::future<void> secondDone = second.get_future();
    pool.submit(std::move(second));
    EXPECT_EQ(pool.counts().started, 2u);
    EXPECT_TRUE(finishes(secondDone));
}

TEST(ThreadPool, FortySubmissionsStartAtMost32ThreadsAndAllRun) {
    ThreadPool pool;
    Gate gate;
    std::atomic<int> entered{0};
    std::atomic<int> ran{0};
    std::vector<std::future<void>> done;
    for (int i = 0; i < 40; ++i) {
        std::packaged_task<void()> task = taskOf([&] {
            ++entered;
            gate.wait();
            ++ran;
        });
        done.push_back(task.get_future());
        pool.submit(std::move(task));
    }
    // Each thread holds one blocked task, so the surplus eight wait in the queue.
    // A thread counts as entered only once its task runs, a moment after it left the queue.
    ASSERT_TRUE(eventually([&] { return entered.load() == 32; }));
    // One snapshot serves all four checks. It is stable because every thread is blocked at the
    // gate: 40 submissions less 32 running leaves 8 queued.
    const ThreadPool::Counts busy = pool.counts();
    EXPECT_EQ(busy.queued, 8u);
    EXPECT_EQ(busy.started, 32u);
    EXPECT_EQ(busy.threads, 32u);
    EXPECT_EQ(busy.exited, 0u);

    gate.open();
    for (const auto& future : done) ASSERT_TRUE(finishes(future));
    EXPECT_EQ(ran.load(), 40);
    // Still 32 after all 40 tasks ran, so the eight queued ones were taken by existing threads,
    // not by new ones.
    EXPECT_EQ(pool.counts().started, 32u);
    EXPECT_TRUE(eventually([&] { return pool.counts().exited == 32; }));
}

TEST(ThreadPool, EndedThreadIsReapedAtTheNextSubmission) {
    ThreadPool pool;
    std::packaged_task<void()> first = taskOf([] {});
    std::future<void> firstDone = first.get_future();
    pool.submit(std::move(first));
    ASSERT_TRUE(finishes(firstDone));
    // The exit has to be counted before the next submission. With thread 0 still alive there would
    // be nothing to reap, and `threads` would be 2 instead of 1.
    ASSERT_TRUE(eventually([&] { return pool.counts().exited == 1; }));
    EXPECT_EQ(pool.counts().threads, 1u);  // ended, not yet reaped

    std::packaged_task<void()> second = taskOf([] {});
    std::future<void> secondDone = second.get_future();
    pool.submit(std::move(second));
    const ThreadPool::Counts after = pool.counts();
    EXPECT_EQ(after.threads, 1u);  // thread 0 reaped, thread 1 started
    EXPECT_EQ(after.started, 2u);
    EXPECT_TRUE(finishes(secondDone));
}

TEST(ThreadPool, ThrowingTaskLeavesItsThreadRunningTheNextTask) {
    ThreadPool pool;
    Gate firstGate;
    Gate othersGate;
    std::thread::id freedThread;
    std::vector<std::future<void>> blockers;
    // Submits a body and keeps its future, so the test can wait for every blocker before the
    // locals they refer to go away.
    auto block = [&](std::function<void()> body) {
        std::packaged_task<void()> task = taskOf(std::move(body));
        blockers.push_back(task.get_future());
        pool.submit(std::move(task));
    };
    // This blocker has its own gate, so its thread can be released while the others stay occupied.
    block([&] {
        freedThread = std::this_thread::get_id();
        firstGate.wait();
    });
    // Adds 31 blockers to the first, which brings the pool to its 32 threads; whatever is
    // submitted afterwards has to queue.
    for (int i = 1; i < 32; ++i) block([&] { othersGate.wait(); });
    std::packaged_task<void()> thrower = taskOf([] { throw std::runtime_error("step failed"); });
    std::future<void> thrown = thrower.get_future();
    std::thread::id nextThread;
    std::packaged_task<void()> next = taskOf([&] { nextThread = std::this_thread::get_id(); });
    std::future<void> nextDone = next.get_future();
    pool.submit(std::move(thrower));
    pool.submit(std::move(next));
    ASSERT_EQ(pool.counts().started, 32u);
    // Every blocker must be taken first, or the freed thread could pick up another one.
    ASSERT_TRUE(eventually([&] { return pool.counts().queued == 2; }));

    // Only the first blocker's thread is free: it must take the thrower, then the next task.
    firstGate.open();
    // Waiting here also orders the task's write to `nextThread` before the read below.
    ASSERT_TRUE(finishes(nextDone));
    EXPECT_EQ(nextThread, freedThread);
    // The packaged task stores the exception in its shared state, so it surfaces here and does not
    // unwind the pool's thread.
    EXPECT_THROW(thrown.get(), std::runtime_error);
    othersGate.open();
    for (const auto& future : blockers) ASSERT_TRUE(finishes(future));
}

TEST(ThreadPool, SubmissionDuringDestructionIsRefusedAndDestructionWaits) {
    auto pool = std::make_unique<ThreadPool>();
    ThreadPool* const raw = pool.get();  // reset() clears `pool` before the destructor runs
    std::future<void> refused;
    std::atomic<bool> refusedRan{false};
    std::atomic<bool> runnerEnded{false};
    // Keeps a pool thread busy until destruction has begun, then submits from that thread, so the
    // refusal happens while the destructor is waiting for this very task.
    std::packaged_task<void()> runner = taskOf([&] {
        while (!raw->isDestroying()) std::this_thread::yield();
        std::packaged_task<void()> late = taskOf([&] { refusedRan = true; });
        refused = late.get_future();
        raw->submit(std::move(late));
        runnerEnded = true;
    });
    pool->submit(std::move(runner));

    // Starts before reset(), since the refusal is logged during destruction.
    test::CaptureFd capture;
    pool.reset();
    EXPECT_TRUE(runnerEnded.load());  // the destructor waited for the running task
    EXPECT_EQ(capture.text(), "<tessara>[thread_pool]is destroying.\n");
    EXPECT_FALSE(refusedRan.load());
    // Reading `refused` without a lock works because the runner assigned it before ending, and the
    // destructor waited for the runner.
    ASSERT_TRUE(refused.valid());
    try {
        // The refused task was destroyed without running, which abandons its shared state; get()
        // then throws broken_promise rather than blocking forever.
        refused.get();
        ADD_FAILURE() << "refused task reported success";
    } catch (const std::future_error& error) {
        EXPECT_EQ(error.code(), std::future_errc::broken_promise);
    }
}

}  // namespace
}  // namespace tessara
