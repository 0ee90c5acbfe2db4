// tessara merge OUT IN1 IN2 ...: joins the inputs, in order, into OUT through the merger
// exports. Shows each source's progress (a bar on a terminal, plain lines otherwise); Ctrl-C
// stops the merge, which still ends with its final report. Exit status 0 only when the merge
// completed.
#include <tessara2.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>

#include "cli.h"

namespace {

volatile std::sig_atomic_t interrupted = 0;

void onInterrupt(int) { interrupted = 1; }

// What the callbacks have seen. They run on library threads; the main thread waits here.
struct MergeWatch {
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;  // state 0 arrived
    int finish = -1;     // -1 none, else the completed flag
    bool failed = false;
    int sources = 0;
    bool terminal = false;
    int shownSource = 0;
    int shownStep = -1;  // last tenth printed as a plain line
};

MergeWatch watch;

void drawBar(int source, float percent) {
    constexpr int kWidth = 30;
    const int filled = static_cast<int>(percent * kWidth / 100.0f);
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(kWidth - filled), '.');
    std::fprintf(stderr, "\rsource %d/%d [%s] %5.1f%%", source, watch.sources, bar.c_str(),
                 static_cast<double>(percent));
}

void onProgress(int source, float percent, int) {
    std::lock_guard lock(watch.mutex);
    if (percent < 0.0f) percent = 0.0f;
    if (percent > 100.0f) percent = 100.0f;
    const bool newSource = source != watch.shownSource;
    if (watch.terminal) {
        if (newSource && watch.shownSource != 0) std::fputc('\n', stderr);
        drawBar(source, percent);
        std::fflush(stderr);
    } else {
        // Plain lines at every tenth, so that a log file stays short.
        const int step = static_cast<int>(percent / 10.0f);
        if (newSource || step != watch.shownStep) {
            std::fprintf(stderr, "source %d/%d: %.1f%%\n", source, watch.sources,
                         static_cast<double>(percent));
        }
        watch.shownStep = step;
    }
    watch.shownSource = source;
}

void onState(int state, int) {
    if (state != TESSARA_STATE_IDLE) return;
    std::lock_guard lock(watch.mutex);
    watch.ended = true;
    watch.changed.notify_all();
}

void onFinish(int completed, int) {
    std::lock_guard lock(watch.mutex);
    watch.finish = completed;
    watch.changed.notify_all();
}

void onError(int errorNo, const char* text, int) {
    std::lock_guard lock(watch.mutex);
    watch.failed = true;
    if (watch.terminal && watch.shownSource != 0) std::fputc('\n', stderr);
    std::fprintf(stderr, "tessara: merge error %d: %s\n", errorNo, text != nullptr ? text : "");
}

void installInterruptHandler() {
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
}

// Waits for the merge's state 0, asking it to stop once after Ctrl-C.
void waitForEnd(int handle) {
    bool stopAsked = false;
    std::unique_lock lock(watch.mutex);
    while (!watch.ended) {
        if (interrupted && !stopAsked) {
            stopAsked = true;
            lock.unlock();
            Merger_stop(handle);
            lock.lock();
            continue;
        }
        // The signal handler cannot notify: look at the flag now and then.
        watch.changed.wait_for(lock, std::chrono::milliseconds(50));
    }
}

int commandMerge(const cli::Args& args) {
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: tessara merge OUT IN1 [IN2...]\n");
        return 2;
    }
    watch.sources = static_cast<int>(args.size() - 1);
    watch.terminal = ::isatty(2) != 0;
    installInterruptHandler();

    const int handle = Merger_create();
    Merger_setCallback(handle, onState, onFinish, onError, onProgress, 0);
    for (size_t i = 1; i < args.size(); ++i) Merger_sourceAdd(handle, args[i].c_str());
    const MergeRequest request{args[0].c_str()};
    const int started = Merger_start(handle, &request);
    if (started != 0) {
        Merger_destroy(handle);
        std::fprintf(stderr,
                     "tessara: merge refused (%d): no input, the output is one of the inputs, "
                     "or a FLAC output whose first input has no audio\n",
                     started);
        return 1;
    }
    waitForEnd(handle);
    // Reports that follow state 0 (the finish of a copy) arrive before destroy returns.
    Merger_destroy(handle);

    std::lock_guard lock(watch.mutex);
    if (watch.terminal && watch.shownSource != 0) std::fputc('\n', stderr);
    if (watch.finish == 1 && !watch.failed && !interrupted) return 0;
    if (interrupted) {
        std::fprintf(stderr, "tessara: merge stopped\n");
    } else if (!watch.failed) {
        std::fprintf(stderr, "tessara: merge did not complete\n");
    }
    return 1;
}

const bool registered = cli::registerCommand(
    {"merge", commandMerge,
     "merge OUT IN1 [IN2...]   join files in order (FLAC output: decode and re-encode)"});

}  // namespace
