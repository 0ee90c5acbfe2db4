/*
 * These tests drive one Job at a time against a recording host and compare the text lines it
 * collected with the expected sequence. Each test claims the job, posts closures that run on the
 * job's thread, and lets them end the job through finish() or fail(), or by throwing out of a
 * step. A start that posts nothing has to give its claim back instead. Calling stopAndWait() from
 * the test's thread serves as the join, after which the lines and the captured locals can be read.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "exec/exec_test_support.h"
#include "exec/job.h"

namespace tessara {
namespace {

using test::eventually;
using test::finishes;
using test::Gate;
using Lines = std::vector<std::string>;

// The completed, stopped and failed rows end in different sub-states (100, 101, 102), so the last
// line alone tells which of them was sent. The error here is the one a failed or truncated job
// reports; a failed set-up reports the error handed to fail() instead.
constexpr JobKind kKind{
    .endings =
        {
            .completed = {JobReport::finalProgress(), JobReport::finish(1),
                          JobReport::state(0, 100)},
            .stopped = {JobReport::finish(0), JobReport::state(0, 101)},
            .failed = {JobReport::error(), JobReport::finish(0), JobReport::state(0, 102)},
            .truncated = {JobReport::error(), JobReport::state(0, 0), JobReport::finalProgress(),
                          JobReport::finish(1), JobReport::state(0, 0)},
            .setupFailed = {JobReport::error(), JobReport::state(0, 102)},
        },
    .error = {7, "err7"},
    .running = JobReport::state(1, 0),
    .pausable = true,
    .paused = JobReport::state(2, 0),
};

// Writes down what the job tells it; `onLine` runs inside each report, on the job's thread.
class Host final : public JobHost {
public:
    void reportState(int state, int subState) override {
        add("state " + std::to_string(state) + " " + std::to_string(subState));
    }
    void reportFinish(int completed) override { add("finish " + std::to_string(completed)); }
    void reportError(int errorNo, const char* text) override {
        add("error " + std::to_string(errorNo) + " " + text);
    }
    void reportFinalProgress() override { add("progress 100"); }
    void taskFailed(const char* what) override { add(std::string("task failed: ") + what); }
    void abandon() override { add("abandon"); }
    // Runs the job's closure before recording "end", so "end" appears only for a finish() that was
    // given a closing closure.
    void closingLine(ClosingLine line) override {
        line();
        add("end");
    }

    // Returns a copy made under the lock, because the job's thread may still be appending when a
    // test reads.
    Lines lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::function<void(const std::string&)> onLine;

private:
    void add(const std::string& line) {
        {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        }
        // Called after the lock is released, so a hook that blocks or re-enters the job does not
        // hold up a reader of lines().
        if (onLine) onLine(line);
    }

    mutable std::mutex mutex_;
    Lines lines_;
};

// `reports` holds only the ending's own row; the test adds the running line and the closing line
// where they apply.
struct Ending {
    const char* name;
    JobEnd end;
    Lines reports;
};

void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.name; }

class JobFinalReports : public ::testing::TestWithParam<Ending> {};

// Each ending sends its row of the kind's table, in order, then the closing line.
TEST_P(JobFinalReports, SendTheirRowThenTheClosingLine) {
    Host host;
    Job job(kKind, host);
    const JobEnd end = GetParam().end;
    ASSERT_TRUE(job.claim());
    job.post([&] {
        if (end == JobEnd::SetupFailed) {
            job.fail({1, "err1"});
            return;
        }
        job.run([&] { job.finish(end, [] {}); });
    });
    // The stop request may arrive before the closure has run, yet the ending passed to finish()
    // decides the row, so Completed still expects "state 0 100".
    job.stopAndWait();
    Lines expected = GetParam().reports;
    // A failed set-up never reaches run() or finish(), so it has neither line. Stopped, by
    // contrast, becomes "state 1 0", "finish 0", "state 0 101", "end".
    if (end != JobEnd::SetupFailed) {
        expected.insert(expected.begin(), "state 1 0");
        expected.push_back("end");
    }
    EXPECT_EQ(host.lines(), expected);
    EXPECT_FALSE(job.busy());
    EXPECT_EQ(job.state(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, JobFinalReports,
    ::testing::Values(
        Ending{"Completed", JobEnd::Completed, {"progress 100", "finish 1", "state 0 100"}},
        Ending{"Stopped", JobEnd::Stopped, {"finish 0", "state 0 101"}},
        Ending{"Failed", JobEnd::Failed, {"error 7 err7", "finish 0", "state 0 102"}},
        Ending{"Truncated", JobEnd::Truncated,
               {"error 7 err7", "state 0 0", "progress 100", "finish 1", "state 0 0"}},
        Ending{"SetupFailed", JobEnd::SetupFailed, {"error 1 err1", "state 0 102"}}),
    [](const ::testing::TestParamInfo<Ending>& info) { return std::string(info.param.name); });

TEST(Job, ThrowingStepEndsTheJobAsFailedAndTheNextStartRuns) {
    Host host;
    Job job(kKind, host);
    ASSERT_TRUE(job.claim());
    job.post([&] { job.run([] { throw std::runtime_error("boom"); }); });
    job.stopAndWait();
    EXPECT_EQ(host.lines(), (Lines{"state 1 0", "task failed: boom", "abandon", "error 7 err7",
                                   "finish 0", "state 0 102"}));
    // The claim succeeds again because the failed run has ended. The host keeps the earlier lines
    // and this start skips run(), so only the last line is compared.
    ASSERT_TRUE(job.claim());
    job.post([&] { job.finish(JobEnd::Completed); });
    job.stopAndWait();
    EXPECT_EQ(host.lines().back(), "state 0 100");
}

// A stop is seen by stopAsked() at once and by state() only after the tasks queued before it,
// so that it lands between two steps.
TEST(Job, StopLandsBetweenTwoSteps) {
    Host host;
    Job job(kKind, host);
    Gate gate;
    std::latch inFirstStep(1);
    bool askedInFirst = false;
    // The value -1 is no state used here, so a step that never ran cannot pass for one that saw 0
    // or 1.
    int stateInFirst = -1;
    int stateInSecond = -1;
    ASSERT_TRUE(job.claim());
    job.post([&] {
        job.run([&] {
            inFirstStep.count_down();
            gate.wait();
            askedInFirst = job.stopAsked();
            stateInFirst = job.state();
            job.post([&] {
                stateInSecond = job.state();
                job.finish(JobEnd::Stopped);
            });
        });
    });
    // The first step must already be inside its wait; an earlier stop could change the state
    // before that step reads it.
    inFirstStep.wait();
    // Asked while the first step is held, so the state change is queued ahead of the second step,
    // which is posted only after the gate opens. The steps therefore read 1 and then 0.
    job.stop();
    gate.open();
    job.stopAndWait();
    EXPECT_TRUE(askedInFirst);
    EXPECT_EQ(stateInFirst, 1);
    EXPECT_EQ(stateInSecond, 0);
    EXPECT_EQ(host.lines().back(), "state 0 101");
}

// On the job's own thread stopAndWait cannot wait; it returns and the stop still holds.
TEST(Job, StopAndWaitOnTheJobsThreadReturnsAndStops) {
    Host host;
    Job job(kKind, host);
    // The hook runs inside the running report, so this stopAndWait() is made on the job's own
    // thread.
    host.onLine = [&](const std::string& line) {
        if (line == "state 1 0") job.stopAndWait();
    };
    // Posts itself again until the state is 0. Going back through the queue each time lets the
    // pending stop take effect between two passes.
    std::function<void()> step = [&] {
        if (job.state() == 0) {
            job.finish(JobEnd::Stopped);
            return;
        }
        job.post(step);
    };
    ASSERT_TRUE(job.claim());
    job.post([&] { job.run(step); });
    ASSERT_TRUE(eventually([&] { return !job.busy(); }));
    job.stopAndWait();
    EXPECT_EQ(host.lines(), (Lines{"state 1 0", "finish 0", "state 0 101"}));
}

// A set-up still queued when stopAndWait is called sees cancelled(); stopAndWait returns once
// the final reports are out.
TEST(Job, StopAndWaitCancelsAQueuedSetUpAndWaitsForTheFinalReports) {
    Host host;
    Job job(kKind, host);
    // The pause after "finish 0" widens the gap before the last report; a stopAndWait() returning
    // too early would miss "state 0 101" in its snapshot.
    host.onLine = [](const std::string& line) {
        if (line == "finish 0") std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
    Gate gate;
    ASSERT_TRUE(job.claim());
    // Occupies the job's thread, so the set-up posted next is still queued when the stop arrives.
    job.post([&] { gate.wait(); });
    job.post([&] { job.finish(job.cancelled() ? JobEnd::Stopped : JobEnd::Completed); });
    std::future<Lines> waited = std::async(std::launch::async, [&] {
        job.stopAndWait();
        return host.lines();
    });
    // The gate opens only after the cancellation is visible; otherwise the set-up could run first
    // and end as Completed.
    ASSERT_TRUE(eventually([&] { return job.cancelled(); }));
    gate.open();
    ASSERT_EQ(waited.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(waited.get(), (Lines{"finish 0", "state 0 101"}));
}

// A start that queued nothing gives its claim back; a stopAndWait that saw the claim returns.
TEST(Job, UnclaimReleasesAWaitingStopAndWait) {
    Host host;
    Job job(kKind, host);
    ASSERT_TRUE(job.claim());
    // A claim is exclusive: a second one is refused while the first is held.
    EXPECT_FALSE(job.claim());
    std::future<void> waiting = std::async(std::launch::async, [&] { job.stopAndWait(); });
    // Shows that the other thread has made its stop request, so the claim is given back after that
    // call began.
    ASSERT_TRUE(eventually([&] { return job.stopAsked(); }));
    job.unclaim();
    EXPECT_TRUE(finishes(waiting));
    EXPECT_TRUE(host.lines().empty());
}

}  // namespace
}  // namespace tessara
