// Where a fast copy of a clip starts and ends, through the public C interface: the video
// packets it keeps against the source's, from the last key frame at or before the clip start
// to the first packet decoded at the clip end, as `ffmpeg -ss -to -c copy` keeps them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <tessara2.h>

#include "support/job_host.h"
#include "support/test_support.h"

namespace {

using namespace tessara::test::host;
using tessara::test::fixture;
using tessara::test::ScratchDir;

constexpr std::chrono::seconds kBound{60};
constexpr int kClipStartMs = 1000;
constexpr int kClipEndMs = 3000;

std::string runClipCopy(const std::string& input, const std::string& output) {
    int userData = 0;
    const int handle = createLoggedTranscoder(userData);
    TranscodeJob job(input, output, TESSARA_MODE_FAST_COPY);
    job.config.clip = 1;
    job.config.start = kClipStartMs;
    job.config.end = kClipEndMs;
    if (job.start(handle) != 0) return "refused";
    const bool ended = JobReports::get().waitForTranscoderEnd(userData, kBound);
    Transcoder_destroy(handle);
    return ended ? transcoderOutcome(JobReports::get().events(userData)) : "no end";
}

int videoPackets(const std::string& path) {
    return std::atoi(shellOutput("ffprobe -v error -select_streams v:0 -count_packets -show_entries"
                                 " stream=nb_read_packets -of csv=p=0 " + quoted(path) +
                                 " | tr -dc 0-9").c_str());
}

// The source's video packets from the last key frame at or before the clip start (by its pts,
// else dts) to the first one decoded at the clip end (by dts, else pts), the times counted
// from the first picture shown.
int sourcePacketsInClip(const std::string& path) {
    const std::string awk =
        "awk -F, -v s=" + std::to_string(kClipStartMs / 1000.0) + " -v e=" +
        std::to_string(kClipEndMs / 1000.0) +
        " 'NF >= 3 { P[n] = ($1 != \"N/A\") ? $1 : $2; D[n] = ($2 != \"N/A\") ? $2 : $1;"
        " K[n++] = ($3 ~ /K/); if ($1 != \"N/A\" && (!seen++ || $1 < base)) base = $1 }"
        " END { key = 0; for (i = 0; i < n; i++) if (K[i] && P[i] - base <= s + 0.001) key = D[i];"
        " c = 0; for (i = 0; i < n; i++) if (D[i] >= key - 0.001 && D[i] - base < e - 0.001) c++;"
        " print c }'";
    return std::atoi(shellOutput("ffprobe -v error -select_streams v:0 -show_entries"
                                 " packet=pts_time,dts_time,flags -of csv=p=0 " + quoted(path) +
                                 " | " + awk).c_str());
}

struct ClipCase {
    const char* file;
    bool ffmpegWrites;  // whether `ffmpeg -c copy` can write the source's packets to Matroska
};

class CopiedClipCounts : public ::testing::TestWithParam<ClipCase> {};

// B-frames after the last reference decoded before the end are kept with it (MPEG-PS, MP4);
// a seek that lands key frames early (a raw stream read from its start) starts the copy at the
// last key frame before the clip, not there.
TEST_P(CopiedClipCounts, VideoRunsFromTheKeyFrameToTheDecodedEnd) {
    const ClipCase& c = GetParam();
    const ScratchDir dir;
    const std::string input = fixture(c.file);
    const std::string output = dir.path("clip.mkv");
    ASSERT_EQ(runClipCopy(input, output), "completed");
    const int want = sourcePacketsInClip(input);
    ASSERT_GT(want, 0);
    EXPECT_NEAR(videoPackets(output), want, 1);
    if (c.ffmpegWrites) {
        const std::string reference = dir.path("ffmpeg.mkv");
        shellOutput("ffmpeg -nostdin -v quiet -y -ss 1 -to 3 -i " + quoted(input) +
                    " -map 0:v -c copy " + quoted(reference));
        EXPECT_EQ(videoPackets(output), videoPackets(reference));
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, CopiedClipCounts,
                         ::testing::Values(ClipCase{"copyclip_ibbp.mpg", false},
                                           ClipCase{"copyclip_bframes.mp4", true},
                                           ClipCase{"copyclip_raw.m1v", false},
                                           ClipCase{"copyclip_intra.avi", true}),
                         [](const ::testing::TestParamInfo<ClipCase>& info) {
                             std::string name = info.param.file;
                             for (char& ch : name) {
                                 if (ch == '.' || ch == '_') ch = 'X';
                             }
                             return name;
                         });

}  // namespace
