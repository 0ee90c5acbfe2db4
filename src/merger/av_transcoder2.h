// AVTranscoder2: decodes a list of sources one after the other and re-encodes them into one
// output file whose timestamps run on from one source to the next.
//
// start() checks the configuration on the caller's thread and queues the job on the
// instance's own Worker; every later step (set-up, one packet per run step, the end of each
// source, stop) runs there, and so does every callback. A job that got past its set-up sends
// exactly one finish report and then state 0. Only the decoding routes (modes 0 and 2) exist.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "media/codec_settings.h"

namespace tessara {

using Transcoder2VideoConfig = VideoSettings;
// Its bitRate is checked by start(), not used by the encoder.
using Transcoder2AudioConfig = AudioSettings;

struct Transcoder2Config {
    std::string inputPath;  // only its extension is consulted
    std::list<std::string> sources;  // in merge order
    std::string outputPath;  // its lower-cased extension selects container rules
    bool hasVideo = false;
    bool hasAudio = false;
    bool trim = false;
    int64_t startMs = 0;  // seek of the first source, with trim
    int64_t endMs = 0;    // end on each source's own time line, with trim
    bool caption = false;
    // Carried for the owner and printed by start(); nothing here reads them.
    bool reservedFlag = false;
    int32_t reservedValue1 = 0;
    int32_t reservedValue2 = 0;
    std::string reservedText;
    int32_t mode = 0;  // 0 decode and encode, 2 the same with a hardware video encoder allowed
    Transcoder2VideoConfig video;
    Transcoder2AudioConfig audio;
    // The audio's channels and sample rate are the first source's, read when it is opened
    // (a source that can be read only once cannot be looked at before): audio's values are
    // then not checked, and a bit rate of 0 is the encoder's default.
    bool audioAsFirstSource = false;
};

class AVTranscoder2 {
public:
    // Codes start() returns for a configuration it refuses; 0 is accepted.
    enum ConfigError {
        NoSources = -1,  // no source, an output path shorter than 3, or the output is a source
        BadMode = -2,    // mode above 2, or mode 1 (stream copy is not built)
        NoStream = -3,   // neither video nor audio
        BadTrim = -4,
        BadVideo = -5,
        UnknownVideoCodec = -6,
        BadAudio = -7,
        UnknownAudioCodec = -8,
        NotStarted = -9,  // no thread could be started for the job: nothing was queued
    };

    // Callbacks; `userData` is the owner's context given to setCallback.
    using StateFn = void (*)(int state, void* userData);
    using FinishFn = void (*)(int completed, void* userData);
    using ErrorFn = void (*)(int errorNo, const char* text, void* userData);
    using PercentFn = void (*)(float percent, void* userData);
    using ProgressFn = void (*)(int sourceIndex, float percent, void* userData);

    AVTranscoder2();
    // Stops a busy job and waits for its end. Must not run on the job's own thread.
    ~AVTranscoder2();
    AVTranscoder2(const AVTranscoder2&) = delete;
    AVTranscoder2& operator=(const AVTranscoder2&) = delete;

    // Any callback may be null. May be called from any thread, also while a job runs.
    void setCallback(StateFn state, FinishFn finish, ErrorFn error, PercentFn percent,
                     ProgressFn progress, void* userData);
    // 0 when queued, and also (doing nothing) while a job is busy, from this call until the
    // job's final reports begin; otherwise a ConfigError, without any callback.
    int start(Transcoder2Config config);
    // Asks a busy job to stop between two packets, also one whose set-up is still queued.
    // Always 0.
    int stop();
    // True from an accepted start() until the job's final reports begin.
    bool isBusy() const;
    // stop(), then blocks until the job has sent its final reports (at once when idle). On
    // the job's own thread, where that wait would never end, it only stops.
    void stopAndWait();

private:
    struct Content;
    std::unique_ptr<Content> content_;
};

}  // namespace tessara
