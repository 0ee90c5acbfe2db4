// The batch runner of transcode and merge (see runner.h).
#include "runner.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "cli.h"
#include "outputs.h"

namespace {

using cli::Job;
using cli::ProgressStyle;

enum class Phase { Waiting, Running, Ended };

struct Entry {
    Job* job = nullptr;
    Phase phase = Phase::Waiting;
    int status = 0;
    cli::Clock::time_point startedAt{};
    int stoppedAt = -1;  // the run count at the last stop asked
    int shownStep = -1;  // the last tenth printed as a plain line
    int shownSource = 0;
};

bool isRegularFile(const std::string& path) {
    struct stat st {};
    return !cli::isUrl(path) && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

class Runner {
public:
    Runner(std::vector<std::unique_ptr<Job>>& jobs, const cli::RunSettings& settings)
        : settings_(settings) {
        for (auto& job : jobs) {
            job->inBatch = jobs.size() > 1;
            entries_.push_back(Entry{job.get()});
        }
    }

    int run() {
        cli::installStopSignals();
        // Existing outputs first, so that every question comes before the work.
        for (Entry& e : entries_) admit(e);
        size_t next = 0;
        for (;;) {
            // One job is set up at a time, so that the library's lines of a failed set-up
            // are that job's.
            while (next < entries_.size() && active_ < settings_.parallel && cli::stopSignal() == 0 &&
                   !settingUp()) {
                Entry& e = entries_[next++];
                if (e.phase != Phase::Waiting) continue;
                if (e.job->inBatch) {
                    cli::setLineOwner(e.job->index);
                    owned_ = true;
                }
                start(e);
            }
            if (active_ == 0 && (next >= entries_.size() || cli::stopSignal() != 0)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (cli::stopSignal() != 0) stopAll();
            collectEnded();
            draw();
            if (owned_ && !settingUp()) {
                cli::setLineOwner(-1);
                owned_ = false;
            }
        }
        clearBlock();
        // A stopped batch still accounts for the outputs it never began.
        for (Entry& e : entries_) {
            if (e.phase != Phase::Waiting) continue;
            e.phase = Phase::Ended;
            e.status = cli::interruptedStatus();
            record(e, "cancelled", "");
        }
        return exitStatus();
    }

private:
    bool json() const { return settings_.style == ProgressStyle::Json; }

    // A job started in the last two seconds that has not yet reported that it runs. One that
    // takes longer (an input that waits for its writer) lets the next start all the same.
    bool settingUp() {
        for (Entry& e : entries_) {
            if (e.phase != Phase::Running) continue;
            const cli::JobState state = e.job->state();
            if (state.runs == 0 && !state.ended && cli::secondsSince(e.startedAt) < 2.0) return true;
        }
        return false;
    }

    // Whether the job may write its output: an existing one is skipped with -n (the output
    // is done, so that is success) and otherwise kept unless -y or a yes on the terminal.
    void admit(Entry& e) {
        const std::string& output = e.job->output;
        if (cli::settings().overwrite == cli::Settings::Overwrite::Never && isRegularFile(output)) {
            e.phase = Phase::Ended;
            e.status = 0;
            if (!json()) cli::printNote("tessara: %s already exists; skipped (-n)", output.c_str());
            record(e, "skipped", "");
            return;
        }
        if (!cli::mayWrite(output)) {
            e.phase = Phase::Ended;
            e.status = cli::kExitFailed;
            record(e, "failed", output + ": already exists; not overwritten");
        }
    }

    void start(Entry& e) {
        e.startedAt = cli::Clock::now();
        e.job->startedWall = cli::wallClock();
        if (active_ == 0) cli::clearLibraryLines();
        std::string why;
        if (!e.job->start(why)) {
            e.phase = Phase::Ended;
            e.status = cli::kExitFailed;
            cli::printError("tessara: %s failed: %s", settings_.verb, why.c_str());
            record(e, "failed", why);
            return;
        }
        e.phase = Phase::Running;
        ++active_;
    }

    // A stop asked before a job runs does nothing, so it is asked again once the job
    // reports that it runs.
    void stopAll() {
        std::string outputs;
        for (Entry& e : entries_) {
            if (e.phase != Phase::Running) continue;
            const cli::JobState state = e.job->state();
            if (state.ended) continue;
            outputs += (outputs.empty() ? "" : ", ") + e.job->output;
            if (e.stoppedAt == state.runs) continue;
            if (e.stoppedAt < 0 && !stopNoted_) {
                stopNoted_ = true;
                cli::printNote("tessara: stopping...");
            }
            e.stoppedAt = state.runs;
            e.job->stop();
        }
        if (!outputs.empty()) cli::checkForcedEnd(outputs);
        if (!outputs.empty()) checkAnswered();
    }

    // A stop that nothing answers (no job ends, none reports) ends the process: a job blocked
    // in a read that cannot be interrupted would otherwise hold it for ever.
    void checkAnswered() {
        std::string seen;
        for (Entry& e : entries_) {
            const cli::JobState state = e.job->state();
            seen += std::to_string(static_cast<int>(e.phase)) + ":" + std::to_string(state.runs) +
                    ":" + std::to_string(state.source) + ":" + std::to_string(state.percent) +
                    ":" + (state.ended ? "1" : "0") + ";";
        }
        const auto now = cli::Clock::now();
        if (seen != answered_) {
            answered_ = seen;
            answeredAt_ = now;
            return;
        }
        if (now - answeredAt_ >= std::chrono::seconds(cli::kUnansweredStopSeconds)) {
            cli::endUnansweredStop();
        }
    }

    void collectEnded() {
        for (Entry& e : entries_) {
            if (e.phase != Phase::Running || !e.job->state().ended) continue;
            std::string why;
            const cli::Outcome outcome = e.job->finish(why);
            e.phase = Phase::Ended;
            --active_;
            report(e, outcome, why);
        }
    }

    void report(Entry& e, cli::Outcome outcome, const std::string& why) {
        clearBlock();
        const std::string& output = e.job->output;
        if (outcome == cli::Outcome::Completed) {
            e.status = 0;
            cli::markCompleted(output);
            if (settings_.style == ProgressStyle::Lines) {
                cli::JobState last;
                last.source = e.job->sources();
                last.percent = 100.0f;
                showLine(e, sampleOf(e, last));
            }
            if (!json()) {
                cli::printNote("tessara: %s written: %s in %s", output.c_str(),
                               cli::formatBytes(cli::fileSize(output)).c_str(),
                               cli::formatElapsed(cli::secondsSince(e.startedAt)).c_str());
            }
            record(e, "completed", "");
            return;
        }
        if (outcome == cli::Outcome::Stopped && cli::stopSignal() != 0) {
            e.status = cli::interruptedStatus();
            // The shorter file never stands under the final name, so that a rerun with -n
            // does the input again.
            const std::string kept = cli::setAsideStopped(output);
            record(e, "stopped", "");
            if (!kept.empty()) {
                cli::printError("tessara: interrupted; %s holds what was %s so far", kept.c_str(),
                                settings_.done);
            } else {
                cli::printError("tessara: interrupted; nothing was written to %s", output.c_str());
            }
            return;
        }
        e.status = cli::kExitFailed;
        const std::string cause = why.empty() ? output + ": the job was stopped" : why;
        record(e, "failed", cause);
        cli::printError("tessara: %s failed: %s", settings_.verb, cause.c_str());
    }

    // The final record of an output (with --progress json).
    void record(const Entry& e, const char* outcome, const std::string& error) {
        if (!json()) return;
        const long long size = cli::fileSize(e.job->output);
        const bool ran = e.startedAt != cli::Clock::time_point{};
        std::string text = "{\"state\": \"ended\", " + cli::recordFields(*e.job) + "\"outcome\": \"" +
                           outcome + "\", \"exitStatus\": " + std::to_string(e.status);
        text += ", \"elapsed\": " + std::to_string(ran ? cli::secondsSince(e.startedAt) : 0.0);
        text += ", \"size\": " + (size >= 0 ? std::to_string(size) : std::string("null"));
        text += ", \"error\": " + (error.empty() ? std::string("null") : cli::jsonString(error)) + "}";
        std::fprintf(cli::out(), "%s\n", text.c_str());
        std::fflush(cli::out());
    }

    // A sample of the moment, with the time and size that the runner measures.
    cli::ProgressSample sampleOf(Entry& e, const cli::JobState& state) {
        cli::ProgressSample s = e.job->sample(state);
        s.elapsed = cli::secondsSince(e.startedAt);
        s.size = cli::writtenSize(e.job->output, e.job->startedWall, e.job->written);
        return s;
    }

    // A plain line at every tenth (and at each new source of a merge), for logs.
    void showLine(Entry& e, const cli::ProgressSample& s) {
        const bool merge = s.sources > 0;
        const int step = static_cast<int>((merge ? s.sourcePercent : s.percent) / 10.0);
        if (merge ? (step == e.shownStep && s.source == e.shownSource) : step <= e.shownStep) return;
        e.shownStep = step;
        e.shownSource = s.source;
        char head[96];
        if (merge) {
            std::snprintf(head, sizeof(head), "source %d/%d: %.1f%%, overall %.1f%%", s.source,
                          s.sources, s.sourcePercent, s.percent);
        } else {
            std::snprintf(head, sizeof(head), "progress %d%%", step * 10);
        }
        cli::writeProgress(e.job->label + head + "  elapsed " + cli::formatClock(s.elapsed) +
                               "  eta " + cli::formatClock(cli::etaOf(s)) + "\n",
                           false);
    }

    // Every running job's state, on one line each.
    void draw() {
        if (cli::stopSignal() != 0) return;
        const auto now = cli::Clock::now();
        const auto every = std::chrono::milliseconds(json() ? 500 : 100);
        if (now - lastDraw_ < every) return;
        lastDraw_ = now;
        std::string block;
        int lines = 0;
        for (Entry& e : entries_) {
            if (e.phase != Phase::Running) continue;
            const cli::JobState state = e.job->state();
            if (state.runs == 0 || state.ended) continue;
            const cli::ProgressSample s = sampleOf(e, state);
            switch (settings_.style) {
                case ProgressStyle::Json:
                    std::fprintf(cli::out(), "%s\n",
                                 cli::progressJson(s, cli::recordFields(*e.job)).c_str());
                    std::fflush(cli::out());
                    break;
                case ProgressStyle::Lines:
                    showLine(e, s);
                    break;
                case ProgressStyle::Terminal:
                    block += (lines++ ? "\n" : "") + e.job->label + cli::progressText(s) + "\033[K";
                    break;
            }
        }
        if (settings_.style != ProgressStyle::Terminal) return;
        std::string text = "\r" + up(drawnLines_) + block;
        if (lines < drawnLines_) text += "\n\033[J\033[1A";  // fewer jobs: clear the rest
        drawnLines_ = std::max(lines, 1);
        if (lines > 0) cli::writeProgress(text, true);
    }

    static std::string up(int lines) {
        return lines > 1 ? "\033[" + std::to_string(lines - 1) + "A" : "";
    }

    // Leaves the terminal's progress block empty, the cursor at its first line.
    void clearBlock() {
        if (settings_.style != ProgressStyle::Terminal || drawnLines_ == 0) return;
        cli::writeProgress("\r" + up(drawnLines_) + "\033[J", false);
        drawnLines_ = 0;
    }

    int exitStatus() const {
        if (cli::stopSignal() != 0) return cli::interruptedStatus();
        int status = 0;
        for (const Entry& e : entries_) status = std::max(status, e.status);
        return status;
    }

    const cli::RunSettings& settings_;
    std::vector<Entry> entries_;
    int active_ = 0;
    int drawnLines_ = 0;
    bool stopNoted_ = false;
    bool owned_ = false;
    std::string answered_;  // the jobs' states when the stop last saw them change
    cli::Clock::time_point answeredAt_{};  // library lines are marked as those of a job being set up
    cli::Clock::time_point lastDraw_{};
};

}  // namespace

int cli::runJobs(std::vector<std::unique_ptr<Job>>& jobs, const RunSettings& settings) {
    return Runner(jobs, settings).run();
}

std::string cli::recordFields(const Job& job) {
    if (job.input.empty()) return "\"output\": " + jsonString(job.output) + ", ";
    return "\"job\": " + std::to_string(job.index + 1) + ", \"input\": " + jsonString(job.input) +
           ", \"output\": " + jsonString(job.output) + ", ";
}
