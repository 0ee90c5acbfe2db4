// Every kind of job against every way a job can end, through the C interface: the final
// reports, and the file or no file that the job leaves. The kinds write their outputs by one
// rule, so each row of the table must read the same for all of them.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <tessara2.h>

#include "support/job_host.h"
#include "support/test_support.h"

namespace {

using namespace tessara::test;
using namespace tessara::test::host;

constexpr std::chrono::seconds kBound{60};

enum class Kind { Transcode, FastCopy, CopyMerge, FlacMerge };
enum class End { Completed, StoppedAtOnce, StoppedMidway, WritesRefused, SourceUnreadable };

const char* kindName(Kind kind) {
    switch (kind) {
        case Kind::Transcode: return "Transcode";
        case Kind::FastCopy: return "FastCopy";
        case Kind::CopyMerge: return "CopyMerge";
        case Kind::FlacMerge: return "FlacMerge";
    }
    return "";
}

const char* endName(End end) {
    switch (end) {
        case End::Completed: return "Completed";
        case End::StoppedAtOnce: return "StoppedAtOnce";
        case End::StoppedMidway: return "StoppedMidway";
        case End::WritesRefused: return "WritesRefused";
        case End::SourceUnreadable: return "SourceUnreadable";
    }
    return "";
}

struct Expected {
    const char* outcome;  // as transcoderOutcome() and mergerOutcome() name it
    bool file;            // a file that decodes without errors is at the output path
};

Expected expected(Kind kind, End end) {
    switch (end) {
        case End::Completed: return {"completed", true};
        case End::StoppedAtOnce: return {"stopped", false};
        case End::StoppedMidway: return {"stopped", true};
        case End::WritesRefused: return {"failed", false};
        case End::SourceUnreadable:
            // The FLAC route reads the first source's audio format before it starts, so the
            // start itself fails and no report comes.
            return {kind == Kind::FlacMerge ? "not started" : "not opened", false};
    }
    return {"", false};
}

// Writes beyond a file-size limit fail, as on a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }

private:
    rlimit saved_{};
    void (*previous_)(int) = nullptr;
};

// A named pipe that a job reads a file from: the first half at once, the rest when asked, and
// the end only when the pipe is released. In between, the job is sure to be midway through.
class PipedSource {
public:
    PipedSource(std::string path, const std::string& file) : path_(std::move(path)) {
        std::ifstream in(file, std::ios::binary);
        data_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0);
        writer_ = std::thread([this] { feed(); });
    }
    ~PipedSource() {
        release();
        writer_.join();
    }
    const std::string& path() const { return path_; }

    bool waitForFirstHalf() {
        return firstHalf_.get_future().wait_for(kBound) == std::future_status::ready;
    }
    void writeRest() { rest_ = true; }
    void release() {
        rest_ = true;
        released_ = true;
    }

private:
    void feed() {
        // Opening for writing waits for a reader; a job that never opens the pipe must not
        // hold the test up.
        int fd = -1;
        while (fd < 0 && !released_) {
            fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (fd < 0) return;
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        const size_t half = data_.size() / 2;
        const bool open = writeAll(fd, 0, half);
        firstHalf_.set_value();
        while (!rest_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (open) writeAll(fd, half, data_.size());
        while (!released_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ::close(fd);
    }
    // False once the reader has gone.
    bool writeAll(int fd, size_t from, size_t to) {
        while (from < to) {
            const ssize_t n = ::write(fd, data_.data() + from, to - from);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            from += static_cast<size_t>(n);
        }
        return true;
    }

    std::string path_;
    std::vector<char> data_;
    std::promise<void> firstHalf_;
    std::atomic<bool> rest_{false};
    std::atomic<bool> released_{false};
    std::thread writer_;
};

// One job of a kind, driven as a host would.
class HostedJob {
public:
    explicit HostedJob(Kind kind) : kind_(kind) {
        handle_ = isMerge() ? createLoggedMerger(ud_) : createLoggedTranscoder(ud_);
    }

    bool isMerge() const { return kind_ == Kind::CopyMerge || kind_ == Kind::FlacMerge; }

    void start(const std::vector<std::string>& sources, const std::string& output) {
        if (isMerge()) {
            started_ = startMerge(handle_, sources, output) == 0;
            return;
        }
        TranscodeJob job(sources.front(), output,
                         kind_ == Kind::FastCopy ? TESSARA_MODE_FAST_COPY : TESSARA_MODE_TRANSCODE);
        started_ = job.start(handle_) == 0;
    }
    void stop() {
        if (isMerge()) {
            Merger_stop(handle_);
        } else {
            Transcoder_stop(handle_);
        }
    }
    // Waits for the job's end and destroys it; the outcome its reports name.
    std::string end() {
        std::string outcome;
        if (!started_) {
            (isMerge() ? Merger_destroy : Transcoder_destroy)(handle_);
            return log().empty() ? "not started" : "invalid";
        }
        if (isMerge()) {
            EXPECT_TRUE(JobReports::get().waitFor(ud_, "s0", kBound));
            Merger_destroy(handle_);  // returns once every report due has been delivered
            outcome = mergerOutcome(log(), kind_ == Kind::FlacMerge);
        } else {
            EXPECT_TRUE(JobReports::get().waitForTranscoderEnd(ud_, kBound));
            Transcoder_destroy(handle_);
            outcome = transcoderOutcome(log());
        }
        return outcome;
    }
    std::vector<std::string> log() const { return JobReports::get().events(ud_); }

private:
    Kind kind_;
    int handle_ = 0;
    int ud_ = 0;
    bool started_ = false;
};

// The sources of a job of the kind; `longer` ones run long enough to be stopped.
std::vector<std::string> sourcesFor(Kind kind, bool longer) {
    switch (kind) {
        case Kind::Transcode:
        case Kind::FastCopy: return {fixture(longer ? "api_long.mp4" : "av.mp4")};
        case Kind::CopyMerge:
            if (longer) return {fixture("api_long.mp4"), fixture("api_long.mp4")};
            return {fixture("merge_a.mp4"), fixture("merge_b.mp4")};
        case Kind::FlacMerge:
            if (longer) return {fixture("api_long.mp4"), fixture("api_long.mp4")};
            return {fixture("merge_tone.wav"), fixture("merge_tone.wav")};
    }
    return {};
}

// The file read through a pipe by a job stopped midway: for a merge, its second source. It
// must be longer than what opening it reads ahead.
std::string pipedFileFor(Kind kind) {
    switch (kind) {
        case Kind::Transcode:
        case Kind::FastCopy:
        case Kind::FlacMerge: return fixture("api_long.ts");
        case Kind::CopyMerge: return fixture("merge_b.ts");
    }
    return {};
}

std::vector<std::string> entriesOf(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

class JobEndings : public ::testing::TestWithParam<std::tuple<Kind, End>> {
protected:
    // Runs the job to the given end; the outcome its reports name.
    std::string run(Kind kind, End end, const std::string& output) {
        HostedJob job(kind);
        switch (end) {
            case End::Completed: job.start(sourcesFor(kind, false), output); break;
            case End::StoppedAtOnce:
                job.start(sourcesFor(kind, true), output);
                job.stop();
                break;
            case End::StoppedMidway: return runStoppedMidway(job, kind, output);
            case End::WritesRefused: {
                FileSizeLimit limit(16 * 1024);
                job.start(sourcesFor(kind, true), output);
                const std::string outcome = job.end();
                EXPECT_EQ(outcome, expected(kind, end).outcome) << ::testing::PrintToString(job.log());
                return outcome;
            }
            case End::SourceUnreadable: {
                std::vector<std::string> sources = sourcesFor(kind, false);
                sources.front() = fixture("not_media.bin");
                job.start(sources, output);
                break;
            }
        }
        const std::string outcome = job.end();
        EXPECT_EQ(outcome, expected(kind, end).outcome) << ::testing::PrintToString(job.log());
        return outcome;
    }

    std::string runStoppedMidway(HostedJob& job, Kind kind, const std::string& output) {
        PipedSource piped(dir.path("piped.ts"), pipedFileFor(kind));
        std::vector<std::string> sources = {piped.path()};
        if (kind == Kind::CopyMerge) sources.insert(sources.begin(), fixture("merge_a.ts"));
        if (kind == Kind::FlacMerge) sources.insert(sources.begin(), fixture("merge_tone.wav"));
        job.start(sources, output);
        EXPECT_TRUE(piped.waitForFirstHalf());
        job.stop();
        // The stop is in before the job's read, waiting on the pipe, returns.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        piped.writeRest();
        const std::string outcome = job.end();
        EXPECT_EQ(outcome, "stopped") << ::testing::PrintToString(job.log());
        piped.release();
        return outcome;
    }

    ScratchDir dir;
    CaptureFd quiet;
};

TEST_P(JobEndings, ReportsAndFileFollowTheEnd) {
    const auto [kind, end] = GetParam();
    ::signal(SIGPIPE, SIG_IGN);  // a stopped job closes the pipe it reads
    const std::string output = dir.path(kind == Kind::FlacMerge ? "out.flac" : "out.mp4");
    run(kind, end, output);
    std::vector<std::string> left = entriesOf(dir.dir());
    std::erase_if(left, [](const std::string& name) { return name.rfind("piped.", 0) == 0; });
    if (expected(kind, end).file) {
        // The output, and no temporary file beside it.
        EXPECT_EQ(left, std::vector<std::string>{"out" + output.substr(output.rfind('.'))});
        EXPECT_EQ(decodeErrors(output), "");
    } else {
        EXPECT_EQ(left, std::vector<std::string>{});
    }
}

INSTANTIATE_TEST_SUITE_P(
    KindsByEnds, JobEndings,
    ::testing::Combine(::testing::Values(Kind::Transcode, Kind::FastCopy, Kind::CopyMerge,
                                         Kind::FlacMerge),
                       ::testing::Values(End::Completed, End::StoppedAtOnce, End::StoppedMidway,
                                         End::WritesRefused, End::SourceUnreadable)),
    [](const ::testing::TestParamInfo<std::tuple<Kind, End>>& info) {
        return std::string(kindName(std::get<0>(info.param))) + "_" +
               endName(std::get<1>(info.param));
    });

}  // namespace
