// Cost of the worker's task hand-over: how many tasks per second one worker, and 32 workers
// at once, can post and run. A job's run loop is a chain of steps, each posting the next, so
// the chain figures are the per-step overhead a transcoding job pays on top of its real work.
#include <benchmark/benchmark.h>

#include <atomic>
#include <barrier>
#include <cstdint>
#include <future>
#include <memory>
#include <vector>

#include "exec/thread_pool.h"
#include "exec/worker.h"

namespace tessara {
namespace {

constexpr int chainLength = 10000;

// Steps that re-post themselves until `remaining` reaches zero, then arrive at the barrier
// on which the benchmark thread waits. The barrier and the chains outlive every worker, so
// nothing a late task touches is gone.
struct Chain {
    Worker* worker = nullptr;
    std::barrier<>* finished = nullptr;
    int remaining = 0;

    void step() {
        benchmark::DoNotOptimize(remaining);
        if (--remaining > 0) {
            worker->post([this] { step(); });
        } else {
            (void)finished->arrive();
        }
    }
};

void runChains(std::vector<Chain>& chains, std::barrier<>& finished) {
    for (auto& chain : chains) {
        chain.remaining = chainLength;
        chain.worker->post([&chain] { chain.step(); });
    }
    finished.arrive_and_wait();
}

// One worker, each task posted by the task before it (the run-loop pattern).
void BM_ChainOneWorker(benchmark::State& state) {
    std::barrier<> finished(2);
    std::vector<Chain> chains(1);
    Worker worker;
    chains[0] = Chain{&worker, &finished, 0};
    for (auto _ : state) runChains(chains, finished);
    state.SetItemsProcessed(state.iterations() * chainLength);
}
BENCHMARK(BM_ChainOneWorker)->UseRealTime();

// One worker, every task posted by the benchmark thread while the worker drains.
void BM_HostPostsOneWorker(benchmark::State& state) {
    Worker worker;
    std::atomic<int64_t> ran{0};
    for (auto _ : state) {
        std::packaged_task<void()> last([] {});
        std::future<void> done = last.get_future();
        for (int i = 1; i < chainLength; ++i) {
            worker.post([&ran] { ran.fetch_add(1, std::memory_order_relaxed); });
        }
        worker.post(std::move(last));
        done.wait();
    }
    benchmark::DoNotOptimize(ran.load());
    state.SetItemsProcessed(state.iterations() * chainLength);
}
BENCHMARK(BM_HostPostsOneWorker)->UseRealTime();

// 32 workers, each running its own chain, all at once on the pool's 32 threads.
void BM_Chain32Workers(benchmark::State& state) {
    constexpr int workers = 32;
    std::barrier<> finished(workers + 1);
    std::vector<Chain> chains(workers);
    std::vector<std::unique_ptr<Worker>> owners;
    for (auto& chain : chains) {
        owners.push_back(std::make_unique<Worker>());
        chain = Chain{owners.back().get(), &finished, 0};
    }
    for (auto _ : state) runChains(chains, finished);
    state.SetItemsProcessed(state.iterations() * workers * chainLength);
}
BENCHMARK(BM_Chain32Workers)->UseRealTime();

// One post to an idle worker and its completion: a fresh drain job, hence a thread start.
void BM_IdleWorkerRoundTrip(benchmark::State& state) {
    Worker worker;
    for (auto _ : state) {
        std::packaged_task<void()> task([] {});
        std::future<void> done = task.get_future();
        worker.post(std::move(task));
        done.wait();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IdleWorkerRoundTrip)->UseRealTime();

}  // namespace
}  // namespace tessara

BENCHMARK_MAIN();
