// AVMerger: joins source files, in list order, into one output file.
//
// The output's extension chooses the route: "flac" decodes and re-encodes every source through
// an owned AVTranscoder2; any other copies the packets of every source, shifted so that each
// source follows the previous one, on the merger's own Worker. start() and stop() run on the
// caller's thread; every report runs on a worker thread, one at a time per job, with the user
// data given to setCallback as last argument.
#pragma once

#include <list>
#include <memory>
#include <string>

namespace tessara {

class AVMerger {
public:
    using StateFn = void (*)(int state, int userData);
    using FinishFn = void (*)(int completed, int userData);
    using ErrorFn = void (*)(int errorNo, const char* text, int userData);
    using ProgressFn = void (*)(int sourceIndex, float percent, int userData);

    AVMerger();
    // Stops a busy job and waits for its end (its own worker first, then the transcoder).
    // Must not run on one of the job's threads.
    ~AVMerger();
    AVMerger(const AVMerger&) = delete;
    AVMerger& operator=(const AVMerger&) = delete;

    // Any callback may be null. May be called from any thread, also while a job runs.
    void setCallback(StateFn state, FinishFn finish, ErrorFn error, ProgressFn progress,
                     int userData);
    // 0 when the job was queued, and also (doing nothing) while a job is busy. -1, with the log
    // line "config error" and no report, for no sources, an empty output path, an output that
    // is one of the sources (nothing is deleted then), or a FLAC job that the transcoder
    // refuses (e.g. a first source without audio).
    int start(std::list<std::string> sources, std::string outputPath);
    // Asks a busy job to stop; it then reports finish 0 and state 0. Always 0.
    int stop();
    // stop(), then blocks until the job has sent its final reports (at once when idle). On
    // one of the job's threads, where that wait would never end, it only stops.
    void stopAndWait();

private:
    struct Content;
    std::unique_ptr<Content> content_;
};

}  // namespace tessara
