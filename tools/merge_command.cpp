// tessara merge OUT IN1 IN2 ...: joins the inputs, in order, into OUT through the merger
// exports. The shared runner shows the current source's and the overall progress, stops the
// merge on a stop signal (it still ends with its final report) and writes the final report.
// Exit status 0 only when the merge completed (or was skipped with -n).
#include <tessara2.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli.h"
#include "options.h"
#include "outputs.h"
#include "progress.h"
#include "runner.h"

namespace {

int usageError(const std::string& message) { return cli::usageError("merge", message); }

class MergeJob;
MergeJob* running = nullptr;

class MergeJob : public cli::Job {
public:
    std::vector<std::string> inputs;
    std::vector<double> seconds;  // each input's length, 0 when unknown

    int sources() const override { return static_cast<int>(inputs.size()); }

    bool start(std::string& why) override {
        // Lengths weigh the sources in the overall percent and give the time left; an input
        // that cannot be read is named before anything is written.
        seconds.assign(inputs.size(), 0.0);
        for (size_t i = 0; i < inputs.size(); ++i) {
            MediaInfoRecord info{};
            if (cli::isOneShot(inputs[i])) continue;
            cli::clearLibraryLines();
            if (MediaInfo_getInfo(inputs[i].c_str(), &info) != 0) {
                const std::string problem = cli::readProblem(inputs[i]);
                const std::string cause = problem.empty() ? cli::libraryCause() : problem;
                why = inputs[i] + ": " + (cause.empty() ? "cannot be read as media" : cause);
                return false;
            }
            seconds[i] = info.duration / 1000.0;
        }
        cli::clearLibraryLines();
        handle_ = Merger_create();
        Merger_setCallback(handle_, onState, onFinish, onError, onProgress, 0);
        for (const auto& input : inputs) Merger_sourceAdd(handle_, input.c_str());
        const MergeRequest request{output.c_str()};
        if (Merger_start(handle_, &request) != 0) {
            Merger_destroy(handle_);
            handle_ = -1;
            why = output + ": the merge cannot start: no input, the output is one of the " +
                  "inputs, or a FLAC output whose first input has no audio";
            return false;
        }
        return true;
    }

    void stop() override { Merger_stop(handle_); }

    cli::ProgressSample sample(const cli::JobState& state) override {
        cli::ProgressSample s;
        s.source = std::max(state.source, 1);
        s.sources = sources();
        s.sourcePercent = state.percent;
        s.percent = overallPercent(s.source, state.percent);
        double media = 0.0;
        for (const double t : seconds) media += t;
        s.mediaSeconds = media > 0 ? media : -1;
        return s;
    }

    cli::Outcome finish(std::string& why) override {
        // Reports that follow state 0 (the finish of a copy) arrive before destroy returns.
        Merger_destroy(handle_);
        handle_ = -1;
        std::lock_guard lock(mutex);
        if (finish_ == 1 && !failed_) return cli::Outcome::Completed;
        if (cli::stopSignal() != 0) return cli::Outcome::Stopped;
        why = failureCause(seen.runs > 0);
        // A later source that cannot be read leaves what was joined before it where the
        // path was free; a file that stood at the output path stays as it was.
        if (cli::writtenByThisRun(output)) {
            why += "; " + output + " holds the sources joined before";
        } else if (cli::fileSize(output) >= 0) {
            why += "; " + output + " stays as it was";
        }
        return cli::Outcome::Failed;
    }

private:
    // The share of the whole merge done when `source` (from 1) is at `percent`.
    double overallPercent(int source, double percent) const {
        double total = 0.0, done = 0.0;
        const bool timed = std::all_of(seconds.begin(), seconds.end(), [](double s) { return s > 0; });
        for (size_t i = 0; i < inputs.size(); ++i) {
            const double weight = timed ? seconds[i] : 1.0;
            total += weight;
            if (static_cast<int>(i) + 1 < source) done += weight;
            if (static_cast<int>(i) + 1 == source) done += weight * percent / 100.0;
        }
        return total > 0 ? std::clamp(done * 100.0 / total, 0.0, 100.0) : 0.0;
    }

    std::string failureCause(bool ran) const {
        // A source that cannot be read ends the merge at any point; the output only before it ran.
        for (const auto& input : inputs) {
            if (auto problem = cli::readProblem(input); !problem.empty()) return input + ": " + problem;
        }
        if (!ran) {
            if (auto problem = cli::writeProblem(output); !problem.empty()) {
                return output + ": " + problem;
            }
        }
        std::string tag;
        const std::string cause = cli::libraryCause(&tag);
        if (!cause.empty()) {
            const bool inputSide = tag == "[file_input]" || tag == "[decoder]";
            return (inputSide && inputs.size() == 1 ? inputs[0] : output) + ": " + cause;
        }
        if (const auto full = cli::spaceProblem(output); !full.empty()) return output + ": " + full;
        return output + ": the merge did not complete";
    }

    // The callbacks run on library threads.
    static void onProgress(int source, float percent, int) {
        std::lock_guard lock(running->mutex);
        running->seen.source = source;
        running->seen.percent = std::clamp(percent, 0.0f, 100.0f);
    }
    static void onState(int state, int) {
        std::lock_guard lock(running->mutex);
        if (state == TESSARA_STATE_RUNNING) ++running->seen.runs;
        if (state == TESSARA_STATE_IDLE) running->seen.ended = true;
    }
    static void onFinish(int completed, int) {
        std::lock_guard lock(running->mutex);
        running->finish_ = completed;
    }
    static void onError(int, const char*, int) {
        std::lock_guard lock(running->mutex);
        running->failed_ = true;
    }

    int handle_ = -1;
    int finish_ = -1;  // -1 none, else the completed flag
    bool failed_ = false;
};

struct MergeOptions {
    bool json = false;
};

cli::OptionTable optionTable(MergeOptions& o) {
    cli::OptionTable table = {
        {"--progress", "json|line",
         "json: one JSON object per line on standard output instead of\n"
         "the line, and a final record",
         [&o](const cli::Args& v) -> std::string {
             const std::string style = cli::lower(v[0]);
             if (style != "json" && style != "line") return "json or line";
             o.json = style == "json";
             return "";
         }},
    };
    const auto& common = cli::commonOptions();
    table.insert(table.end(), common.begin(), common.end());
    return table;
}

const std::string& helpText() {
    static const std::string text = [] {
        MergeOptions o;
        return std::string(
                   "usage: tessara merge OUT IN1 [IN2...] [options]\n"
                   "Joins the inputs, in order, into OUT. The compressed streams are copied (the first\n"
                   "inputs that have video and audio set the output's streams); an OUT named *.flac\n"
                   "decodes every input and encodes FLAC at the first input's channel count and\n"
                   "sample rate. --name=VALUE is taken too, and every argument after -- is a file.\n\n") +
               cli::helpOf(optionTable(o)) +
               "Exit status: 0 completed (or skipped with -n), 1 failed, 2 usage error,\n"
               "130/143/129 stopped by SIGINT/SIGTERM/SIGHUP (what was joined so far is kept as\n"
               "OUT's NAME.partial.EXT).\n";
    }();
    return text;
}

int commandMerge(const cli::Args& args) {
    MergeOptions options;
    if (cli::printManEntries(optionTable(options), args)) return 0;
    cli::Parsed parsed;
    if (const auto problem = cli::parseArguments(optionTable(options), args, parsed)) {
        return usageError(*problem);
    }
    const cli::Args& paths = parsed.operands;
    if (paths.size() < 2) return usageError("merge takes an output and one or more inputs");
    auto job = std::make_unique<MergeJob>();
    job->output = paths[0];
    job->inputs.assign(paths.begin() + 1, paths.end());
    const cli::ProgressStyle style =
        options.json ? cli::ProgressStyle::Json
                     : (cli::errIsTerminal() ? cli::ProgressStyle::Terminal : cli::ProgressStyle::Lines);
    running = job.get();
    std::vector<std::unique_ptr<cli::Job>> jobs;
    jobs.push_back(std::move(job));
    cli::RunSettings settings;
    settings.verb = "merge";
    settings.done = "joined";
    settings.style = style;
    const int status = cli::runJobs(jobs, settings);
    running = nullptr;
    return status;
}

const bool registered = cli::registerCommand(
    {"merge", commandMerge,
     "merge OUT IN1 [IN2...]   join files in order (FLAC output: decode and re-encode)",
     helpText().c_str()});

}  // namespace
