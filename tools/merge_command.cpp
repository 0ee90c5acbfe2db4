// tessara merge OUT IN1 IN2 ...: joins the inputs, in order, into OUT through the merger
// exports. Shows the current source's and the overall progress; a stop signal stops the
// merge, which still ends with its final report. Exit status 0 only when the merge completed.
#include <tessara2.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "cli.h"
#include "outputs.h"
#include "progress.h"

namespace {

// What the callbacks have seen. They run on library threads; the main thread waits here.
struct MergeWatch {
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;  // state 0 arrived
    int finish = -1;     // -1 none, else the completed flag
    bool failed = false;
    bool running = false;
    int source = 0;      // from 1
    float percent = 0.0f;
};

MergeWatch watch;

void onProgress(int source, float percent, int) {
    std::lock_guard lock(watch.mutex);
    watch.source = source;
    watch.percent = std::clamp(percent, 0.0f, 100.0f);
}

void onState(int state, int) {
    std::lock_guard lock(watch.mutex);
    if (state == TESSARA_STATE_RUNNING) watch.running = true;
    if (state != TESSARA_STATE_IDLE) return;
    watch.ended = true;
    watch.changed.notify_all();
}

void onFinish(int completed, int) {
    std::lock_guard lock(watch.mutex);
    watch.finish = completed;
    watch.changed.notify_all();
}

void onError(int, const char*, int) {
    std::lock_guard lock(watch.mutex);
    watch.failed = true;
}

const char* const kHelp =
    "usage: tessara merge OUT IN1 [IN2...] [options]\n"
    "Joins the inputs, in order, into OUT. The compressed streams are copied (the first inputs\n"
    "that have video and audio set the output's streams); an OUT named *.flac decodes every\n"
    "input and encodes FLAC at the first input's channel count and sample rate.\n"
    "\n"
    "  --progress json      one JSON object per line on standard output instead of the line\n"
    "  -y, -n               overwrite an existing OUT / never overwrite it\n"
    "  -v, --verbose        show the library's diagnostics    -q, --quiet  only errors\n"
    "  -h, --help           this text\n"
    "Exit status: 0 completed, 1 failed, 2 usage error, 130/143/129 stopped by SIGINT/SIGTERM/\n"
    "SIGHUP (what was joined so far is kept as OUT's NAME.partial.EXT).\n";

struct Merge {
    std::string output;
    std::vector<std::string> inputs;
    std::vector<double> seconds;  // each input's length, 0 when unknown
    cli::ProgressStyle style = cli::ProgressStyle::Lines;
    cli::Clock::time_point startedAt{};
    double startedWall = 0.0;  // the same moment on the real-time clock, for file times
    std::string written;       // the file the output is being written into
    int shownStep = -1;
    int shownSource = 0;
};

// The share of the whole merge done when `source` (from 1) is at `percent`.
double overallPercent(const Merge& m, int source, double percent) {
    const size_t count = m.inputs.size();
    double total = 0.0, done = 0.0;
    const bool timed = std::all_of(m.seconds.begin(), m.seconds.end(), [](double s) { return s > 0; });
    for (size_t i = 0; i < count; ++i) {
        const double weight = timed ? m.seconds[i] : 1.0;
        total += weight;
        if (static_cast<int>(i) + 1 < source) done += weight;
        if (static_cast<int>(i) + 1 == source) done += weight * percent / 100.0;
    }
    return total > 0 ? std::clamp(done * 100.0 / total, 0.0, 100.0) : 0.0;
}

void draw(Merge& m, int source, float percent) {
    if (source < 1) return;
    cli::ProgressSample s;
    s.source = source;
    s.sources = static_cast<int>(m.inputs.size());
    s.sourcePercent = percent;
    s.percent = overallPercent(m, source, percent);
    s.elapsed = cli::secondsSince(m.startedAt);
    double media = 0.0;
    for (const double t : m.seconds) media += t;
    s.mediaSeconds = media > 0 ? media : -1;
    s.size = cli::writtenSize(m.output, m.startedWall, m.written);
    switch (m.style) {
        case cli::ProgressStyle::Json:
            std::fprintf(cli::out(), "%s\n",
                         cli::progressJson(s, "\"output\": " + cli::jsonString(m.output) + ", ").c_str());
            std::fflush(cli::out());
            break;
        case cli::ProgressStyle::Terminal:
            cli::writeProgress("\r" + cli::progressText(s) + "\033[K", true);
            break;
        case cli::ProgressStyle::Lines: {
            // Plain lines at every tenth, so that a log file stays short.
            const int step = static_cast<int>(percent / 10.0f);
            if (source == m.shownSource && step == m.shownStep) return;
            m.shownSource = source;
            m.shownStep = step;
            char line[96];
            std::snprintf(line, sizeof(line), "source %d/%zu: %.1f%%, overall %.1f%%\n", source,
                          m.inputs.size(), static_cast<double>(percent), s.percent);
            cli::writeProgress(line, false);
            break;
        }
    }
}

// Waits for the merge's state 0, asking it to stop after a stop signal. A stop made before
// the merge runs is repeated once it does.
void waitForEnd(int handle, Merge& m) {
    bool stopAsked = false, stopAskedRunning = false;
    auto lastDraw = cli::Clock::time_point{};
    std::unique_lock lock(watch.mutex);
    while (!watch.ended) {
        if (cli::stopSignal() != 0) {
            if (!stopAsked || (watch.running && !stopAskedRunning)) {
                if (!stopAsked) cli::printNote("tessara: stopping...");
                stopAsked = true;
                stopAskedRunning = watch.running;
                lock.unlock();
                Merger_stop(handle);
                lock.lock();
                continue;
            }
            lock.unlock();
            cli::checkForcedEnd(m.output);
            lock.lock();
        }
        // The signal handler cannot notify: look at the flag now and then.
        watch.changed.wait_for(lock, std::chrono::milliseconds(50));
        const auto now = cli::Clock::now();
        const auto every = std::chrono::milliseconds(m.style == cli::ProgressStyle::Json ? 500 : 100);
        if (cli::stopSignal() == 0 && !watch.ended && now - lastDraw >= every) {
            lastDraw = now;
            const int source = watch.source;
            const float percent = watch.percent;
            lock.unlock();
            draw(m, source, percent);
            lock.lock();
        }
    }
}

std::string failureCause(const Merge& m, bool ran) {
    // A source that cannot be read ends the merge at any point; the output only before it ran.
    for (const auto& input : m.inputs) {
        if (auto problem = cli::readProblem(input); !problem.empty()) return input + ": " + problem;
    }
    if (!ran) {
        if (auto problem = cli::writeProblem(m.output); !problem.empty()) {
            return m.output + ": " + problem;
        }
    }
    std::string tag;
    const std::string cause = cli::libraryCause(&tag);
    if (!cause.empty()) {
        const bool inputSide = tag == "[file_input]" || tag == "[decoder]";
        return (inputSide && m.inputs.size() == 1 ? m.inputs[0] : m.output) + ": " + cause;
    }
    if (const auto full = cli::spaceProblem(m.output); !full.empty()) return m.output + ": " + full;
    return m.output + ": the merge did not complete";
}

void printFinal(const Merge& m, const char* outcome, int status, const std::string& error) {
    if (m.style != cli::ProgressStyle::Json) return;
    const long long size = cli::fileSize(m.output);
    std::string json = "{\"state\": \"ended\", \"output\": " + cli::jsonString(m.output) +
                       ", \"outcome\": \"" + outcome + "\", \"exitStatus\": " + std::to_string(status);
    json += ", \"elapsed\": " + std::to_string(cli::secondsSince(m.startedAt));
    json += ", \"size\": " + (size >= 0 ? std::to_string(size) : std::string("null"));
    json += ", \"error\": " + (error.empty() ? std::string("null") : cli::jsonString(error)) + "}";
    std::fprintf(cli::out(), "%s\n", json.c_str());
    std::fflush(cli::out());
}

int usageError(const std::string& message) {
    cli::printError("tessara: %s", message.c_str());
    cli::printError("run 'tessara merge --help' for the options");
    return cli::kExitUsage;
}

int commandMerge(const cli::Args& args) {
    Merge m;
    std::vector<std::string> paths;
    bool json = false;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--progress") {
            if (i + 1 >= args.size()) return usageError("missing value for --progress");
            const std::string style = cli::lower(args[++i]);
            if (style != "json" && style != "line") {
                return usageError("bad value for --progress '" + args[i] + "': json or line");
            }
            json = style == "json";
        } else if (args[i].size() > 1 && args[i][0] == '-') {
            return usageError("unknown option " + args[i]);
        } else {
            paths.push_back(args[i]);
        }
    }
    if (paths.size() < 2) return usageError("merge takes an output and one or more inputs");
    m.output = paths[0];
    m.inputs.assign(paths.begin() + 1, paths.end());
    m.style = json ? cli::ProgressStyle::Json
                   : (cli::errIsTerminal() ? cli::ProgressStyle::Terminal : cli::ProgressStyle::Lines);
    if (!cli::mayWrite(m.output)) return cli::kExitFailed;
    // Lengths weigh the sources in the overall percent; a plain log does without them.
    m.seconds.assign(m.inputs.size(), 0.0);
    if (m.style != cli::ProgressStyle::Lines) {
        for (size_t i = 0; i < m.inputs.size(); ++i) {
            MediaInfoRecord info{};
            if (!cli::isOneShot(m.inputs[i]) && MediaInfo_getInfo(m.inputs[i].c_str(), &info) == 0) {
                m.seconds[i] = info.duration / 1000.0;
            }
        }
    }
    for (const auto& input : m.inputs) {
        if (auto problem = cli::readProblem(input); !problem.empty()) {
            const std::string cause = input + ": " + problem;
            printFinal(m, "failed", cli::kExitFailed, cause);
            cli::printError("tessara: merge failed: %s", cause.c_str());
            return cli::kExitFailed;
        }
    }
    cli::installStopSignals();
    cli::clearLibraryLines();

    m.startedAt = cli::Clock::now();
    m.startedWall = cli::wallClock();
    const int handle = Merger_create();
    Merger_setCallback(handle, onState, onFinish, onError, onProgress, 0);
    for (const auto& input : m.inputs) Merger_sourceAdd(handle, input.c_str());
    const MergeRequest request{m.output.c_str()};
    const int started = Merger_start(handle, &request);
    if (started != 0) {
        Merger_destroy(handle);
        const char* why = "no input, the output is one of the inputs, or a FLAC output whose "
                          "first input has no audio";
        cli::printError("tessara: merge refused (%d): %s", started, why);
        printFinal(m, "refused", cli::kExitFailed, why);
        return cli::kExitFailed;
    }
    waitForEnd(handle, m);
    // Reports that follow state 0 (the finish of a copy) arrive before destroy returns.
    Merger_destroy(handle);
    cli::writeProgress(m.style == cli::ProgressStyle::Terminal ? "\r\033[K" : "", false);

    std::lock_guard lock(watch.mutex);
    if (cli::stopSignal() != 0) {
        const int status = cli::interruptedStatus();
        const std::string kept = cli::setAsideStopped(m.output);
        printFinal(m, "stopped", status, "");
        if (!kept.empty()) {
            cli::printError("tessara: interrupted; %s holds what was joined so far", kept.c_str());
        } else {
            cli::printError("tessara: interrupted; nothing was written to %s", m.output.c_str());
        }
        return status;
    }
    if (watch.finish == 1 && !watch.failed) {
        cli::markCompleted(m.output);
        if (m.style == cli::ProgressStyle::Lines) draw(m, static_cast<int>(m.inputs.size()), 100.0f);
        printFinal(m, "completed", 0, "");
        if (m.style != cli::ProgressStyle::Json) {
            cli::printNote("tessara: %s written: %s in %s", m.output.c_str(),
                           cli::formatBytes(cli::fileSize(m.output)).c_str(),
                           cli::formatElapsed(cli::secondsSince(m.startedAt)).c_str());
        }
        return 0;
    }
    const std::string cause = failureCause(m, watch.running);
    printFinal(m, "failed", cli::kExitFailed, cause);
    // A later source that cannot be read leaves what was joined before it.
    const bool kept = cli::writtenByThisRun(m.output);
    // A file that stood at the output path stays as it was.
    const std::string left = kept ? "; " + m.output + " holds the sources joined before"
                             : cli::fileSize(m.output) >= 0 ? "; " + m.output + " stays as it was"
                                                            : std::string();
    cli::printError("tessara: merge failed: %s%s", cause.c_str(), left.c_str());
    return cli::kExitFailed;
}

const bool registered = cli::registerCommand(
    {"merge", commandMerge,
     "merge OUT IN1 [IN2...]   join files in order (FLAC output: decode and re-encode)", kHelp});

}  // namespace
