// What a job's output carries over from its sources, through the C interface: the container's
// tags, the streams' languages, titles and default flags, and the chapters (cut to a clip,
// shifted in a merge); and what media information and the transcoder take from headers that
// state a clock for a frame rate or a wrong duration. Outputs are read back with ffprobe.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <tessara2.h>

#include "support/job_host.h"
#include "support/test_support.h"

namespace {

using namespace tessara::test;
using namespace tessara::test::host;

// Limit on the wait for one job, not for a whole test. A job that passes it is reported as "no
// end", which fails the comparison with "completed" rather than hanging the run.
constexpr std::chrono::seconds kBound{120};
// Built from the header's version macro, so the expected tag follows a version change. The tests
// compare the whole string.
const std::string kEncoderTag = std::string("tessara2 ") + TESSARA_VERSION;

// The path is quoted but the options reach the shell as written, so they must hold nothing the
// shell would interpret. Error text is discarded: a file that ffprobe cannot read gives empty
// output, which the callers see as a missing tag, a zero or an empty list.
std::string probe(const std::string& path, const std::string& options) {
    return shellOutput("ffprobe -v error " + options + " " + quoted(path) + " 2>/dev/null");
}

// ffprobe ends its rows with a newline, which would defeat the exact comparisons. Spaces stay,
// since they may belong to a tag.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// A container tag, else the same tag of the first stream (Ogg keeps its tags per stream).
std::string containerTag(const std::string& path, const std::string& key) {
    const std::string format =
        trimmed(probe(path, "-show_entries format_tags=" + key + " -of csv=p=0"));
    // A missing tag and an empty one look alike here, and both lead on to the first stream.
    if (!format.empty()) return format;
    return trimmed(
        probe(path, "-select_streams 0 -show_entries stream_tags=" + key + " -of csv=p=0"));
}

// The stream is an ffprobe specifier such as "a:0". A missing stream or tag gives an empty string.
std::string streamTag(const std::string& path, const char* stream, const std::string& key) {
    return trimmed(probe(path, std::string("-select_streams ") + stream +
                                   " -show_entries stream_tags=" + key + " -of csv=p=0"));
}

// Gives 1 or 0 from ffprobe's row. No output also converts to 0, so only an expected 1 proves that
// the stream is there.
int defaultFlag(const std::string& path, const char* stream) {
    return std::atoi(probe(path, std::string("-select_streams ") + stream +
                                     " -show_entries stream_disposition=default -of csv=p=0")
                         .c_str());
}

// Times are in seconds on the timeline of the file that was probed, so the expected values for a
// clip count from the start of the output.
struct Chapter {
    double start;
    double end;
    std::string title;
};

// Reads one row per chapter, such as "1.000000,2.500000,Two", in ffprobe's order. A file without
// chapters gives an empty list.
std::vector<Chapter> chapters(const std::string& path) {
    std::istringstream rows(probe(
        path, "-show_entries chapter=start_time,end_time:chapter_tags=title -of csv=p=0"));
    std::vector<Chapter> found;
    std::string row;
    while (std::getline(rows, row)) {
        std::istringstream fields(row);
        std::string start, end, title;
        std::getline(fields, start, ',');
        std::getline(fields, end, ',');
        // No separator here: the title takes the rest of the row, commas included. A chapter
        // without a title leaves it empty and is still counted.
        std::getline(fields, title);
        found.push_back({std::atof(start.c_str()), std::atof(end.c_str()), title});
    }
    return found;
}

// Runs one job to its end and reduces it to a word, so that a test can check it with a single
// comparison: "refused" if it did not start, "no end" if the bound passed, else the outcome drawn
// from its events. The handle is destroyed on every path.
std::string runTranscode(TranscodeJob& job) {
    int ud = 0;
    const int handle = createLoggedTranscoder(ud);
    if (job.start(handle) != 0) {
        Transcoder_destroy(handle);
        return "refused";
    }
    const bool ended = JobReports::get().waitForTranscoderEnd(ud, kBound);
    Transcoder_destroy(handle);
    // The events are looked up by ud in the shared JobReports, not through the handle, so they can
    // be read after the transcoder is gone.
    return ended ? transcoderOutcome(JobReports::get().events(ud)) : "no end";
}

// The merger's counterpart of runTranscode, with the same words for a refused or unfinished job.
// It waits for the "s0" event instead of the transcoder's end.
std::string runMerge(const std::vector<std::string>& sources, const std::string& output) {
    int ud = 0;
    const int handle = createLoggedMerger(ud);
    if (startMerge(handle, sources, output) != 0) {
        Merger_destroy(handle);
        return "refused";
    }
    const bool ended = JobReports::get().waitFor(ud, "s0", kBound);
    Merger_destroy(handle);
    return ended ? mergerOutcome(JobReports::get().events(ud), false) : "no end";
}

// GoogleTest builds a new fixture for each test, so tests do not share a directory. The cases
// looped over inside one test do, which is why their outputs need different names.
class Carry : public ::testing::Test {
protected:
    ScratchDir dir;
    CaptureFd quiet;
};

// ---- tags and chapters ---------------------------------------------------------------------

struct TagCase {
    const char* name;
    const char* source;
    const char* output;
    int mode;
    // The clip is switched on only when this is above 0, so a row cannot describe a clip that
    // begins at 0.
    int clipStartMs;  // with clipEndMs; 0: no clip
    int clipEndMs;
    const char* title;  // of the container, or of its stream (Ogg)
    // False skips the album check; it does not assert that the tag is absent.
    bool album;         // the container has a place for the album
    std::vector<Chapter> chapters;  // expected, within 0.1 s
};

// The chapters of carry_tags.mkv, each starting where the one before ends. The merge test also
// measures both halves of its output against them.
const std::vector<Chapter> kAllChapters = {
    {0.0, 1.0, "One"}, {1.0, 2.5, "Two"}, {2.5, 4.0, "Three"}};

TEST_F(Carry, OutputsKeepTheSourcesTagsAndChapters) {
    // The clip rows follow from kAllChapters. For 1.2 to 3.0 s, "One" is over before the clip and
    // drops out; "Two" (1.0 to 2.5) becomes 0.0 to 1.3, and "Three" (2.5 to 4.0) becomes 1.3 to
    // 1.8. The copy starts at the key frame at 1.0 s, so its times are less 1.0 instead of 1.2:
    // "Two" begins at 0.2 and "Three" ends at 2.0.
    const TagCase cases[] = {
        {"Matroska transcoded to MP4", "carry_tags.mkv", "t.mp4", TESSARA_MODE_TRANSCODE, 0, 0,
         "Carried Title", true, kAllChapters},
        {"Matroska transcoded to Matroska", "carry_tags.mkv", "t.mkv", TESSARA_MODE_TRANSCODE, 0, 0,
         "Carried Title", true, kAllChapters},
        {"Matroska copied", "carry_tags.mkv", "c.mkv", TESSARA_MODE_FAST_COPY, 0, 0,
         "Carried Title", true, kAllChapters},
        {"a transcoded clip: its chapters cut to it", "carry_tags.mkv", "clip.mkv",
         TESSARA_MODE_TRANSCODE, 1200, 3000, "Carried Title", true,
         {{0.0, 1.3, "Two"}, {1.3, 1.8, "Three"}}},
        {"a copied clip from the key frame at 1 s", "carry_tags.mkv", "copy_clip.mkv",
         TESSARA_MODE_FAST_COPY, 1200, 3000, "Carried Title", true,
         {{0.2, 1.5, "Two"}, {1.5, 2.0, "Three"}}},
        // Ogg keeps tags per stream, each stream's title its own; its Vorbis muxer writes no
        // chapters.
        {"Ogg: the tags in the stream's comments", "carry_tags.mkv", "t.ogg",
         TESSARA_MODE_TRANSCODE, 0, 0, "Voice", true, {}},
        // AVI has a place for neither album nor chapters: they are left out, the job completes.
        {"AVI", "carry_tags.mkv", "t.avi", TESSARA_MODE_TRANSCODE, 0, 0, "Carried Title", false,
         {}},
    };
    for (const TagCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string output = dir.path(c.output);
        TranscodeJob job(fixture(c.source), output, c.mode);
        job.video.frameRate = 25.0f;
        // Without video the audio is the first stream, the one containerTag falls back to, so the
        // title expected in this row is the audio's own, "Voice".
        if (std::string(c.output).find(".ogg") != std::string::npos) {
            job.config.video = 0;
            job.audio.codec = TESSARA_FORMAT_VORBIS;
        }
        if (c.clipStartMs > 0) {
            job.config.clip = 1;
            job.config.start = c.clipStartMs;
            job.config.end = c.clipEndMs;
        }
        ASSERT_EQ(runTranscode(job), "completed");
        EXPECT_EQ(containerTag(output, "title"), c.title);
        EXPECT_EQ(containerTag(output, "artist"), "Some Artist");
        if (c.album) {
            EXPECT_EQ(containerTag(output, "album"), "An Album");
        }
        const std::vector<Chapter> found = chapters(output);
        // Must stop the test on a mismatch: the loop below indexes the expected chapters by the
        // number found.
        ASSERT_EQ(found.size(), c.chapters.size());
        for (size_t i = 0; i < found.size(); ++i) {
            EXPECT_NEAR(found[i].start, c.chapters[i].start, 0.1) << i;
            EXPECT_NEAR(found[i].end, c.chapters[i].end, 0.1) << i;
            EXPECT_EQ(found[i].title, c.chapters[i].title) << i;
        }
    }
}

TEST_F(Carry, TheEncoderTagNamesThisLibrary) {
    for (const char* name : {"t.mp4", "t.mkv", "t.mp3", "t.flac"}) {
        SCOPED_TRACE(name);
        const std::string output = dir.path(name);
        TranscodeJob job(fixture("carry_tags.mkv"), output);
        // Drops "t.", so each name in the list needs a stem of one letter.
        const std::string extension = std::string(name).substr(2);
        // These two outputs hold audio alone and need the codec that matches the extension.
        if (extension == "mp3" || extension == "flac") {
            job.config.video = 0;
            job.audio.codec = extension == "mp3" ? TESSARA_FORMAT_MP3 : TESSARA_FORMAT_FLAC;
        }
        ASSERT_EQ(runTranscode(job), "completed");
        EXPECT_EQ(containerTag(output, "encoder"), kEncoderTag);
    }
}

TEST_F(Carry, StreamsKeepTheirLanguageTitleAndDefaultFlag) {
    for (const int mode : {TESSARA_MODE_TRANSCODE, TESSARA_MODE_FAST_COPY}) {
        SCOPED_TRACE(mode);
        // The mode goes into the name so that the second run does not write over the first one's
        // output.
        const std::string output = dir.path("streams" + std::to_string(mode) + ".mkv");
        TranscodeJob job(fixture("carry_tags.mkv"), output, mode);
        ASSERT_EQ(runTranscode(job), "completed");
        EXPECT_EQ(streamTag(output, "v:0", "language"), "eng");
        EXPECT_EQ(streamTag(output, "a:0", "language"), "fre");
        EXPECT_EQ(streamTag(output, "a:0", "title"), "Voice");
        // As a missing stream would read as 0, this also shows that the audio stream was written.
        EXPECT_EQ(defaultFlag(output, "a:0"), 1);
    }
}

// MXF (as ffmpeg's own command line finds) refuses to open with a timecode that its rate
// cannot count: the timecode is left out, and MXF counts its own from zero.
TEST_F(Carry, ATagTheContainerCannotHoldIsLeftOut) {
    const std::string output = dir.path("timed.mxf");
    TranscodeJob job(fixture("carry_timecode.mkv"), output);
    job.config.audio = 0;
    job.video.codec = TESSARA_FORMAT_MPEG2VIDEO;
    job.video.frameRate = 25.0f;
    // Completion is half of the check, since a timecode that the container refuses would keep the
    // output from opening.
    ASSERT_EQ(runTranscode(job), "completed");
    EXPECT_EQ(containerTag(output, "timecode"), "00:00:00:00");
}

TEST_F(Carry, AnMp3CopyKeepsItsTags) {
    const std::string output = dir.path("copy.mp3");
    TranscodeJob job(fixture("carry_tags.mp3"), output, TESSARA_MODE_FAST_COPY);
    job.config.video = 0;
    ASSERT_EQ(runTranscode(job), "completed");
    EXPECT_EQ(containerTag(output, "title"), "Song Title");
    EXPECT_EQ(containerTag(output, "album"), "An Album");
    EXPECT_EQ(containerTag(output, "track"), "5");
    // Unlike the tags above, this one is the library's own value, in a copy as well.
    EXPECT_EQ(containerTag(output, "encoder"), kEncoderTag);
}

TEST_F(Carry, MergesTakeTheFirstSourcesTagsAndEverySourcesChapters) {
    for (const char* name : {"merged.mkv", "merged.mp4"}) {
        SCOPED_TRACE(name);
        const std::string output = dir.path(name);
        // The same file twice, so both halves of the output can be held against one list: 3 + 3
        // chapters.
        ASSERT_EQ(runMerge({fixture("carry_tags.mkv"), fixture("carry_tags.mkv")}, output),
                  "completed");
        EXPECT_EQ(containerTag(output, "title"), "Carried Title");
        EXPECT_EQ(containerTag(output, "encoder"), kEncoderTag);
        const std::vector<Chapter> found = chapters(output);
        // Guards the fixed indexes below, which reach found[5].
        ASSERT_EQ(found.size(), 6u);
        // The second source starts where the first one's packets end, about 4 s in. Each
        // source's start goes to its place: with FFmpeg 7's audio priming that start is 23 ms
        // before the first picture and chapter.
        const double second = found[3].start;
        EXPECT_NEAR(second, 4.0, 0.1);
        for (size_t i = 0; i < 3; ++i) {
            // The tolerance of 0.03 s leaves room for the 23 ms of priming.
            EXPECT_NEAR(found[i].start, kAllChapters[i].start, 0.03) << i;
            // Taking the measured start away removes the uncertainty about where the second source
            // begins, so the tolerance can be tighter: its "Two", at about 5.0 s, less about 4.0
            // must be within 0.01 of 1.0.
            EXPECT_NEAR(found[i + 3].start - second, kAllChapters[i].start, 0.01) << i;
            EXPECT_EQ(found[i + 3].title, kAllChapters[i].title) << i;
        }
    }
}

// ---- rates that are clocks, durations that headers get wrong --------------------------------

struct InfoCase {
    const char* name;
    const char* file;
    float frameRate;
    int durationMs;
};

TEST_F(Carry, MediaInformationTakesThePicturesRateAndThePacketsDuration) {
    // The headers are wrong in both directions, 0.5 s and 40 s for 4.5 s of packets, so taking
    // always the larger or always the smaller value would fail a row. The last row guards the
    // opposite mistake: 1000 fps must not be dismissed as a clock when the pictures really come at
    // that rate.
    const InfoCase cases[] = {
        {"ASF stating its 1000 fps clock", "carry_two.wmv", 1.0f, 2000},
        {"Matroska stating its 1 ms clock", "carry_two.mkv", 1.0f, 1000},
        {"Matroska whose header states 0.5 s of 4.5 s", "carry_short_header.mkv", 25.0f, 4500},
        {"ASF whose header states 0.5 s of 4.5 s", "carry_short_header.wmv", 25.0f, 4500},
        {"Matroska whose header states 40 s of 4.5 s", "carry_long_header.mkv", 25.0f, 4500},
        {"a header that is right", "carry_tags.mkv", 25.0f, 4040},
        {"a real 1000 fps stream on Matroska's clock", "carry_fast.mkv", 1000.0f, 200},
    };
    for (const InfoCase& c : cases) {
        SCOPED_TRACE(c.name);
        MediaInfoRecord info{};
        ASSERT_EQ(MediaInfo_getInfo(fixture(c.file).c_str(), &info), 0);
        EXPECT_NEAR(info.frameRate, c.frameRate, 0.01f);
        // In milliseconds: one and a half pictures at 25 fps.
        EXPECT_NEAR(info.duration, c.durationMs, 60);
    }
}

// A host that takes the source's rate from media information, as the command line does.
TEST_F(Carry, ASourceStatingItsClockTranscodesAtThePicturesRate) {
    for (const char* file : {"carry_two.wmv", "carry_two.mkv"}) {
        SCOPED_TRACE(file);
        MediaInfoRecord info{};
        ASSERT_EQ(MediaInfo_getInfo(fixture(file).c_str(), &info), 0);
        const std::string output = dir.path(std::string(file) + ".mp4");
        TranscodeJob job(fixture(file), output);
        job.config.audio = 0;
        // About 1 fps for both files, as the test above expects, and not the 1000 that their
        // headers suggest.
        job.video.frameRate = info.frameRate;
        ASSERT_EQ(runTranscode(job), "completed");
        // With -count_frames ffprobe decodes the stream and counts what comes out, so the number
        // does not rest on the output's header. Exactly two means that no picture was lost or
        // repeated.
        EXPECT_EQ(std::atoi(probe(output, "-select_streams v:0 -count_frames -show_entries "
                                          "stream=nb_read_frames -of csv=p=0")
                                .c_str()),
                  2);
    }
}

TEST_F(Carry, AClipOfAFileWhoseHeaderIsShortHasItsPictures) {
    for (const char* file : {"carry_short_header.mkv", "carry_short_header.wmv"}) {
        SCOPED_TRACE(file);
        const std::string output = dir.path(std::string(file) + ".mp4");
        TranscodeJob job(fixture(file), output);
        job.config.audio = 0;
        job.video.frameRate = 25.0f;
        job.config.clip = 1;
        // The clip lies wholly beyond the 0.5 s that the headers state, so a job that believed
        // them would find nothing to transcode.
        job.config.start = 1000;
        job.config.end = 3000;
        ASSERT_EQ(runTranscode(job), "completed");
        // 2 s at 25 fps are 50 pictures; one more or less is allowed at the clip's edges.
        EXPECT_NEAR(std::atoi(probe(output, "-select_streams v:0 -count_frames -show_entries "
                                            "stream=nb_read_frames -of csv=p=0")
                                  .c_str()),
                    50, 1);
    }
}

}  // namespace
