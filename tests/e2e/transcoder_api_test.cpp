// The transcoder exports as a host uses them: handles, callback registration, the report
// sequences of a job, destroy at awkward moments, and the version export.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <tessara2.h>

#include "support/test_support.h"

namespace {

using tessara::test::CaptureFd;
using tessara::test::fixture;
using tessara::test::hasLine;
using tessara::test::ScratchDir;

// ---- What the host's callbacks saw, per user data --------------------------------------------

struct Event {
    std::string text;  // e.g. "common 1 0", "error 0 errFileOpen_", "message 2 0 0 100 ok"
    float percent = -1.0f;
    std::thread::id thread;
};

class Recorder {
public:
    // Never destroyed: built after the library's first job, it would go before the library
    // stops reporting at exit, while a job left running still reports into it.
    static Recorder& get() {
        static Recorder* const recorder = new Recorder;
        return *recorder;
    }

    void add(int userData, std::string text, float percent = -1.0f) {
        {
            std::lock_guard lock(mutex_);
            events_[userData].push_back({std::move(text), percent, std::this_thread::get_id()});
        }
        changed_.notify_all();
    }

    std::vector<Event> events(int userData) {
        std::lock_guard lock(mutex_);
        return events_[userData];
    }

    // Waits until `done` holds for the events of `userData`. The bound only turns a hang into
    // a failure.
    bool waitFor(int userData, const std::function<bool(const std::vector<Event>&)>& done) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(120),
                                 [&] { return done(events_[userData]); });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<int, std::vector<Event>> events_;
};

std::string number(float value) {
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "%g", static_cast<double>(value));
    return buffer;
}

void onState(int state, int ud) { Recorder::get().add(ud, "state " + std::to_string(state)); }
void onCommon(int state, int sub, int ud) {
    Recorder::get().add(ud, "common " + std::to_string(state) + " " + std::to_string(sub));
}
void onFinish(int completed, int ud) { Recorder::get().add(ud, "finish " + std::to_string(completed)); }
void onError(int errorNo, const char* text, int ud) {
    Recorder::get().add(ud, "error " + std::to_string(errorNo) + " " + text);
}
void onProgress(float percent, int ud) { Recorder::get().add(ud, "progress " + number(percent), percent); }
void onMessage(int kind, int v1, int v2, float percent, const char* text, int ud) {
    Recorder::get().add(ud, "message " + std::to_string(kind) + " " + std::to_string(v1) + " " +
                                std::to_string(v2) + " " + number(percent) + " " + text,
                        kind == TESSARA_MESSAGE_PROGRESS ? percent : -1.0f);
}

bool isFinal(const Event& e) {
    static const std::vector<std::string> finals = {
        "state 0",          "common 0 100",           "common 0 101",          "common 0 102",
        "message 0 0 100 0 ok", "message 0 0 101 0 ok", "message 0 0 102 0 ok"};
    for (const auto& f : finals) {
        if (e.text == f) return true;
    }
    return false;
}

bool ended(const std::vector<Event>& events) {
    for (const auto& e : events) {
        if (isFinal(e)) return true;
    }
    return false;
}

// The events without the throttled progress reports below 100, whose number varies.
std::vector<std::string> milestones(const std::vector<Event>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        if (e.percent >= 0.0f && e.percent < 100.0f) continue;
        out.push_back(e.text);
    }
    return out;
}

// ---- Hosts' helpers -------------------------------------------------------------------------

int createdSoFar = 0;

int create() {
    ++createdSoFar;
    return Transcoder_create();
}

// One job's three records, with the strings they point to.
struct Job {
    std::string input;
    std::string output;
    TranscodeConfig config{};
    VideoConfig video{TESSARA_FORMAT_H264, 320, 240, 400000, 25.0f};
    AudioConfig audio{TESSARA_FORMAT_AAC, 2, 44100, 96000};

    Job(std::string in, std::string out) : input(std::move(in)), output(std::move(out)) {
        config.video = 1;
        config.audio = 1;
    }
    int start(int handle) {
        config.inputPath = input.c_str();
        config.outputPath = output.c_str();
        return Transcoder_start(handle, &config, &video, &audio);
    }
};

std::string run(const std::string& command) {
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    char buffer[512];
    while (pipe && fgets(buffer, sizeof(buffer), pipe.get())) out += buffer;
    return out;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// True when ffmpeg decodes the whole file without a single error.
bool decodesCleanly(const std::string& path) {
    if (!exists(path)) return false;
    return run("ffmpeg -nostdin -v error -i '" + path + "' -f null - 2>&1; echo status=$?") ==
           "status=0\n";
}

// The names in the output's folder, which show a temporary file left behind.
std::string filesBeside(const std::string& path) {
    std::string names;
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::filesystem::path(path).parent_path(), error)) {
        names += "'" + entry.path().filename().string() + "' ";
    }
    return names;
}

// True when the file is a complete container, possibly without any stream (a job stopped
// before its first packet): an MP4 lacks its index until the trailer is written.
bool readable(const std::string& path) {
    if (!exists(path)) return false;
    return run("ffprobe -v error '" + path + "' 2>&1; echo status=$?") == "status=0\n";
}

bool eventually(const std::function<bool()>& condition) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Long enough that nothing else is still on its way: used only to show that a report does
// NOT come, never to measure anything.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(400)); }

class TranscoderApi : public ::testing::Test {
protected:
    ScratchDir dir;
    CaptureFd quiet;  // the library's diagnostic lines
};

// ---- Handles --------------------------------------------------------------------------------

TEST_F(TranscoderApi, HandlesCountUpFromZeroAndAreNeverReused) {
    const bool firstInProcess = createdSoFar == 0;
    const int a = create();
    if (firstInProcess) {
        EXPECT_EQ(a, 0);
    }
    const int b = create();
    EXPECT_EQ(b, a + 1);
    EXPECT_EQ(Transcoder_destroy(a), 0);
    const int c = create();
    EXPECT_EQ(c, a + 2);
    Transcoder_destroy(b);
    Transcoder_destroy(c);
}

TEST_F(TranscoderApi, UnknownAndDestroyedHandlesAreRefused) {
    const int destroyed = create();
    ASSERT_EQ(Transcoder_destroy(destroyed), 0);
    Job job(fixture("av.mp4"), dir.path("out.mp4"));
    for (const int handle : {999, destroyed}) {
        SCOPED_TRACE(handle);
        EXPECT_EQ(job.start(handle), -1);
        EXPECT_EQ(Transcoder_pause(handle, 1), -1);
        EXPECT_EQ(Transcoder_stop(handle), -1);
        EXPECT_EQ(Transcoder_setCallback(handle, onState, onFinish, onError, onProgress, 1), -1);
        EXPECT_EQ(Transcoder_setCommonCallback(handle, onCommon, onFinish, onError, onProgress, 1), -1);
        EXPECT_EQ(Transcoder_setCommonMessageCallback(handle, onMessage, 1), -1);
        EXPECT_EQ(Transcoder_destroy(handle), 0);
    }
    EXPECT_FALSE(exists(job.output));
}

TEST_F(TranscoderApi, NullRecordsAreRefusedAndStartNothing) {
    const int h = create();
    const int ud = h * 10;
    ASSERT_EQ(Transcoder_setCommonCallback(h, onCommon, onFinish, onError, onProgress, ud), 0);
    Job job(fixture("av.mp4"), dir.path("out.mp4"));
    job.config.inputPath = job.input.c_str();
    job.config.outputPath = job.output.c_str();
    EXPECT_EQ(Transcoder_start(h, nullptr, &job.video, &job.audio), -1);
    EXPECT_EQ(Transcoder_start(h, &job.config, nullptr, &job.audio), -1);
    EXPECT_EQ(Transcoder_start(h, &job.config, &job.video, nullptr), -1);
    job.config.audio = 0;  // the audio record is read even when no audio is produced
    EXPECT_EQ(Transcoder_start(h, &job.config, &job.video, nullptr), -1);

    // A job started by any of those would run before this one on the same transcoder.
    Job missing(dir.path("missing.mp4"), dir.path("never.mp4"));
    ASSERT_EQ(missing.start(h), 0);
    ASSERT_TRUE(Recorder::get().waitFor(ud, ended));
    EXPECT_EQ(milestones(Recorder::get().events(ud)),
              (std::vector<std::string>{"error 0 errFileOpen_", "common 0 102"}));
    EXPECT_FALSE(exists(job.output));
    Transcoder_destroy(h);
}

TEST_F(TranscoderApi, RecordsAreConvertedBeforeValidation) {
    struct Case {
        const char* name;
        std::function<void(Job&)> change;
        int result;
    };
    const std::vector<Case> cases = {
        {"unknown video format code", [](Job& j) { j.video.codec = 999; }, -6},
        {"unknown audio format code", [](Job& j) { j.audio.codec = 99; }, -8},
        {"mode -1 read as unsigned", [](Job& j) { j.config.mode = -1; }, -2},
        {"clip with a negative end", [](Job& j) { j.config.clip = 1; j.config.end = -1; }, -4},
        {"frame rate below 0", [](Job& j) { j.video.frameRate = -1.0f; }, -5},
        {"same path twice", [](Job& j) { j.output = j.input; }, -1},
    };
    const int h = create();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Job job(fixture("av.mp4"), dir.path("out.mp4"));
        c.change(job);
        EXPECT_EQ(job.start(h), c.result);
    }
    EXPECT_FALSE(exists(dir.path("out.mp4")));
    Transcoder_destroy(h);
}

// ---- Callback registration ------------------------------------------------------------------

using Setter = std::function<int(int handle, int userData)>;

const Setter setCallback = [](int h, int ud) {
    return Transcoder_setCallback(h, onState, onFinish, onError, onProgress, ud);
};
const Setter setCommon = [](int h, int ud) {
    return Transcoder_setCommonCallback(h, onCommon, onFinish, onError, onProgress, ud);
};
const Setter setMessage = [](int h, int ud) { return Transcoder_setCommonMessageCallback(h, onMessage, ud); };

TEST_F(TranscoderApi, EachSetterReplacesEveryCallbackAndTheUserData) {
    struct Case {
        const char* name;
        std::vector<Setter> setters;  // called in order, the i-th with user data base + i
        std::vector<std::string> failedJob;  // what the last setter's user data receives
    };
    const std::vector<std::string> bySetCallback = {"error 0 errFileOpen_", "state 0"};
    const std::vector<std::string> byCommon = {"error 0 errFileOpen_", "common 0 102"};
    const std::vector<std::string> byMessage = {"message 1 0 0 0 errFileOpen_", "message 0 0 102 0 ok"};
    const std::vector<Case> cases = {
        {"setCallback", {setCallback}, bySetCallback},
        {"setCommonCallback", {setCommon}, byCommon},
        {"setCommonMessageCallback", {setMessage}, byMessage},
        {"setCallback, then message", {setCallback, setMessage}, byMessage},
        {"message, then common", {setMessage, setCommon}, byCommon},
        {"common, then setCallback", {setCommon, setCallback}, bySetCallback},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int h = create();
        const int base = h * 10;
        for (size_t i = 0; i < c.setters.size(); ++i) {
            ASSERT_EQ(c.setters[i](h, base + static_cast<int>(i)), 0);
        }
        const int last = base + static_cast<int>(c.setters.size()) - 1;
        Job job(dir.path("missing.mp4"), dir.path("out.mp4"));
        ASSERT_EQ(job.start(h), 0);
        ASSERT_TRUE(Recorder::get().waitFor(last, ended));
        Transcoder_destroy(h);  // waits for the job, so nothing is still on its way
        EXPECT_EQ(milestones(Recorder::get().events(last)), c.failedJob);
        for (int ud = base; ud < last; ++ud) EXPECT_TRUE(Recorder::get().events(ud).empty()) << ud;
        EXPECT_FALSE(exists(job.output));
    }
}

TEST_F(TranscoderApi, SettersWriteTheirTraceLines) {
    const int h = create();
    CaptureFd err;
    ASSERT_EQ(Transcoder_setCommonMessageCallback(h, onMessage, h * 10), 0);
    const std::string text = err.text();
    EXPECT_TRUE(hasLine(text, "TranscoderMng::updateCallback - 1")) << text;
    EXPECT_TRUE(hasLine(text, "TranscoderMng::updateCallback - 2")) << text;
    Transcoder_destroy(h);
}

// ---- Report sequences -----------------------------------------------------------------------

TEST_F(TranscoderApi, ACompletedJobReportsThroughWhicheverCallbacksAreSet) {
    struct Case {
        const char* name;
        Setter setter;
        std::vector<std::string> sequence;
    };
    const std::vector<Case> cases = {
        {"setCallback", setCallback, {"state 1", "progress 100", "finish 1", "state 0"}},
        {"setCommonCallback", setCommon, {"common 1 0", "progress 100", "finish 1", "common 0 100"}},
        {"setCommonMessageCallback",
         setMessage,
         {"message 0 1 0 0 ok", "message 2 0 0 100 ok", "message 0 0 100 0 ok"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int h = create();
        const int ud = h * 10;
        ASSERT_EQ(c.setter(h, ud), 0);
        Job job(fixture("av.mp4"), dir.path(std::string(c.name) + ".mp4"));
        ASSERT_EQ(job.start(h), 0);
        ASSERT_TRUE(Recorder::get().waitFor(ud, ended));
        Transcoder_destroy(h);
        const auto events = Recorder::get().events(ud);
        EXPECT_EQ(milestones(events), c.sequence);

        float previous = 0.0f;
        for (const auto& e : events) {
            EXPECT_NE(e.thread, std::this_thread::get_id()) << e.text;
            EXPECT_EQ(e.thread, events.front().thread) << e.text;
            if (e.percent < 0.0f) continue;
            EXPECT_GE(e.percent, previous) << e.text;
            EXPECT_LE(e.percent, 100.0f) << e.text;
            if (e.text.rfind("message", 0) == 0) {
                EXPECT_EQ(e.text, "message 2 0 0 " + number(e.percent) + " ok");
            }
            previous = e.percent;
        }
        EXPECT_TRUE(decodesCleanly(job.output));
    }
}

TEST_F(TranscoderApi, AMissingInputFailsWithErrorThenState) {
    const int h = create();
    const int ud = h * 10;
    ASSERT_EQ(setCommon(h, ud), 0);
    Job job(dir.path("missing.mp4"), dir.path("out.mp4"));
    ASSERT_EQ(job.start(h), 0);
    ASSERT_TRUE(Recorder::get().waitFor(ud, ended));
    EXPECT_EQ(milestones(Recorder::get().events(ud)),
              (std::vector<std::string>{"error 0 errFileOpen_", "common 0 102"}));
    EXPECT_FALSE(exists(job.output));

    // The transcoder stays usable for the next job.
    Job good(fixture("av.mp4"), dir.path("good.mp4"));
    ASSERT_EQ(good.start(h), 0);
    ASSERT_TRUE(Recorder::get().waitFor(ud, [](const std::vector<Event>& events) {
        return !events.empty() && events.back().text == "common 0 100";
    }));
    Transcoder_destroy(h);
    EXPECT_TRUE(decodesCleanly(good.output));
}

// ---- Destroy while a job is busy ------------------------------------------------------------

// Running, and far enough that packets have been written.
bool progressed(const std::vector<Event>& events) {
    for (const auto& e : events) {
        if (e.percent > 0.0f && e.percent < 100.0f) return true;
    }
    return false;
}

TEST_F(TranscoderApi, DestroyStopsTheJobAndReturnsAfterItsFinalReports) {
    for (const bool paused : {true, false}) {
        SCOPED_TRACE(paused ? "paused" : "running");
        const int h = create();
        const int ud = h * 10;
        ASSERT_EQ(setCommon(h, ud), 0);
        Job job(fixture("api_long.mp4"), dir.path(paused ? "paused.mp4" : "running.mp4"));
        ASSERT_EQ(job.start(h), 0);
        ASSERT_TRUE(Recorder::get().waitFor(ud, progressed));
        if (paused) {
            ASSERT_EQ(Transcoder_pause(h, 1), 0);
            ASSERT_TRUE(Recorder::get().waitFor(ud, [](const std::vector<Event>& events) {
                return !events.empty() && events.back().text == "common 2 0";
            }));
        }
        EXPECT_EQ(Transcoder_destroy(h), 0);
        const auto atReturn = Recorder::get().events(ud);
        const auto seen = milestones(atReturn);
        ASSERT_GE(seen.size(), 2u);
        if (paused) {
            EXPECT_EQ(seen[seen.size() - 2], "finish 0");
            EXPECT_EQ(seen.back(), "common 0 101");
        } else {
            // A fast machine may finish the job before the stop reaches it.
            EXPECT_TRUE(seen.back() == "common 0 101" || seen.back() == "common 0 100") << seen.back();
        }
        EXPECT_EQ(Transcoder_start(h, &job.config, &job.video, &job.audio), -1);
        settle();
        EXPECT_EQ(Recorder::get().events(ud).size(), atReturn.size());
        EXPECT_TRUE(decodesCleanly(job.output));
    }
}

// Callbacks that destroy their own transcoder (user data = handle * 10) at one report.
void destroyMarked(int ud) {
    Recorder::get().add(ud, "destroying");
    Transcoder_destroy(ud / 10);
    Recorder::get().add(ud, "destroyed");
}
void destroyWhenRunning(int state, int sub, int ud) {
    onCommon(state, sub, ud);
    if (state == 1) destroyMarked(ud);
}
// Destroys at the first progress report past a fifth of the input: by then the bounded queues
// between the stages have let packets reach the file, so the file that the release closes holds
// pictures. (At the very first report, under load, the job may not have written anything yet,
// and a job stopped before its first packet removes its output.)
void destroyPastAFifth(float percent, int ud) {
    static std::mutex mutex;
    static std::map<int, bool> done;
    onProgress(percent, ud);
    if (percent < 20.0f) return;
    {
        std::lock_guard lock(mutex);
        if (done[ud]) return;
        done[ud] = true;
    }
    destroyMarked(ud);
}
void destroyAtTheEnd(int state, int sub, int ud) {
    onCommon(state, sub, ud);
    if (state == 0) destroyMarked(ud);
}

TEST_F(TranscoderApi, DestroyFromInsideAJobsOwnCallbackNeitherHangsNorReportsAfterwards) {
    struct Case {
        const char* name;
        CommonStateCallback state;
        ProgressCallback progress;
        const char* input;
    };
    const std::vector<Case> cases = {
        {"state (1, 0)", destroyWhenRunning, onProgress, "api_long.mp4"},
        {"progress", onCommon, destroyPastAFifth, "api_long.mp4"},
        {"final state", destroyAtTheEnd, onProgress, "av.mp4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int h = create();
        const int ud = h * 10;
        ASSERT_EQ(Transcoder_setCommonCallback(h, c.state, onFinish, onError, c.progress, ud), 0);
        Job job(fixture(c.input), dir.path(std::string(c.name) + ".mp4"));
        ASSERT_EQ(job.start(h), 0);
        ASSERT_TRUE(Recorder::get().waitFor(ud, [](const std::vector<Event>& events) {
            return !events.empty() && events.back().text == "destroyed";
        }));
        EXPECT_EQ(Transcoder_start(h, &job.config, &job.video, &job.audio), -1);
        // The release stops the job elsewhere and closes the file; stopped before its first
        // packet, the job removes it.
        const bool mayBeEmpty = c.state == destroyWhenRunning;
        EXPECT_TRUE(eventually(
            [&] { return readable(job.output) || (mayBeEmpty && !exists(job.output)); }))
            << "files beside the output: " << filesBeside(job.output);
        if (c.state != destroyWhenRunning) {
            EXPECT_TRUE(decodesCleanly(job.output));
        }
        settle();
        const auto events = Recorder::get().events(ud);
        EXPECT_EQ(events.back().text, "destroyed");
    }
}

// ---- Version --------------------------------------------------------------------------------

TEST_F(TranscoderApi, VersionIsOneStaticText) {
    CaptureFd err;
    const char* first = Quenta_version();
    const char* second = Quenta_version();
    const std::string text = err.text();
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first, "v0.3");
    EXPECT_TRUE(hasLine(text, "Quenta Version : v0.3")) << text;
    EXPECT_NE(text.find("build time : "), std::string::npos) << text;
}

}  // namespace
