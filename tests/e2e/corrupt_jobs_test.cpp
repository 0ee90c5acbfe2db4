// Damaged and hostile inputs through the two jobs, as a host drives them: a transcode to MP4,
// a fast copy, a copy merge of a good file and the damaged one, and a merge into FLAC. Every
// start returns a documented code, every accepted job ends within a bound with exactly one of
// its documented final sequences, and what a job leaves is checked:
// - re-encoded outputs (transcode, FLAC merge) that the job calls completed must decode
//   without a single error, since every byte of them is ours;
// - copied outputs carry the damaged source's packets as they are (and lack those whose times
//   a muxer refuses), so FFmpeg may find errors in their content: they must still be whole
//   containers whose every packet can be read;
// - stopped or failed jobs leave no file, or one that meets the same rule.
// A representative subset of the corpus keeps this quick; the sanitizer run adds leaks and UB.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <tessara2.h>

#include "support/corrupt_corpus.h"
#include "support/job_host.h"
#include "support/test_support.h"

namespace {

using namespace tessara::test;
using namespace tessara::test::host;

constexpr std::chrono::seconds kBound{30};

// One of each kind of damage per container: cuts early and late, flips in data and index,
// zeroed headers, time stamps that wrap, noise, nothing at all.
const std::vector<std::string> kCorpusSubset = {
    "av_cut_03.mp4",      "av_cut_14.mp4",     "av_flip_02.mp4",    "av_flip_09.mp4",
    "av_zero64.mp4",      "fast_cut_06.mp4",   "fast_cut_12.mp4",   "fast_flip_04.mp4",
    "fast_flip_11.mp4",   "mkv_cut_02.mkv",    "mkv_flip_03.mkv",   "mkv_time_jump.mkv",
    "ts_cut_02.ts",       "ts_flip_02.ts",     "h264_cut_02.h264",  "h264_flip_01.h264",
    "noise_after_ftyp.mp4", "plain_flip_02.mp3", "tone_flip_03.flac", "noise.bin",
    "zero_bytes.mp4",
};

const std::vector<std::string> kHostileLabels = {"directory", "missing", "non_utf8_name",
                                                 "spaces_and_non_ascii_name"};

struct Input {
    std::string label;
    bool hostile;
};

std::vector<Input> inputs() {
    std::vector<Input> list;
    for (const std::string& name : kCorpusSubset) list.push_back({name, false});
    for (const std::string& label : kHostileLabels) list.push_back({label, true});
    return list;
}

// A good file of the damaged one's kind and container, and the container of their copy
// merge: the copy route joins packets as they are, so its sources must share their formats.
struct Companion {
    std::string path;
    std::string extension;
};

Companion companionOf(const std::string& name) {
    const auto endsWith = [&](const char* tail) {
        const std::string t(tail);
        return name.size() >= t.size() && name.compare(name.size() - t.size(), t.size(), t) == 0;
    };
    if (endsWith(".mp3")) return {fixture("plain.mp3"), "mp3"};
    if (endsWith(".flac")) return {fixture("tone.flac"), "mkv"};
    if (endsWith(".ts")) return {fixture("av.ts"), "ts"};
    if (endsWith(".mkv")) return {fixture("av.mkv"), "mkv"};
    if (endsWith(".h264")) return {fixture("raw.h264"), "mkv"};
    return {fixture("av.mp4"), "mp4"};
}

// True when every packet of the file can be read and each stream has some: the container
// is whole. The exit status decides, since parsers log the damaged packets they pass on.
bool readsToTheEnd(const std::string& path) {
    const std::string out = shellOutput(
        "ffprobe -v quiet -count_packets -show_entries stream=nb_read_packets -of csv=p=0 " +
        quoted(path) + "; echo status=$?");
    if (out.size() < 9 || out.compare(out.size() - 9, 9, "status=0\n") != 0) return false;
    size_t start = 0;
    bool any = false;
    for (size_t end = out.find('\n'); end != std::string::npos && end + 1 < out.size() - 8;
         start = end + 1, end = out.find('\n', start)) {
        const std::string count = out.substr(start, end - start);
        if (count.empty()) continue;  // between the programs and the streams of MPEG-TS
        if (std::atol(count.c_str()) <= 0) return false;
        any = true;
    }
    return any;
}

// Whether `output` is what a job may leave. `mustExist`: the job has certainly written
// packets (a merge that copied its good first source).
void expectOutput(const std::string& output, bool copied, bool mustExist) {
    if (!fileExists(output)) {
        // A job that wrote no packet, or whose output was unreadable, leaves no file.
        EXPECT_FALSE(mustExist) << output;
        return;
    }
    const std::string errors = decodeErrors(output);
    if (!copied || errors.empty()) {
        EXPECT_EQ(errors, "") << output;
        return;
    }
    // Copied packets keep their damage, and a muxer refuses those whose times are damaged:
    // what FFmpeg finds in their content is the source's. The container must still be whole.
    EXPECT_TRUE(readsToTheEnd(output)) << output << ": " << errors;
}

class CorruptJobs : public ::testing::TestWithParam<Input> {
protected:
    std::string inputPath() const {
        const Input& input = GetParam();
        if (!input.hostile) return corruptCorpusPath(input.label);
        for (const HostilePath& hostile : hostiles.paths()) {
            if (hostile.label == input.label) return hostile.path;
        }
        ADD_FAILURE() << "no hostile path " << input.label;
        return {};
    }

    HostilePaths hostiles;
    ScratchDir dir;
    CaptureFd quiet;
};

TEST_P(CorruptJobs, EachJobEndsAsDocumented) {
    const std::string input = inputPath();
    ASSERT_FALSE(input.empty());
    if (!GetParam().hostile) {
        ASSERT_TRUE(fileExists(input)) << "the corpus no longer has " << input;
    }

    // Both transcodes run at once, and both merges.
    struct Transcode {
        int handle = -1;
        int userData = 0;
        TranscodeJob job;
    };
    std::vector<Transcode> transcodes;
    transcodes.push_back({-1, 0, TranscodeJob(input, dir.path("transcoded.mp4"))});
    transcodes.push_back(
        {-1, 0, TranscodeJob(input, dir.path("copied.mkv"), TESSARA_MODE_FAST_COPY)});
    for (Transcode& t : transcodes) {
        t.handle = createLoggedTranscoder(t.userData);
        EXPECT_EQ(t.job.start(t.handle), 0);
    }

    struct Merge {
        int handle = -1;
        int userData = 0;
        bool flac = false;
        std::string output;
        int result = 0;
    };
    const Companion companion = companionOf(GetParam().label);
    std::vector<Merge> merges = {{-1, 0, false, dir.path("merged." + companion.extension), 0},
                                 {-1, 0, true, dir.path("merged.flac"), 0}};
    for (Merge& m : merges) {
        m.handle = createLoggedMerger(m.userData);
        const std::string good = m.flac ? fixture("tone.flac") : companion.path;
        m.result = startMerge(m.handle, {good, input}, m.output);
        // The first source is good, so neither route can refuse the request.
        EXPECT_EQ(m.result, 0) << (m.flac ? "FLAC" : "copy");
    }

    for (Transcode& t : transcodes) {
        SCOPED_TRACE(t.job.output);
        EXPECT_TRUE(JobReports::get().waitForTranscoderEnd(t.userData, kBound)) << "no final report";
        callWithin("Transcoder_destroy", kBound, [&] { return Transcoder_destroy(t.handle); });
        const std::vector<std::string> log = JobReports::get().events(t.userData);
        const std::string outcome = transcoderOutcome(log);
        EXPECT_NE(outcome, "invalid") << ::testing::PrintToString(log);
        expectOutput(t.job.output, t.job.config.mode == TESSARA_MODE_FAST_COPY, false);
    }
    for (Merge& m : merges) {
        SCOPED_TRACE(m.output);
        if (m.result == 0) {
            EXPECT_TRUE(JobReports::get().waitFor(m.userData, "s0", kBound)) << "no state 0";
        }
        callWithin("Merger_destroy", kBound, [&] { return Merger_destroy(m.handle); });
        if (m.result != 0) continue;
        const std::vector<std::string> log = JobReports::get().events(m.userData);
        const std::string outcome = mergerOutcome(log, m.flac);
        EXPECT_NE(outcome, "invalid") << ::testing::PrintToString(log);
        // The good first source always opens, so the merge runs.
        EXPECT_NE(outcome, "not opened") << ::testing::PrintToString(log);
        const bool wrote = outcome == "completed" || outcome == "source failed";
        expectOutput(m.output, !m.flac, wrote);
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, CorruptJobs, ::testing::ValuesIn(inputs()),
                         [](const ::testing::TestParamInfo<Input>& info) {
                             return corpusTestName(info.param.label);
                         });

}  // namespace
