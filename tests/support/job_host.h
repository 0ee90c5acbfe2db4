// A host of transcoding and merging jobs for tests that go through the C interface: the
// records of one job, callbacks that log every report per user data, the documented final
// report sequences a log must end with, and checks of the files a job leaves. Header-only, so
// that the end-to-end and the exec test programs can share it.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <tessara2.h>

namespace tessara::test::host {

// Every report of every job, keyed by the user data given to the callback setter. Progress
// below 100 is only counted, as its number depends on timing.
class JobReports {
public:
    static JobReports& get() {
        static JobReports* reports = new JobReports;  // never destroyed: late reports find it
        return *reports;
    }

    // A user data value no other job of this process uses.
    int newUserData() { return next_.fetch_add(1); }

    void add(int userData, std::string text) {
        {
            std::lock_guard lock(mutex_);
            logs_[userData].push_back(std::move(text));
        }
        changed_.notify_all();
    }

    std::vector<std::string> events(int userData) {
        std::lock_guard lock(mutex_);
        return logs_[userData];
    }

    // Waits until the log of `userData` holds `text`; false when the bound passed first.
    bool waitFor(int userData, const std::string& text, std::chrono::seconds bound) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [&] {
            const std::vector<std::string>& log = logs_[userData];
            return std::find(log.begin(), log.end(), text) != log.end();
        });
    }

    // Waits until a transcoder's log holds a final state (0, 100..102).
    bool waitForTranscoderEnd(int userData, std::chrono::seconds bound) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [&] {
            for (const std::string& e : logs_[userData]) {
                if (e.rfind("state 0 10", 0) == 0) return true;
            }
            return false;
        });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<int, std::vector<std::string>> logs_;
    std::atomic<int> next_{1000};
};

// ---- Transcoder -----------------------------------------------------------------------------

inline void transcoderState(int state, int sub, int ud) {
    JobReports::get().add(ud, "state " + std::to_string(state) + " " + std::to_string(sub));
}
inline void transcoderFinish(int completed, int ud) {
    JobReports::get().add(ud, "finish " + std::to_string(completed));
}
inline void transcoderError(int errorNo, const char* text, int ud) {
    JobReports::get().add(ud, "error " + std::to_string(errorNo) + " " + text);
}
inline void transcoderProgress(float percent, int ud) {
    if (percent >= 100.0f) JobReports::get().add(ud, "progress 100");
}

// One transcoding job's three records and the strings they point to. The defaults make a
// small H.264/AAC MP4.
struct TranscodeJob {
    std::string input;
    std::string output;
    TranscodeConfig config{};
    VideoConfig video{TESSARA_FORMAT_H264, 160, 120, 200000, 15.0f};
    AudioConfig audio{TESSARA_FORMAT_AAC, 1, 22050, 48000};

    TranscodeJob(std::string in, std::string out, int mode = TESSARA_MODE_TRANSCODE)
        : input(std::move(in)), output(std::move(out)) {
        config.video = 1;
        config.audio = 1;
        config.mode = mode;
    }
    int start(int handle) {
        config.inputPath = input.c_str();
        config.outputPath = output.c_str();
        return Transcoder_start(handle, &config, &video, &audio);
    }
};

// A transcoder whose callbacks log into JobReports under a user data of its own.
inline int createLoggedTranscoder(int& userData) {
    const int handle = Transcoder_create();
    userData = JobReports::get().newUserData();
    Transcoder_setCommonCallback(handle, transcoderState, transcoderFinish, transcoderError,
                                 transcoderProgress, userData);
    return handle;
}

// The reports from the first one of a final sequence on.
inline std::vector<std::string> transcoderEnding(const std::vector<std::string>& log) {
    const auto first = std::find_if(log.begin(), log.end(), [](const std::string& e) {
        return e != "state 1 0" && e != "state 2 0";
    });
    return {first, log.end()};
}

// The final report sequences a transcoding job may end with, named by their outcome.
inline std::string transcoderOutcome(const std::vector<std::string>& log) {
    const std::vector<std::string> ending = transcoderEnding(log);
    using Seq = std::vector<std::string>;
    if (ending == Seq{"progress 100", "finish 1", "state 0 100"}) return "completed";
    if (ending == Seq{"finish 0", "state 0 101"}) return "stopped";
    if (ending == Seq{"error 0 errFileOpen_", "finish 0", "state 0 102"}) return "failed";
    // Set-up failures come before any running report.
    if (log.size() == 2 && ending == Seq{"error 0 errFileOpen_", "state 0 102"}) {
        return "not opened";
    }
    if (log.size() == 2 && ending == Seq{"error 1 errStartTime_", "state 0 102"}) {
        return "not opened";
    }
    return "invalid";
}

// ---- Merger ---------------------------------------------------------------------------------

inline void mergerState(int state, int ud) { JobReports::get().add(ud, "s" + std::to_string(state)); }
inline void mergerFinish(int completed, int ud) {
    JobReports::get().add(ud, "f" + std::to_string(completed));
}
inline void mergerError(int errorNo, const char* text, int ud) {
    JobReports::get().add(ud, "e" + std::to_string(errorNo) + ":" + text);
}
inline void mergerProgress(int, float percent, int ud) {
    if (percent >= 100.0f) JobReports::get().add(ud, "p100");
}

inline int createLoggedMerger(int& userData) {
    const int handle = Merger_create();
    userData = JobReports::get().newUserData();
    Merger_setCallback(handle, mergerState, mergerFinish, mergerError, mergerProgress, userData);
    return handle;
}

// Starts a merge of `sources` into `output`: Merger_start's result.
inline int startMerge(int handle, const std::vector<std::string>& sources,
                      const std::string& output) {
    Merger_sourceReset(handle);
    for (const std::string& source : sources) Merger_sourceAdd(handle, source.c_str());
    const MergeRequest request{output.c_str()};
    return Merger_start(handle, &request);
}

// The final report sequences of a merge that Merger_destroy has returned from, named by their
// outcome: the reports after "s1" without the progress of finished sources.
inline std::string mergerOutcome(const std::vector<std::string>& log, bool flac) {
    std::vector<std::string> ending;
    bool running = false;
    for (const std::string& e : log) {
        if (e == "s1" && ending.empty() && !running) {
            running = true;
            continue;
        }
        if (e == "p100") continue;
        ending.push_back(e);
    }
    using Seq = std::vector<std::string>;
    const std::string error = "e0:errFileOpen_";
    const std::map<Seq, std::string> copy = {
        {{"s0", "f1"}, "completed"},
        {{"s0", "f0"}, "stopped"},
        {{error, "s0"}, running ? "invalid" : "not opened"},
        {{error, "s0", "f1"}, "source failed"},
        {{error, "s0", "f0"}, "failed"},
    };
    const std::map<Seq, std::string> decoded = {
        {{"f1", "s0"}, "completed"},
        {{"f0", "s0"}, "stopped"},
        {{error, "s0"}, running ? "invalid" : "not opened"},
        {{error, "s0", "f1", "s0"}, "source failed"},
        {{error, "f0", "s0"}, "failed"},
    };
    const auto& table = flac ? decoded : copy;
    const auto found = table.find(ending);
    return found != table.end() ? found->second : "invalid";
}

// ---- Files ----------------------------------------------------------------------------------

inline bool fileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

inline std::string shellOutput(const std::string& command) {
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    char buffer[512];
    while (pipe && fgets(buffer, sizeof(buffer), pipe.get())) out += buffer;
    return out;
}

inline std::string quoted(const std::string& path) {
    std::string out = "'";
    for (const char c : path) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// What ffmpeg says while decoding every stream of the file: empty for a clean file.
inline std::string decodeErrors(const std::string& path) {
    return shellOutput("ffmpeg -nostdin -v error -i " + quoted(path) + " -f null - 2>&1");
}

}  // namespace tessara::test::host
