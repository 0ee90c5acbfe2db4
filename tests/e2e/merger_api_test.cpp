// The merger through the public C interface, as a host drives it: handles, callback
// sequences, the copy and FLAC routes, and the refusals. The results are inspected with the
// ffprobe and ffmpeg tools.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tessara2.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace {

using tessara::test::CaptureFd;
using tessara::test::fixture;
using tessara::test::hasLine;
using tessara::test::ScratchDir;

// Handed to Merger_setCallback and expected back in each report; expectWellFormed() compares the
// two.
constexpr int kUserData = 42;

// One report of any kind in a single shape, so that the order across the four callbacks is kept in
// one list. Fields that a kind does not use stay at zero or empty.
struct Event {
    enum Kind { State, Finish, Error, Progress } kind;
    int value = 0;  // state, completed flag, error number or source index
    float percent = 0.0f;
    std::string text;
    int userData = 0;
};

// Collects the reports of one merger; the callbacks find it through a global pointer, as a C
// host would through its user data.
class Recorder {
public:
    // One recorder can listen at a time: a second one takes over the pointer, and destroying
    // either clears it. A report arriving with no recorder would go through a null pointer, so a
    // merger has to be destroyed before its recorder goes out of scope.
    Recorder() { current_ = this; }
    ~Recorder() { current_ = nullptr; }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    static void onState(int s, int userData) { current_->add({Event::State, s, 0, "", userData}); }
    static void onFinish(int c, int userData) { current_->add({Event::Finish, c, 0, "", userData}); }
    // The text is copied into the event's own string, so the event stays valid after the callback
    // returns.
    static void onError(int no, const char* text, int userData) {
        current_->add({Event::Error, no, 0, text, userData});
    }
    static void onProgress(int source, float percent, int userData) {
        current_->add({Event::Progress, source, percent, "", userData});
    }

    // ASSERT_EQ leaves just this function when it fails; the calling test records the failure and
    // goes on.
    void attach(int handle) {
        ASSERT_EQ(Merger_setCallback(handle, onState, onFinish, onError, onProgress, kUserData), 0);
    }

    // Waits for an event of `kind` with `value` (bounded; false on give-up).
    bool waitFor(Event::Kind kind, int value) {
        // The whole list is searched, beginning with what is already there, so a report that came
        // before the call counts as well. For the same reason a test that runs one handle twice
        // must call clear() in between, or the second wait ends on the first run's report.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] {
            for (const Event& e : events_) {
                if (e.kind == kind && e.value == value) return true;
            }
            return false;
        });
    }

    // Returns a copy made under the lock, so a test can walk the list while further reports come
    // in.
    std::vector<Event> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Call this between two runs on one handle, while no job is running, so that the next outline
    // starts empty.
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

    // The reports without the progress values below 100, which depend on timing: "s1",
    // "p1:100", "e0:errFileOpen_", "f1".
    std::vector<std::string> outline() {
        std::vector<std::string> out;
        for (const Event& e : events()) {
            switch (e.kind) {
                case Event::State: out.push_back("s" + std::to_string(e.value)); break;
                case Event::Finish: out.push_back("f" + std::to_string(e.value)); break;
                case Event::Error:
                    out.push_back("e" + std::to_string(e.value) + ":" + e.text);
                    break;
                case Event::Progress:
                    // The comparison is exact: 99.9 is dropped, and a source that never reports
                    // precisely 100 leaves no entry in the outline.
                    if (e.percent == 100.0f) out.push_back("p" + std::to_string(e.value) + ":100");
                    break;
            }
        }
        return out;
    }

    // User data is ours, percentages lie within 0..100 and source indexes never go back.
    void expectWellFormed() {
        // Starting from 0 also rejects a negative first index. Equal neighbours pass, since one
        // source sends several progress reports.
        int source = 0;
        for (const Event& e : events()) {
            EXPECT_EQ(e.userData, kUserData);
            if (e.kind != Event::Progress) continue;
            EXPECT_GE(e.percent, 0.0f);
            EXPECT_LE(e.percent, 100.0f);
            EXPECT_GE(e.value, source);
            source = e.value;
        }
    }

private:
    // Reports can arrive while the test's own thread reads or waits, so the list changes under the
    // mutex and each addition wakes waitFor() to search again.
    void add(Event e) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(e));
        changed_.notify_all();
    }

    // The callbacks are static functions with no object of their own, so this pointer is their one
    // way to the recorder.
    static inline Recorder* current_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};

using Outline = std::vector<std::string>;

// Collects a shell command's standard output and drops its exit status. Callers that need the
// error stream must redirect it into standard output themselves.
std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    // The text is not empty on purpose: decodeErrors() takes an empty result as a clean file, so a
    // tool that could not be started must not return one.
    if (pipe == nullptr) return "popen failed";
    char buffer[4096];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, got);
    ::pclose(pipe);
    return out;
}

// Single quotes stop the shell from splitting a path at spaces or expanding it. The path itself
// must not contain a single quote.
std::string quoted(const std::string& path) { return "'" + path + "'"; }

// What FFmpeg complains about while decoding the whole file; empty for a clean file.
std::string decodeErrors(const std::string& path) {
    // The null output decodes each frame and throws it away. The redirection is needed because
    // run() reads standard output while ffmpeg complains on the error stream, and -nostdin keeps
    // ffmpeg from taking the test's input.
    return run("ffmpeg -nostdin -v error -i " + quoted(path) + " -f null - 2>&1");
}

double formatDuration(const std::string& path) {
    // atof gives 0 for empty or non-numeric output, so a missing file shows up as a wrong duration
    // in the caller's comparison.
    return std::atof(run("ffprobe -v error -show_entries format=duration -of csv=p=0 " +
                         quoted(path)).c_str());
}

// Stream durations in seconds, by codec type ("video", "audio").
std::map<std::string, double> streamDurations(const std::string& path) {
    std::map<std::string, double> out;
    std::istringstream lines(run("ffprobe -v error -show_entries stream=codec_type,duration "
                                 "-of csv=p=0 " + quoted(path)));
    for (std::string line; std::getline(lines, line);) {
        const size_t comma = line.find(',');
        // A line such as "video,4.000000" is split at the comma into key and value. With two
        // streams of one type the later one replaces the earlier, and a value that is not a number
        // counts as 0.
        if (comma != std::string::npos) out[line.substr(0, comma)] = std::atof(line.c_str() + comma + 1);
    }
    return out;
}

// The presentation times in seconds of the first video stream's key frames.
std::vector<double> keyFrameTimes(const std::string& path) {
    std::vector<double> times;
    std::istringstream lines(run("ffprobe -v error -select_streams v:0 -skip_frame nokey "
                                 "-show_entries frame=pts_time -of csv=p=0 " + quoted(path)));
    for (std::string line; std::getline(lines, line);) {
        // Lines without a time are passed over, since atof would turn them into a key frame at 0
        // s.
        if (!line.empty() && line != ",") times.push_back(std::atof(line.c_str()));
    }
    return times;
}

// Stream indexes whose dts do not rise strictly from packet to packet.
std::vector<int> streamsWithFallingDts(const std::string& path) {
    // Holds the previous dts of each stream index, because packets of different streams are
    // interleaved and may be compared just within their own stream.
    std::map<int, long long> last;
    std::vector<int> bad;
    std::istringstream lines(run("ffprobe -v error -show_entries packet=stream_index,dts "
                                 "-of csv=p=0 " + quoted(path)));
    for (std::string line; std::getline(lines, line);) {
        int index = -1;
        long long dts = 0;
        // A packet without a dts does not print a number, so the scan yields fewer than two values
        // and the packet is left out of the comparison.
        if (std::sscanf(line.c_str(), "%d,%lld", &index, &dts) != 2) continue;
        // Equal times count as a fault too: 0, 512, 512 reports the stream once. An index is added
        // again for each further fault, so the result can hold repeats.
        if (last.count(index) != 0 && dts <= last[index]) bad.push_back(index);
        last[index] = dts;
    }
    return bad;
}

// Decoded audio samples of the first audio stream.
long long decodedSamples(const std::string& path) {
    // Adds up the samples per channel of the frames that really decode, so the result does not
    // depend on a length stated in the header.
    std::istringstream lines(run("ffprobe -v error -select_streams a:0 -show_entries "
                                 "frame=nb_samples -of csv=p=0 " + quoted(path)));
    long long total = 0;
    for (std::string line; std::getline(lines, line);) total += std::atoll(line.c_str());
    return total;
}

std::string codecNames(const std::string& path) {
    return run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + quoted(path));
}

bool exists(const std::string& path) { return std::filesystem::exists(path); }

// Creates, fills and starts a merger, and hands the handle to the caller, who must destroy it. The
// sources are added in list order, which is the order they are joined in.
int startMerge(const std::vector<std::string>& sources, const std::string& output,
               Recorder& recorder) {
    const int handle = Merger_create();
    recorder.attach(handle);
    for (const auto& source : sources) Merger_sourceAdd(handle, source.c_str());
    // The request lives until this function returns, which can be well before the merge ends, so
    // the merger cannot lean on it later.
    const MergeRequest request{output.c_str()};
    // EXPECT rather than ASSERT: the handle is returned even after a refused start, and the caller
    // can still destroy it.
    EXPECT_EQ(Merger_start(handle, &request), 0);
    return handle;
}

// Runs a merge to its end. Destroying after state 0 returns once every later report (a copy
// job's finish) has arrived, and cuts nothing short: state 0 comes from a job's last step.
void merge(const std::vector<std::string>& sources, const std::string& output, Recorder& recorder) {
    const int handle = startMerge(sources, output, recorder);
    // A wait that times out is recorded and the function goes on, so the handle is destroyed in
    // that case as well.
    EXPECT_TRUE(recorder.waitFor(Event::State, 0));
    Merger_destroy(handle);
}

double sumOfDurations(const std::vector<std::string>& sources) {
    double total = 0;
    for (const auto& source : sources) {
        MediaInfoRecord info{};
        EXPECT_EQ(MediaInfo_getInfo(source.c_str(), &info), 0) << source;
        // The record holds milliseconds while the ffprobe helpers give seconds: 2000 adds 2.0 to
        // the total.
        total += info.duration / 1000.0;
    }
    return total;
}

// ---- registry --------------------------------------------------------------------------------

TEST(MergerRegistry, HandlesCountUpAndAreNotReused) {
    const int first = Merger_create();
    const int second = Merger_create();
    // Other tests in the same process may have created handles already, so the numbers are
    // compared with each other and not with fixed values.
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(Merger_destroy(first), 0);
    // The lower handle has just been freed. A registry that filled gaps would hand it out again
    // here instead of the next number.
    EXPECT_EQ(Merger_create(), second + 1);
    Merger_destroy(second);
    // This is the handle created inside the expectation above, which was not stored in a variable.
    Merger_destroy(second + 1);
}

TEST(MergerRegistry, UnknownHandles) {
    const MergeRequest request{"/tmp/never.mp4"};
    // Handles count up for the whole process, so 999 works as an unknown one as long as the tests
    // create fewer mergers than that.
    EXPECT_EQ(Merger_stop(999), -1);
    EXPECT_EQ(Merger_start(999, &request), -1);
    EXPECT_EQ(Merger_setCallback(999, nullptr, nullptr, nullptr, nullptr, 0), -1);
    // Destroying an unknown handle counts as success, unlike the three calls above, so a host may
    // destroy twice without an error.
    EXPECT_EQ(Merger_destroy(999), 0);
    Merger_sourceAdd(999, "x.mp4");  // nothing to add to, nothing fails
    Merger_sourceReset(999);
}

TEST(MergerRegistry, RefusalsReturnMinusOneWithoutReports) {
    ScratchDir dir;
    Recorder recorder;
    const int handle = Merger_create();
    recorder.attach(handle);
    EXPECT_EQ(Merger_start(handle, nullptr), -1);
    const std::string requestPath = dir.path("out.mp4");
    const MergeRequest request{requestPath.c_str()};
    {
        // The inner block limits the capture to this one start, so the line found must come from
        // the refusal for want of sources.
        CaptureFd err;
        EXPECT_EQ(Merger_start(handle, &request), -1);  // no sources
        EXPECT_TRUE(hasLine(err.text(), "<tessara>[avmerger]config error"));
    }
    Merger_sourceAdd(handle, nullptr);  // ignored
    // Still refused, which shows that the null source did not enter the list.
    EXPECT_EQ(Merger_start(handle, &request), -1);
    // With a usable source in place, the empty output path is the one thing left to refuse.
    Merger_sourceAdd(handle, fixture("merge_a.mp4").c_str());
    const MergeRequest empty{""};
    EXPECT_EQ(Merger_start(handle, &empty), -1);
    EXPECT_EQ(Merger_stop(handle), 0);  // idle
    Merger_destroy(handle);
    // A refused start tells the host through its return value alone; a host waiting for a callback
    // would wait in vain.
    EXPECT_TRUE(recorder.events().empty());
    EXPECT_FALSE(exists(dir.path("out.mp4")));
}

// The output named as one of the sources, by the same text or another spelling, is refused
// before anything is deleted.
TEST(MergerRegistry, OutputThatIsASourceIsRefusedAndKept) {
    ScratchDir dir;
    const std::string source = dir.path("source.mp4");
    std::filesystem::copy_file(fixture("merge_a.mp4"), source);
    const auto size = std::filesystem::file_size(source);
    // Comparing the text would catch the first spelling but miss "/./" and "//", which lead to the
    // same file.
    for (const std::string& output : {source, dir.dir() + "/./source.mp4", dir.dir() + "//source.mp4"}) {
        SCOPED_TRACE(output);
        Recorder recorder;
        const int handle = Merger_create();
        recorder.attach(handle);
        // The source that clashes is added second, so a check that looked at the first source
        // alone would let this through.
        Merger_sourceAdd(handle, fixture("merge_b.mp4").c_str());
        Merger_sourceAdd(handle, source.c_str());
        const MergeRequest request{output.c_str()};
        CaptureFd err;
        EXPECT_EQ(Merger_start(handle, &request), -1);
        EXPECT_TRUE(hasLine(err.text(), "<tessara>[avmerger]config error"));
        Merger_destroy(handle);
        EXPECT_TRUE(recorder.events().empty());
        // The assertion ends the test when the file is gone, because file_size would throw on a
        // missing path.
        ASSERT_TRUE(exists(source));
        EXPECT_EQ(std::filesystem::file_size(source), size);
    }
}

// ---- copy route ------------------------------------------------------------------------------

struct CopyCase {
    // The name becomes the test's name and is printed on failure, the sources are fixture names,
    // and the extension of the output picks the container.
    const char* name;
    std::vector<const char*> sources;
    const char* output;
};

// GoogleTest finds this overload by argument type and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

class CopyMerge : public ::testing::TestWithParam<CopyCase> {};

// Every copy merge: the exact callback sequence, a file that decodes cleanly, dts rising
// strictly per stream, a duration equal to the sum of the sources within a frame per join,
// and audio and video of the same length.
TEST_P(CopyMerge, JoinsTheSourcesInOrder) {
    const CopyCase& c = GetParam();
    ScratchDir dir;
    std::vector<std::string> sources;
    for (const char* name : c.sources) sources.push_back(fixture(name));
    const std::string output = dir.path(c.output);
    Recorder recorder;
    merge(sources, output, recorder);

    Outline expected = {"s1"};
    // Progress counts sources from 1. Two sources give s1, p1:100, p2:100, s0, f1, with the finish
    // after state 0 on this route.
    for (size_t i = 1; i <= sources.size(); ++i) expected.push_back("p" + std::to_string(i) + ":100");
    expected.insert(expected.end(), {"s0", "f1"});
    EXPECT_EQ(recorder.outline(), expected);
    recorder.expectWellFormed();

    EXPECT_EQ(decodeErrors(output), "");
    EXPECT_EQ(streamsWithFallingDts(output), std::vector<int>{});
    const double frame = 0.04;  // 25 fps sources
    const double joins = static_cast<double>(sources.size() - 1);
    // One frame per join plus one for the end: 0.08 s for two sources and 0.12 s for three.
    EXPECT_NEAR(formatDuration(output), sumOfDurations(sources), frame * (joins + 1));
    const auto durations = streamDurations(output);
    // In audio_first the first source has no video, so its audio is longer by that whole clip and
    // the lengths cannot match. The name is wrapped in a string to compare characters and not
    // pointers.
    if (durations.count("video") != 0 && durations.count("audio") != 0 &&
        std::string(c.name) != "audio_first") {
        EXPECT_NEAR(durations.at("video"), durations.at("audio"), 3 * frame);
    }
}

// The names become part of the test names, so they must be unique and hold just letters, digits
// and underscores. JoinsTheSourcesInOrder also tests for "audio_first" by name, so renaming that
// case means changing both places.
INSTANTIATE_TEST_SUITE_P(
    Sources, CopyMerge,
    ::testing::Values(
        CopyCase{"two_mp4", {"merge_a.mp4", "merge_b.mp4"}, "out.mp4"},
        // Matroska keeps milliseconds: packets a sample apart at the join must not share one.
        CopyCase{"mp4_into_matroska", {"merge_a.mp4", "merge_b.mp4"}, "out.mkv"},
        CopyCase{"three_mp4", {"merge_a.mp4", "merge_b.mp4", "merge_a.mp4"}, "out.mp4"},
        CopyCase{"mpegts", {"merge_a.ts", "merge_b.ts"}, "out.ts"},
        CopyCase{"trp_is_mpegts", {"merge_a.mp4", "merge_b.mp4"}, "out.trp"},
        CopyCase{"timescale_90k", {"merge_a.mp4", "merge_b_90k.mp4", "merge_a.mp4"}, "out.mp4"},
        CopyCase{"matroska_time_base", {"merge_a.mp4", "merge_b.mkv"}, "out.mp4"},
        CopyCase{"no_container_duration", {"merge_stream.mkv", "merge_a.mp4"}, "out.mkv"},
        CopyCase{"audio_first", {"merge_audio.m4a", "merge_a.mp4"}, "out.mp4"}),
    [](const ::testing::TestParamInfo<CopyCase>& info) { return std::string(info.param.name); });

TEST(CopyMergeStreams, AudioOnlyFirstSourceMakesAudioStreamZero) {
    ScratchDir dir;
    const std::string output = dir.path("out.mp4");
    Recorder recorder;
    merge({fixture("merge_audio.m4a"), fixture("merge_a.mp4")}, output, recorder);
    // ffprobe prints one codec per line in stream order, so this checks the order of the streams
    // as well as their kinds.
    EXPECT_EQ(codecNames(output), "aac\nh264\n");
    // The video only starts with the second source.
    const std::string start = run("ffprobe -v error -select_streams v:0 -show_entries "
                                  "stream=start_time -of csv=p=0 " + quoted(output));
    // The audio-only clip lasts about 2 s, so video starting near 0 would mean it had not been
    // shifted behind that clip.
    EXPECT_NEAR(std::atof(start.c_str()), 2.0, 0.1);
}

// Phone videos keep their display matrix: the joined portrait clips still read as portrait.
TEST(CopyMergeStreams, PortraitSourcesStayPortrait) {
    ScratchDir dir;
    const std::string output = dir.path("out.mp4");
    Recorder recorder;
    merge({fixture("portrait.mp4"), fixture("portrait.mp4")}, output, recorder);
    MediaInfoRecord info{};
    ASSERT_EQ(MediaInfo_getInfo(output.c_str(), &info), 0);
    EXPECT_EQ(info.width, 240);
    EXPECT_EQ(info.height, 320);
}

TEST(CopyMergeStreams, SecondSourceWithOtherTimeBaseIsPlacedAfterTheFirst) {
    ScratchDir dir;
    const std::string output = dir.path("out.mp4");
    Recorder recorder;
    merge({fixture("merge_a.mp4"), fixture("merge_b.mkv")}, output, recorder);
    // Read in the template's 1/12800 instead of its own 1/1000, the second clip's video would
    // end at about 2 s + 2.0 / 12.8 s. Its first key frame comes at 2 s (plus the 23 ms by which
    // its pictures start late in that file).
    const std::vector<double> times = keyFrameTimes(output);
    // at(2) below needs a third entry; stopping here gives a plain failure instead of an
    // exception.
    ASSERT_GE(times.size(), 3u);
    EXPECT_NEAR(times.at(2), 2.0, 0.05);  // clip a has key frames at 0 and 1 s
    // The wrong time base would give roughly 2 + 0.16 = 2.16 s, far outside the tolerance.
    EXPECT_NEAR(streamDurations(output).at("video"), 4.0, 0.1);
}

// A raw H.264 stream carries no times: its packets are timed as they are copied, and the second
// source follows the first one's last picture.
TEST(CopyMergeStreams, UntimedVideoSourcesAreTimedAndJoined) {
    ScratchDir dir;
    const std::string output = dir.path("out.mp4");
    Recorder recorder;
    const std::string source = fixture("raw.h264");
    // The same file twice: both copies would start at the same time, so the second one has to be
    // moved by the first one's length.
    merge({source, source}, output, recorder);
    EXPECT_EQ(decodeErrors(output), "");
    EXPECT_EQ(streamsWithFallingDts(output), std::vector<int>{});
    const std::vector<double> times = keyFrameTimes(output);
    ASSERT_EQ(times.size(), 2u);  // each 2 s clip has its one key frame first
    EXPECT_NEAR(times.at(0), 0.0, 0.01);
    EXPECT_NEAR(times.at(1), 2.0, 0.05);
    EXPECT_NEAR(streamDurations(output).at("video"), 4.0, 0.1);
}

// The header of a file cut short states more than it holds: the next source follows where the
// first one's packets end, without a stretch of nothing between them.
TEST(CopyMergeStreams, SourceCutShortIsFollowedWhereItsPacketsEnd) {
    ScratchDir dir;
    const std::string output = dir.path("out.mkv");
    Recorder recorder;
    const std::string source = fixture("merge_cut_short.wav");
    merge({source, source}, output, recorder);
    EXPECT_EQ(decodeErrors(output), "");
    // Each copy really holds about 1 s of packets. Trusting the longer length in the header would
    // put a gap between them and raise the total.
    EXPECT_NEAR(formatDuration(output), 2.0, 0.1);
}

// Stopping from inside the report that the first source is done leaves exactly that source.
TEST(CopyMergeSequence, StopAfterTheFirstSourceKeepsIt) {
    ScratchDir dir;
    const std::string output = dir.path("out.mp4");
    // Static because a plain callback function has no access to the test's automatic variables. It
    // is set before the start, so the callback finds a valid handle.
    static int stopHandle = -1;
    struct Stopper {
        static void onProgress(int source, float percent, int) {
            // Source 1 at 100 is the point between the two clips: the first is complete and the
            // stop comes from within the report itself.
            if (source == 1 && percent == 100.0f) Merger_stop(stopHandle);
        }
    };
    Recorder recorder;
    stopHandle = Merger_create();
    recorder.attach(stopHandle);
    // Replaces the callbacks that attach() has just set. Progress now goes to the stopper and is
    // not recorded, which is why the outline expected below has no p1:100.
    ASSERT_EQ(Merger_setCallback(stopHandle, Recorder::onState, Recorder::onFinish,
                                 Recorder::onError, Stopper::onProgress, kUserData),
              0);
    Merger_sourceAdd(stopHandle, fixture("merge_a.mp4").c_str());
    Merger_sourceAdd(stopHandle, fixture("merge_b.mp4").c_str());
    const MergeRequest request{output.c_str()};
    ASSERT_EQ(Merger_start(stopHandle, &request), 0);
    ASSERT_TRUE(recorder.waitFor(Event::State, 0));
    Merger_destroy(stopHandle);
    EXPECT_EQ(recorder.outline(), (Outline{"s1", "s0", "f0"}));
    EXPECT_EQ(decodeErrors(output), "");
    // Just the first 2 s clip; with the second one joined it would be about 4 s.
    EXPECT_NEAR(formatDuration(output), 2.0, 0.05);
}

TEST(CopyMergeSequence, StopWhilePreparationIsQueuedEndsWithFinishZero) {
    ScratchDir dir;
    Recorder recorder;
    const int handle = Merger_create();
    recorder.attach(handle);
    Merger_sourceAdd(handle, fixture("merge_a.mp4").c_str());
    const std::string requestPath = dir.path("out.mp4");
    const MergeRequest request{requestPath.c_str()};
    ASSERT_EQ(Merger_start(handle, &request), 0);
    EXPECT_EQ(Merger_stop(handle), 0);
    // On the copy route the finish follows state 0, so once it is here the outline is complete.
    ASSERT_TRUE(recorder.waitFor(Event::Finish, 0));
    Merger_destroy(handle);
    const Outline outline = recorder.outline();
    // Either the stop was seen before anything was opened, or at the first packet.
    EXPECT_TRUE(outline == (Outline{"s0", "f0"}) || outline == (Outline{"s1", "s0", "f0"}))
        << ::testing::PrintToString(outline);
}

TEST(CopyMergeSequence, SecondStartWhileBusyChangesNothing) {
    ScratchDir dir;
    Recorder recorder;
    const int handle = Merger_create();
    recorder.attach(handle);
    Merger_sourceAdd(handle, fixture("merge_a.mp4").c_str());
    Merger_sourceAdd(handle, fixture("merge_b.mp4").c_str());
    const std::string firstPath = dir.path("first.mp4");
    const MergeRequest first{firstPath.c_str()};
    const std::string secondPath = dir.path("second.mp4");
    const MergeRequest second{secondPath.c_str()};
    ASSERT_EQ(Merger_start(handle, &first), 0);
    // Still queued or running: refused like during a run.
    EXPECT_EQ(Merger_start(handle, &second), 0);
    ASSERT_TRUE(recorder.waitFor(Event::Finish, 1));
    Merger_destroy(handle);
    EXPECT_EQ(recorder.outline().front(), "s1");
    EXPECT_EQ(recorder.outline().back(), "f1");
    int states = 0;
    for (const Event& e : recorder.events()) states += e.kind == Event::State ? 1 : 0;
    // One s1 and one s0. A second job run afterwards would add two more.
    EXPECT_EQ(states, 2);
    EXPECT_TRUE(exists(dir.path("first.mp4")));
    EXPECT_FALSE(exists(dir.path("second.mp4")));
}

TEST(CopyMergeSequence, TwoStartsUseTheSameSources) {
    ScratchDir dir;
    Recorder recorder;
    const int handle = Merger_create();
    recorder.attach(handle);
    Merger_sourceAdd(handle, fixture("merge_a.mp4").c_str());
    Merger_sourceAdd(handle, fixture("merge_b.mp4").c_str());
    for (const char* name : {"first.mp4", "second.mp4"}) {
        SCOPED_TRACE(name);
        // Without this the wait in the second pass would find the f1 of the first pass and return
        // at once.
        recorder.clear();
        const std::string requestPath = dir.path(name);
        const MergeRequest request{requestPath.c_str()};
        ASSERT_EQ(Merger_start(handle, &request), 0);
        ASSERT_TRUE(recorder.waitFor(Event::Finish, 1));
        EXPECT_EQ(recorder.outline().back(), "f1");
        EXPECT_NEAR(formatDuration(dir.path(name)), 4.0, 0.1);
    }
    Merger_destroy(handle);
    // Equal sizes show that the second run started afresh, with no sources added twice and no
    // times carried over from the first.
    EXPECT_EQ(std::filesystem::file_size(dir.path("first.mp4")),
              std::filesystem::file_size(dir.path("second.mp4")));
}

TEST(CopyMergeSequence, ResetEmptiesTheSourceList) {
    ScratchDir dir;
    const int handle = Merger_create();
    Merger_sourceAdd(handle, fixture("merge_a.mp4").c_str());
    Merger_sourceReset(handle);
    const std::string requestPath = dir.path("out.mp4");
    const MergeRequest request{requestPath.c_str()};
    // Refused just as if no source had been added, so the reset took the earlier one out.
    EXPECT_EQ(Merger_start(handle, &request), -1);
    Merger_destroy(handle);
}

// As in CopyCase, but with the exact outline to expect, since a failure before the start and one
// after it end in different reports.
struct FailureCase {
    const char* name;
    std::vector<const char*> sources;
    Outline expected;
    bool output;  // whether an output file is left
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class CopyMergeFailure : public ::testing::TestWithParam<FailureCase> {};

// The host never waits for a report that will not come: an error always precedes state 0.
TEST_P(CopyMergeFailure, ReportsErrorThenState) {
    const FailureCase& c = GetParam();
    ScratchDir dir;
    std::vector<std::string> sources;
    for (const char* name : c.sources) {
        // A name that begins with a slash is used as it stands, so a case can name a path that
        // does not exist; other names are looked up among the fixtures.
        sources.push_back(std::string(name).find('/') == 0 ? name : fixture(name));
    }
    const std::string output = dir.path("out.mp4");
    Recorder recorder;
    merge(sources, output, recorder);
    EXPECT_EQ(recorder.outline(), c.expected);
    recorder.expectWellFormed();
    EXPECT_EQ(exists(output), c.output);
    if (c.output) {
        EXPECT_EQ(decodeErrors(output), "");
        // The length of merge_a alone. In later_cannot_open a good third source follows the bad
        // one, so about 4 s would mean that the merge had gone on past the failure.
        EXPECT_NEAR(formatDuration(output), 2.0, 0.05);
    }
}

// When the first source fails, s1 does not come and neither does a finish: the outline ends with
// s0. When a later one fails, the job had started, so f1 follows s0 and the part already joined is
// kept.
INSTANTIATE_TEST_SUITE_P(
    Sources, CopyMergeFailure,
    ::testing::Values(
        FailureCase{"no_stream_anywhere", {"not_media.bin", "/no/such/file.mp4"},
                    {"e0:errFileOpen_", "s0"}, false},
        FailureCase{"first_cannot_open", {"/no/such/file.mp4", "merge_a.mp4"},
                    {"e0:errFileOpen_", "s0"}, false},
        FailureCase{"later_cannot_open", {"merge_a.mp4", "/no/such/file.mp4", "merge_b.mp4"},
                    {"s1", "p1:100", "e0:errFileOpen_", "s0", "f1"}, true},
        FailureCase{"later_not_media", {"merge_a.mp4", "not_media.bin"},
                    {"s1", "p1:100", "e0:errFileOpen_", "s0", "f1"}, true}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST(CopyMergeFailures, OutputThatCannotBeCreated) {
    Recorder recorder;
    merge({fixture("merge_a.mp4")}, "/no/such/dir/out.mp4", recorder);
    // The start itself returned 0, as startMerge() checks, so an output that cannot be created is
    // reported through the callbacks and not by the return value.
    EXPECT_EQ(recorder.outline(), (Outline{"e0:errFileOpen_", "s0"}));
}

// Writes beyond a file-size limit fail, as on a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        // By default this signal ends the process. Ignored, it lets the write fail with an error
        // that the merger can see and report.
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        // Lowers the soft limit and leaves the hard one alone, so the destructor can raise it
        // again without special rights. The limit holds for the whole process, whichever thread
        // does the writing.
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        // Done after the limit is lifted, so no write can meet the low limit with the default
        // handling back in place.
        std::signal(SIGXFSZ, previous_);
    }

private:
    rlimit saved_{};
    void (*previous_)(int) = nullptr;
};

TEST(CopyMergeFailures, WritesThatFailEndWithErrorAndFinishZero) {
    for (const char* name : {"out.mp4", "out.flac"}) {
        SCOPED_TRACE(name);
        ScratchDir dir;
        Recorder recorder;
        const bool flac = std::string(name) == "out.flac";
        const std::vector<std::string> sources =
            flac ? std::vector<std::string>{fixture("merge_tone.wav"), fixture("merge_tone.wav")}
                 : std::vector<std::string>{fixture("merge_a.mp4"), fixture("merge_b.mp4")};
        {
            // 16 * 1024 = 16384 bytes, less than either merge needs. The block ends after merge()
            // has destroyed the job, so its closing writes fall under the limit too, while the
            // checks below run without it.
            FileSizeLimit limit(16 * 1024);
            merge(sources, dir.path(name), recorder);
        }
        const Outline outline = recorder.outline();
        // Also makes the step back of two entries further down valid.
        ASSERT_GE(outline.size(), 3u) << ::testing::PrintToString(outline);
        EXPECT_EQ(outline.front(), "s1");
        // Its place is left open, because the point at which a write fails can come before or
        // after a source reaches 100.
        EXPECT_NE(std::find(outline.begin(), outline.end(), "e0:errFileOpen_"), outline.end());
        const Outline end(outline.end() - 2, outline.end());
        // The two routes close in opposite order: the copy route sends state 0 and then the
        // finish, the FLAC route the finish and then state 0.
        EXPECT_EQ(end, flac ? (Outline{"f0", "s0"}) : (Outline{"s0", "f0"}));
        EXPECT_EQ(std::count(outline.begin(), outline.end(), "f1"), 0);
    }
}

// ---- FLAC route ------------------------------------------------------------------------------

TEST(FlacMerge, MixedFormatsKeepEverySample) {
    ScratchDir dir;
    const std::vector<std::string> sources = {fixture("merge_tone.mp3"), fixture("merge_tone.wav"),
                                              fixture("merge_audio.m4a")};
    const std::string output = dir.path("out.flac");
    Recorder recorder;
    merge(sources, output, recorder);
    // The copy route would show a 100 for each source; here the last index is the one that reaches
    // it.
    EXPECT_EQ(recorder.outline(), (Outline{"s1", "p3:100", "f1", "s0"}));
    recorder.expectWellFormed();
    EXPECT_EQ(decodeErrors(output), "");
    EXPECT_EQ(codecNames(output), "flac\n");
    // The output takes the first source's 44.1 kHz: the 48 kHz source counts 44100/48000.
    const double expected = static_cast<double>(decodedSamples(sources[0])) +
                            static_cast<double>(decodedSamples(sources[1])) * 44100.0 / 48000.0 +
                            static_cast<double>(decodedSamples(sources[2]));
    // Resampling rounds at each change of format; nothing of a frame may go missing.
    EXPECT_NEAR(static_cast<double>(decodedSamples(output)), expected, 64.0);
}

TEST(FlacMerge, ExtensionInCapitalsTakesTheFlacRoute) {
    ScratchDir dir;
    const std::string output = dir.path("OUT.FLAC");
    Recorder recorder;
    merge({fixture("merge_tone.wav"), fixture("merge_tone.wav")}, output, recorder);
    EXPECT_EQ(recorder.outline().back(), "s0");
    EXPECT_EQ(codecNames(output), "flac\n");
    // Two copies of a tone with 96000 samples each, at an unchanged rate.
    EXPECT_NEAR(static_cast<double>(decodedSamples(output)), 192000.0, 64.0);
}

TEST(FlacMerge, FirstSourceWithoutAudioIsRefused) {
    ScratchDir dir;
    for (const std::string& first : {fixture("raw.h264"), std::string("/no/such/file.wav")}) {
        SCOPED_TRACE(first);
        Recorder recorder;
        const int handle = Merger_create();
        recorder.attach(handle);
        Merger_sourceAdd(handle, first.c_str());
        Merger_sourceAdd(handle, fixture("merge_tone.wav").c_str());
        const std::string requestPath = dir.path("out.flac");
        const MergeRequest request{requestPath.c_str()};
        CaptureFd err;
        // This route needs the first source's audio format before it starts, so the call itself
        // fails. The copy route accepts a missing first source and reports it later as e0 and s0.
        EXPECT_EQ(Merger_start(handle, &request), -1);
        EXPECT_TRUE(hasLine(err.text(), "<tessara>[avmerger]config error"));
        Merger_destroy(handle);
        EXPECT_TRUE(recorder.events().empty());
    }
}

TEST(FlacMerge, LaterSourceThatCannotBeReadKeepsWhatWasWritten) {
    for (const std::string& bad : {std::string("/no/such/file.wav"), fixture("unknown_codec.wav")}) {
        SCOPED_TRACE(bad);
        ScratchDir dir;
        const std::string output = dir.path("out.flac");
        Recorder recorder;
        merge({fixture("merge_tone.wav"), bad, fixture("merge_tone.wav")}, output, recorder);
        // State 0 comes twice: once with the error and once at the end. The wait inside merge()
        // may already return at the first, and the outline is still whole because Merger_destroy()
        // lets the remaining reports arrive.
        EXPECT_EQ(recorder.outline(),
                  (Outline{"s1", "e0:errFileOpen_", "s0", "p1:100", "f1", "s0"}));
        // The first tone alone; 192000 would mean that the good third source had been added after
        // the bad one.
        EXPECT_NEAR(static_cast<double>(decodedSamples(output)), 96000.0, 64.0);
    }
}

// Stopped before its first packet, the merge has nothing to keep: FLAC's header alone would
// be a file that promises samples it does not hold.
TEST(FlacMerge, StopAtOnceEndsWithFinishZeroAndNoFile) {
    ScratchDir dir;
    const std::string output = dir.path("out.flac");
    Recorder recorder;
    const int handle = startMerge({fixture("merge_tone.wav"), fixture("merge_tone.mp3")}, output,
                                  recorder);
    // Queued behind the set-up: seen at the first run step.
    EXPECT_EQ(Merger_stop(handle), 0);
    ASSERT_TRUE(recorder.waitFor(Event::State, 0));
    Merger_destroy(handle);
    // Here s1 is certain, while a copy merge stopped this early may end without it.
    EXPECT_EQ(recorder.outline(), (Outline{"s1", "f0", "s0"}));
    EXPECT_FALSE(exists(output)) << codecNames(output);
}

TEST(FlacMerge, SecondStartWhileSetUpIsQueuedIsRefused) {
    ScratchDir dir;
    Recorder recorder;
    const int handle = startMerge({fixture("merge_tone.wav")}, dir.path("first.flac"), recorder);
    const std::string secondPath = dir.path("second.flac");
    const MergeRequest second{secondPath.c_str()};
    // Returns 0 like the copy route does when busy; the missing second.flac is the proof that
    // nothing was started.
    EXPECT_EQ(Merger_start(handle, &second), 0);
    ASSERT_TRUE(recorder.waitFor(Event::State, 0));
    Merger_destroy(handle);
    EXPECT_EQ(recorder.outline(), (Outline{"s1", "p1:100", "f1", "s0"}));
    EXPECT_FALSE(exists(dir.path("second.flac")));
}

// ---- destroy and relays ----------------------------------------------------------------------

TEST(MergerDestroy, DestroyWhileRunningDeliversTheFinalReportsAndThenNothing) {
    for (const char* name : {"out.mp4", "out.flac"}) {
        SCOPED_TRACE(name);
        ScratchDir dir;
        Recorder recorder;
        const bool flac = std::string(name) == "out.flac";
        const std::vector<std::string> sources =
            flac ? std::vector<std::string>{fixture("merge_tone.wav"), fixture("merge_tone.wav")}
                 : std::vector<std::string>{fixture("merge_a.mp4"), fixture("merge_b.mp4")};
        const int handle = startMerge(sources, dir.path(name), recorder);
        // Waiting for s1 makes sure that the job got past its set-up, so the destroy meets a
        // running or just finished merge and not a queued one.
        ASSERT_TRUE(recorder.waitFor(Event::State, 1));
        EXPECT_EQ(Merger_destroy(handle), 0);
        // Counted right after the destroy returned, so anything delivered later makes the number
        // grow.
        const size_t count = recorder.events().size();
        const Outline outline = recorder.outline();
        ASSERT_FALSE(outline.empty());
        // The job's final report, whether the stop came in time or the merge was done.
        if (flac) {
            // Finish comes before state 0 on the FLAC route, so s0 is the last report whether or
            // not the merge was cut off.
            EXPECT_EQ(outline.back(), "s0");
        } else {
            EXPECT_TRUE(outline.back() == "f0" || outline.back() == "f1") << outline.back();
        }
        // Nothing arrives after destroy returned.
        EXPECT_EQ(Merger_start(handle, nullptr), -1);
        // Gives a stray report from another thread 50 ms to show up before the count is compared.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(recorder.events().size(), count);
    }
}

// A host that destroys the merger from inside its own callback neither deadlocks nor hears
// from it again.
TEST(MergerDestroy, DestroyFromInsideACallback) {
    for (const char* name : {"out.mp4", "out.flac"}) {
        SCOPED_TRACE(name);
        ScratchDir dir;
        // Static so that the callbacks of the local struct can reach them. Statics keep their
        // values from one pass of the loop to the next, so they are set back below.
        static std::atomic<int> target{-1};
        static std::atomic<int> afterDestroy{0};
        static std::atomic<bool> destroyed{false};
        target = -1;
        afterDestroy = 0;
        destroyed = false;
        struct Host {
            static void onState(int s, int) {
                if (destroyed) ++afterDestroy;
                if (s == 1) {
                    // This runs inside a report of the same merger, so a destroy that waited for
                    // the current callback to return would wait for itself.
                    Merger_destroy(target);
                    // Set after the destroy has returned, so the other callbacks count just those
                    // reports that come too late.
                    destroyed = true;
                }
            }
            static void onOther(int, int) {
                if (destroyed) ++afterDestroy;
            }
            static void onProgress(int, float, int) {
                if (destroyed) ++afterDestroy;
            }
        };
        const bool flac = std::string(name) == "out.flac";
        const int handle = Merger_create();
        // Has to be set before the start, since the first report may come before Merger_start()
        // returns.
        target = handle;
        Merger_setCallback(handle, Host::onState, Host::onOther, nullptr, Host::onProgress, 0);
        Merger_sourceAdd(handle, fixture(flac ? "merge_tone.wav" : "merge_a.mp4").c_str());
        Merger_sourceAdd(handle, fixture(flac ? "merge_tone.wav" : "merge_b.mp4").c_str());
        const std::string requestPath = dir.path(name);
        const MergeRequest request{requestPath.c_str()};
        ASSERT_EQ(Merger_start(handle, &request), 0);
        // Polls for at most 6000 * 10 ms = 60 s, so a deadlock in the callback ends the wait
        // instead of hanging here.
        for (int i = 0; i < 6000 && !destroyed; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(destroyed);
        // The handle is gone from the registry although it was destroyed on the callback's side.
        EXPECT_EQ(Merger_stop(handle), -1);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(afterDestroy, 0);
    }
}

// ---- command line ----------------------------------------------------------------------------

std::string tool() { return fixture("../tessara"); }

TEST(MergeCommand, ExitStatusTellsWhetherTheMergeCompleted) {
    if (!exists(tool())) GTEST_SKIP() << "tessara command not built";
    ScratchDir dir;
    // -y: the second run below replaces the first one's output.
    const std::string ok = tool() + " merge -y " + quoted(dir.path("out.mp4")) + " " +
                           quoted(fixture("merge_a.mp4")) + " " + quoted(fixture("merge_b.mp4"));
    EXPECT_EQ(std::system((ok + " 2>/dev/null").c_str()), 0);
    EXPECT_NEAR(formatDuration(dir.path("out.mp4")), 4.0, 0.1);
    const std::string lines = run(ok + " 2>&1 >/dev/null");
    // The log line of the end, followed by the elapsed time and the time left.
    EXPECT_NE(("\n" + lines).find("\nsource 2/2: 100.0%, overall 100.0%  elapsed "),
              std::string::npos)
        << lines;

    const std::string failing = tool() + " merge " + quoted(dir.path("bad.mp4")) + " " +
                                quoted(fixture("merge_a.mp4")) + " /no/such/file.mp4";
    EXPECT_NE(std::system((failing + " 2>/dev/null").c_str()), 0);
    const std::string refused = tool() + " merge " + quoted(fixture("merge_a.mp4")) + " " +
                                quoted(fixture("merge_a.mp4"));
    EXPECT_NE(std::system((refused + " 2>/dev/null").c_str()), 0);
    EXPECT_NE(std::system((tool() + " merge 2>/dev/null").c_str()), 0);
}

}  // namespace
