// Lifecycle of transcoders under concurrency: many jobs at once, control calls racing the
// jobs' own steps, destruction in the middle of a run, and a start made from a final callback.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/cpu.h>
}

#include "support/test_support.h"
#include "unit/transcoder_test_support.h"

namespace tessara::test {
namespace {

// One codec thread per context: FFmpeg's own frame and slice threads run uninstrumented code
// that the thread sanitizer cannot follow, and they are not what these tests look at.
class SingleThreadedCodecs : public ::testing::Environment {
public:
    void SetUp() override { av_cpu_force_count(1); }
};
const auto* const kCodecThreads = ::testing::AddGlobalTestEnvironment(new SingleThreadedCodecs);

// A short job keeps the storm quick, also under the thread sanitizer.
TranscodeSettings shortJob(const ScratchDir& dir, int n) {
    TranscodeSettings settings =
        basicSettings(fixture("av.mp4"), dir.path("out" + std::to_string(n) + ".mkv"));
    settings.videoSettings.width = 160;
    settings.videoSettings.height = 120;
    settings.clip = true;
    settings.end = 600;
    return settings;
}

int finalSubState(const std::vector<Report>& reports) {
    int last = -1;
    for (const Report& r : reports) {
        if (r.kind == Report::CommonState && r.first == 0) last = r.second;
    }
    return last;
}

TEST(TranscoderLifecycle, EightJobsAtOnceAllComplete) {
    ScratchDir dir;
    std::vector<std::unique_ptr<AVTranscoder>> transcoders;
    std::vector<std::unique_ptr<ReportLog>> logs;
    for (int i = 0; i < 8; ++i) {
        transcoders.push_back(std::make_unique<AVTranscoder>());
        logs.push_back(std::make_unique<ReportLog>(*transcoders.back()));
    }
    for (int i = 0; i < 8; ++i) ASSERT_EQ(transcoders[i]->start(shortJob(dir, i)), 0);
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(logs[i]->waitForEnd(), 100);
        transcoders[i]->stopAndWait();
        EXPECT_EQ(decodeErrors(dir.path("out" + std::to_string(i) + ".mkv")), "");
    }
}

TEST(TranscoderLifecycle, StartStopPauseAndDestroyStorm) {
    ScratchDir dir;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::unique_ptr<AVTranscoder>> transcoders;
        std::vector<std::unique_ptr<ReportLog>> logs;
        for (int i = 0; i < 4; ++i) {
            transcoders.push_back(std::make_unique<AVTranscoder>());
            logs.push_back(std::make_unique<ReportLog>(*transcoders.back()));
            ASSERT_EQ(transcoders.back()->start(shortJob(dir, round * 4 + i)), 0);
        }
        // Control calls from several host threads while the jobs set up and run.
        std::vector<std::thread> hosts;
        for (int i = 0; i < 4; ++i) {
            hosts.emplace_back([&, i] {
                AVTranscoder& t = *transcoders[static_cast<size_t>(i)];
                t.start(shortJob(dir, 100 + i));  // busy: ignored
                t.pause(true);
                t.pause(false);
                if ((i + round) % 2 == 0) t.stop();
            });
        }
        for (std::thread& host : hosts) host.join();
        // Destroy half of them at once, whatever they are doing; the rest end on their own.
        for (int i = 0; i < 4; i += 2) transcoders[static_cast<size_t>(i)].reset();
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            if (transcoders[static_cast<size_t>(i)]) {
                EXPECT_GE(logs[static_cast<size_t>(i)]->waitForEnd(), 100);
                transcoders[static_cast<size_t>(i)].reset();
            }
            const std::vector<Report> reports = logs[static_cast<size_t>(i)]->reports();
            // Exactly one final sequence per accepted start, and nothing after it.
            int finals = 0;
            for (const Report& r : reports) {
                if (r.kind == Report::CommonState && r.first == 0) ++finals;
            }
            EXPECT_EQ(finals, 1);
            EXPECT_EQ(reports.back().kind, Report::CommonState);
            EXPECT_NE(finalSubState(reports), 102);
        }
    }
}

// A request made while the set-up is queued or running waits for it: the stop ends the job as
// stopped, the pause pauses it; several transcoders at once, so that set-ups overlap.
TEST(TranscoderLifecycle, StopOrPauseDuringTheSetUpTakesEffect) {
    ScratchDir dir;
    constexpr int kJobs = 4;
    std::vector<std::unique_ptr<AVTranscoder>> transcoders;
    std::vector<std::unique_ptr<ReportLog>> logs;
    for (int i = 0; i < kJobs; ++i) {
        transcoders.push_back(std::make_unique<AVTranscoder>());
        logs.push_back(std::make_unique<ReportLog>(*transcoders.back()));
    }
    for (int i = 0; i < kJobs; ++i) {
        AVTranscoder& t = *transcoders[static_cast<size_t>(i)];
        ASSERT_EQ(t.start(shortJob(dir, 200 + i)), 0);
        if (i % 2 == 0) {
            t.stop();
        } else {
            t.pause(true);
        }
    }
    for (int i = 0; i < kJobs; ++i) {
        SCOPED_TRACE(i);
        ReportLog& log = *logs[static_cast<size_t>(i)];
        if (i % 2 == 0) {
            EXPECT_EQ(log.waitForEnd(), 101);
            EXPECT_FALSE(std::filesystem::exists(dir.path("out" + std::to_string(200 + i) + ".mkv")));
        } else {
            ASSERT_TRUE(log.waitForState(2, 0));
            transcoders[static_cast<size_t>(i)]->pause(false);
            EXPECT_EQ(log.waitForEnd(), 100);
        }
        transcoders[static_cast<size_t>(i)]->stopAndWait();
    }
}

TEST(TranscoderLifecycle, StartFromTheFinalCallbackIsAccepted) {
    ScratchDir dir;
    AVTranscoder transcoder;
    ReportLog log(transcoder);
    std::atomic<int> restarts{0};
    const TranscodeSettings next = shortJob(dir, 2);
    log.onReport([&](const Report& r) {
        if (r.kind == Report::CommonState && r.first == 0 && restarts.fetch_add(1) == 0) {
            EXPECT_EQ(transcoder.start(next), 0);
        }
    });
    ASSERT_EQ(transcoder.start(shortJob(dir, 1)), 0);
    EXPECT_EQ(log.waitForEnd(1), 100);
    EXPECT_EQ(log.waitForEnd(2), 100);
    transcoder.stopAndWait();
    EXPECT_EQ(decodeErrors(next.outputPath), "");
}

}  // namespace
}  // namespace tessara::test
