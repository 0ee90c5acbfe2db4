// When no thread can start: a submission that finds no thread alive is refused whole (its
// task does not stay queued in the pool, to be run later for a worker that has given it up),
// and a worker refused that way drains normally once threads start again. The child process
// of each case limits its address space so that a new thread's stack cannot be mapped.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <system_error>

#include "exec/exec_test_support.h"
#include "exec/thread_pool.h"
#include "exec/worker.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TESSARA_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TESSARA_SANITIZED 1
#endif
#endif

namespace tessara {
namespace {

// Caps the address space a little above what the process maps now: small allocations still
// succeed, a thread's stack (megabytes) does not. Restores the old cap when destroyed.
class NoNewThreads {
public:
    NoNewThreads() {
        ::getrlimit(RLIMIT_AS, &saved_);
        long pages = 0;
        if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
            std::fclose(statm);
        }
        rlimit cap = saved_;
        cap.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) +
                       (2u << 20);
        ::setrlimit(RLIMIT_AS, &cap);
    }
    ~NoNewThreads() { ::setrlimit(RLIMIT_AS, &saved_); }
    NoNewThreads(const NoNewThreads&) = delete;
    NoNewThreads& operator=(const NoNewThreads&) = delete;

private:
    rlimit saved_{};
};

class ThreadStartFailure : public ::testing::Test {
protected:
    void SetUp() override {
#ifdef TESSARA_SANITIZED
        GTEST_SKIP() << "the sanitizers' runtimes map memory of their own all the time";
#endif
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

TEST_F(ThreadStartFailure, ASubmissionWithoutThreadsIsRefusedAndNotLeftQueued) {
    EXPECT_EXIT(
        {
            ThreadPool pool;
            std::packaged_task<void()> task([] {});
            bool refused = false;
            {
                NoNewThreads limit;
                try {
                    pool.submit(std::move(task));
                } catch (const std::system_error&) {
                    refused = true;
                }
            }
            std::fprintf(stderr, "refused %d queued %zu\n", refused ? 1 : 0,
                         pool.counts().queued);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "refused 1 queued 0");
}

TEST_F(ThreadStartFailure, AWorkerRefusedOnceDrainsOnceThreadsStartAgain) {
    EXPECT_EXIT(
        {
            ThreadPool pool;
            std::atomic<int> first{0};
            std::atomic<int> second{0};
            {
                Worker worker(pool);
                bool refused = false;
                {
                    NoNewThreads limit;
                    try {
                        worker.post([&] { ++first; });
                    } catch (const std::system_error&) {
                        refused = true;
                    }
                }
                std::promise<void> ran;
                worker.post([&] {
                    ++second;
                    ran.set_value();
                });
                ran.get_future().wait();
                // One more submission: a drain job left in the pool would run now, for a
                // worker whose queue is empty.
                std::promise<void> other;
                pool.submit(std::packaged_task<void()>([&] { other.set_value(); }));
                other.get_future().wait();
                std::fprintf(stderr, "refused %d\n", refused ? 1 : 0);
            }
            std::fprintf(stderr, "first %d second %d queued %zu\n", first.load(), second.load(),
                         pool.counts().queued);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "refused 1\nfirst 0 second 1 queued 0");
}

}  // namespace
}  // namespace tessara
