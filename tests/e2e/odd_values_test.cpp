// Odd numbers from the host through the C interface: sizes, bit rates, frame rates, audio
// formats and clip times at and beyond their limits, and snapshots of absurd sizes and times.
// Each gives its documented result code; a job that is accepted ends with one of the
// documented final sequences, and one that completes leaves a file that decodes cleanly. The
// sanitizer build (UBSan, no recovery) turns any overflow on the way into a failure.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <tessara2.h>

#include "support/job_host.h"
#include "support/test_support.h"

namespace {

using namespace tessara::test;
using namespace tessara::test::host;

constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr std::chrono::seconds kBound{60};

struct OddJob {
    const char* name;
    std::function<void(TranscodeJob&)> change;
    int result;
    // For accepted jobs: how the job ends.
    const char* outcome = "";
};

// An audio codec and container without limits of their own, so that the values reach the
// checks of the configuration rather than being replaced by container defaults.
void flacInMatroska(TranscodeJob& job) {
    job.output += ".mkv";
    job.audio = AudioConfig{TESSARA_FORMAT_FLAC, 1, 22050, 48000};
}

// A cheap video codec for the cases that make large pictures; two pictures are enough.
void shortMpeg4(TranscodeJob& job) {
    job.output += ".mkv";
    job.video.codec = TESSARA_FORMAT_MPEG4;
    job.config.clip = 1;
    job.config.start = 0;
    job.config.end = 150;
}

const std::vector<OddJob>& oddJobs() {
    static const std::vector<OddJob> cases = {
        // Picture size.
        {"width 0", [](TranscodeJob& j) { j.video.width = 0; }, -5},
        {"width -1", [](TranscodeJob& j) { j.video.width = -1; }, -5},
        {"width INT32_MIN", [](TranscodeJob& j) { j.video.width = kMin; }, -5},
        {"height 0", [](TranscodeJob& j) { j.video.height = 0; }, -5},
        {"height INT32_MIN", [](TranscodeJob& j) { j.video.height = kMin; }, -5},
        {"width and height INT32_MAX, reduced to 3900x2800",
         [](TranscodeJob& j) {
             shortMpeg4(j);
             j.video.width = kMax;
             j.video.height = kMax;
         },
         0, "completed"},
        {"HEVC of INT32_MAX x INT32_MAX: kept by the codec defaults, reduced",
         [](TranscodeJob& j) {
             shortMpeg4(j);
             j.video.codec = 102;
             j.video.width = kMax;
             j.video.height = kMax;
             j.config.end = 70;
         },
         0, "completed"},
        // Bit rate, also with the rate-control window of +-400000 around it.
        {"bit rate 0", [](TranscodeJob& j) { j.video.bitRate = 0; }, -5},
        {"bit rate INT32_MIN", [](TranscodeJob& j) { j.video.bitRate = kMin; }, -5},
        {"bit rate INT32_MAX, window",
         [](TranscodeJob& j) {
             j.video.bitRate = kMax;
             j.config.rateControl = TESSARA_RATE_WINDOW;
         },
         0, "completed"},
        {"bit rate INT32_MAX, constant",
         [](TranscodeJob& j) {
             j.video.bitRate = kMax;
             j.config.rateControl = TESSARA_RATE_CONSTANT;
         },
         0, "completed"},
        {"bit rate 1000, window below zero",
         [](TranscodeJob& j) {
             j.video.bitRate = 1000;
             j.config.rateControl = TESSARA_RATE_WINDOW;
         },
         0, "completed"},
        // Frame rate.
        // 0 (also -0) leaves the rate to the source.
        {"frame rate 0", [](TranscodeJob& j) { j.video.frameRate = 0.0f; }, 0, "completed"},
        {"frame rate -0", [](TranscodeJob& j) { j.video.frameRate = -0.0f; }, 0, "completed"},
        {"frame rate -25", [](TranscodeJob& j) { j.video.frameRate = -25.0f; }, -5},
        {"frame rate NaN",
         [](TranscodeJob& j) { j.video.frameRate = std::numeric_limits<float>::quiet_NaN(); }, -5},
        {"frame rate +inf", [](TranscodeJob& j) { j.video.frameRate = kInf; }, -5},
        {"frame rate -inf", [](TranscodeJob& j) { j.video.frameRate = -kInf; }, -5},
        {"frame rate 1e30", [](TranscodeJob& j) { j.video.frameRate = 1e30f; }, -5},
        {"frame rate FLT_MAX",
         [](TranscodeJob& j) { j.video.frameRate = std::numeric_limits<float>::max(); }, -5},
        {"frame rate 1e-30, no fraction up to 120 above 0",
         [](TranscodeJob& j) { j.video.frameRate = 1e-30f; }, -5},
        {"frame rate 1000, nearest fraction 120/1",
         [](TranscodeJob& j) { j.video.frameRate = 1000.0f; }, 0, "completed"},
        {"frame rate 0.5", [](TranscodeJob& j) { j.video.frameRate = 0.5f; }, 0, "completed"},
        // Audio format, where no container default replaces it.
        {"channels 0", [](TranscodeJob& j) { flacInMatroska(j); j.audio.channels = 0; }, -7},
        {"channels INT32_MIN",
         [](TranscodeJob& j) { flacInMatroska(j); j.audio.channels = kMin; }, -7},
        {"sample rate 0", [](TranscodeJob& j) { flacInMatroska(j); j.audio.sampleRate = 0; }, -7},
        {"sample rate -1",
         [](TranscodeJob& j) { flacInMatroska(j); j.audio.sampleRate = -1; }, -7},
        {"audio bit rate 0", [](TranscodeJob& j) { flacInMatroska(j); j.audio.bitRate = 0; }, -7},
        {"audio bit rate INT32_MIN",
         [](TranscodeJob& j) { flacInMatroska(j); j.audio.bitRate = kMin; }, -7},
        // Accepted, but no encoder opens with them: the job cannot make the audio it was
        // asked for and fails before it runs.
        {"channels INT32_MAX",
         [](TranscodeJob& j) { flacInMatroska(j); j.audio.channels = kMax; }, 0, "not opened"},
        {"sample rate INT32_MAX",
         [](TranscodeJob& j) { flacInMatroska(j); j.audio.sampleRate = kMax; }, 0, "not opened"},
        {"audio bit rate INT32_MAX",
         [](TranscodeJob& j) { flacInMatroska(j); j.audio.bitRate = kMax; }, 0, "completed"},
        {"sample rate INT32_MAX, audio only",
         [](TranscodeJob& j) {
             flacInMatroska(j);
             j.config.video = 0;
             j.audio.sampleRate = kMax;
         },
         0, "not opened"},
        // AAC in MP4 has a list of sample rates: values outside it take the AAC defaults.
        {"AAC sample rate 0, replaced by the defaults",
         [](TranscodeJob& j) { j.audio.sampleRate = 0; }, 0, "completed"},
        {"AAC channels INT32_MAX", [](TranscodeJob& j) { j.audio.channels = kMax; }, 0,
         "not opened"},
        // Clip times.
        {"clip start -1", [](TranscodeJob& j) { j.config.clip = 1; j.config.start = -1; }, -4},
        {"clip end INT32_MIN",
         [](TranscodeJob& j) { j.config.clip = 1; j.config.end = kMin; }, -4},
        {"no clip, start -1 is not read",
         [](TranscodeJob& j) { j.config.start = -1; j.config.end = kMin; }, 0, "completed"},
        {"clip to INT32_MAX ms",
         [](TranscodeJob& j) {
             j.config.clip = 1;
             j.config.start = 0;
             j.config.end = kMax;
         },
         0, "completed"},
        // Nothing of the input lies in this clip: having written no packet, the job fails and
        // leaves no file.
        {"clip past the end of the input",
         [](TranscodeJob& j) {
             j.config.clip = 1;
             j.config.start = kMax - 1;
             j.config.end = kMax;
         },
         0, "failed, empty"},
        // A clip that holds no time at all is refused before it starts.
        {"clip that ends before it starts",
         [](TranscodeJob& j) {
             j.config.clip = 1;
             j.config.start = 600;
             j.config.end = 300;
         },
         -4},
        {"clip that ends where it starts",
         [](TranscodeJob& j) {
             j.config.clip = 1;
             j.config.start = kMax;
             j.config.end = kMax;
         },
         -4},
        // Copied packets are not cut: the copy would begin at the key frame the seek found,
        // which lies wholly before the clip.
        {"fast copy clip past the end of the input",
         [](TranscodeJob& j) {
             j.config.mode = TESSARA_MODE_FAST_COPY;
             j.config.clip = 1;
             j.config.start = kMax - 1;
             j.config.end = kMax;
         },
         0, "failed, empty"},
        // Mode and the values that select among options.
        {"mode INT32_MAX", [](TranscodeJob& j) { j.config.mode = kMax; }, -2},
        {"mode INT32_MIN", [](TranscodeJob& j) { j.config.mode = kMin; }, -2},
        {"rate control and profile out of range",
         [](TranscodeJob& j) {
             j.config.rateControl = kMin;
             j.config.profile = kMax;
         },
         0, "completed"},
    };
    return cases;
}

class OddValues : public ::testing::Test {
protected:
    ScratchDir dir;
    CaptureFd quiet;
};

TEST_F(OddValues, TranscoderStartGivesTheDocumentedCodes) {
    int n = 0;
    for (const OddJob& c : oddJobs()) {
        SCOPED_TRACE(c.name);
        int ud = 0;
        const int h = createLoggedTranscoder(ud);
        const std::string base = dir.path("out" + std::to_string(n++));
        TranscodeJob job(fixture("tiny.mp4"), base);
        c.change(job);
        if (job.output == base) job.output += ".mp4";  // unless the case chose a container
        const int result = job.start(h);
        EXPECT_EQ(result, c.result);
        if (result != 0) {
            Transcoder_destroy(h);
            EXPECT_TRUE(JobReports::get().events(ud).empty());
            EXPECT_FALSE(fileExists(job.output));
            continue;
        }
        ASSERT_TRUE(JobReports::get().waitForTranscoderEnd(ud, kBound));
        Transcoder_destroy(h);
        const std::vector<std::string> log = JobReports::get().events(ud);
        const std::string outcome = transcoderOutcome(log);
        const bool empty = std::string(c.outcome) == "failed, empty";
        EXPECT_EQ(outcome, empty ? "failed" : c.outcome) << ::testing::PrintToString(log);
        if (empty) {
            EXPECT_FALSE(fileExists(job.output));
        } else if (outcome == "completed") {
            EXPECT_EQ(decodeErrors(job.output), "");
        }
    }
}

TEST_F(OddValues, SnapshotGivesTheDocumentedCodes) {
    struct Case {
        const char* name;
        int32_t time;
        int32_t width;
        int32_t height;
        int accurate;
        int fast;
    };
    const std::vector<Case> cases = {
        {"time -1", -1, 64, 48, TESSARA_SNAPSHOT_BAD_REQUEST, TESSARA_SNAPSHOT_BAD_REQUEST},
        {"time INT32_MIN", kMin, 64, 48, TESSARA_SNAPSHOT_BAD_REQUEST,
         TESSARA_SNAPSHOT_BAD_REQUEST},
        {"width 0", 0, 0, 48, TESSARA_SNAPSHOT_BAD_REQUEST, TESSARA_SNAPSHOT_BAD_REQUEST},
        {"height INT32_MIN", 0, 64, kMin, TESSARA_SNAPSHOT_BAD_REQUEST,
         TESSARA_SNAPSHOT_BAD_REQUEST},
        {"INT32_MAX x INT32_MAX", 0, kMax, kMax, TESSARA_SNAPSHOT_WRITE_FAILED,
         TESSARA_SNAPSHOT_WRITE_FAILED},
        {"INT32_MAX x 1", 0, kMax, 1, TESSARA_SNAPSHOT_WRITE_FAILED,
         TESSARA_SNAPSHOT_WRITE_FAILED},
        {"1 x 1", 0, 1, 1, TESSARA_SNAPSHOT_OK, TESSARA_SNAPSHOT_OK},
        // The fast one takes the picture after the seek, which found the last key frame.
        {"time INT32_MAX", kMax, 64, 48, TESSARA_SNAPSHOT_NOT_FOUND, TESSARA_SNAPSHOT_OK},
    };
    const std::string input = fixture("tiny.mp4");
    for (const Case& c : cases) {
        for (const bool fast : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (fast ? ", fast" : ", accurate"));
            const std::string output = dir.path("shot.jpg");
            const SnapshotRequest request{c.time, input.c_str(), output.c_str(), 0, c.width,
                                          c.height};
            const int result = fast ? Snapshot_fast(&request) : Snapshot_accurate(&request);
            EXPECT_EQ(result, fast ? c.fast : c.accurate);
            if (result == TESSARA_SNAPSHOT_OK) {
                EXPECT_EQ(decodeErrors(output), "");
            }
            std::remove(output.c_str());
        }
    }
}

}  // namespace
