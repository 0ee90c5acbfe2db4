// AVTranscoder: converts one input file into one output file on its own Worker.
//
// start() validates the settings on the caller's thread and queues the job; the job runs as a
// chain of one-packet steps on the worker, so pause(), resume and stop() (posted to the same
// worker) take effect between two steps. Every report goes out through the relays installed
// with setRelays(), on the worker's thread, with the handle as last argument. Each job ends
// with exactly one final report sequence: completed, stopped or failed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "media/codec_settings.h"

namespace tessara {

// The internal configuration of one transcoding job.
struct TranscodeSettings {
    std::string inputPath;
    std::string outputPath;
    bool video = false;
    bool audio = false;
    bool clip = false;
    int64_t start = 0;  // ms, with clip
    int64_t end = 0;    // ms, with clip
    bool caption = false;
    int mode = 0;         // 0 transcode, 1 fast copy, 2 transcode with hardware
    int rateControl = 0;  // 0 none, 1 +-400000 bit/s window, 2 constant
    int profile = 0;      // H.264: 1 baseline, 3 high, else main
    VideoSettings videoSettings;
    AudioSettings audioSettings;
};

// The registry's functions through which reports reach the host. Any may be null.
struct TranscoderRelays {
    void (*state)(int state, int handle) = nullptr;
    void (*commonState)(int state, int subState, int handle) = nullptr;
    void (*finish)(int completed, int handle) = nullptr;
    void (*error)(int errorNo, const char* text, int handle) = nullptr;
    void (*progress)(float percent, int handle) = nullptr;
};

class AVTranscoder {
public:
    AVTranscoder();
    // Stops a busy job and waits for its end before the pipeline is released.
    ~AVTranscoder();
    AVTranscoder(const AVTranscoder&) = delete;
    AVTranscoder& operator=(const AVTranscoder&) = delete;

    // start() when no thread could be started for the job: nothing was queued.
    static constexpr int kNotStarted = -11;
    // 0 when queued (or, doing nothing, while a job is busy); else -1..-10, or kNotStarted.
    int start(TranscodeSettings settings);
    // true pauses a running job, false resumes a paused one. Always 0.
    int pause(bool pause);
    // Asks a running or paused job to stop. Always 0.
    int stop();
    // May be called from any thread, also while a job runs.
    void setRelays(const TranscoderRelays& relays, int handle);
    // Stops the job, also one whose setup is still queued, and blocks until it has sent its
    // final reports (returns at once when idle). On the job's own thread, where that wait would
    // never end, it only stops.
    void stopAndWait();

private:
    struct Content;
    std::unique_ptr<Content> content_;
};

}  // namespace tessara
