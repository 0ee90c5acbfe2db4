// The private state of one AVTranscoder2: its callbacks, its job and the pipeline parts of the
// current merge.
//
// Only the job's tasks touch the pipeline; the host's thread uses the Job, the callbacks (under
// their mutex) and, in start(), the configuration while no job is busy. Set-up, reports and
// the instance are in av_transcoder2.cpp, the run steps and the end of each source in
// transcoder2_run.cpp.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern "C" {
#include <libavutil/rational.h>
}

#include "exec/job.h"
#include "exec/progress_gate.h"
#include "media/audio_lane.h"
#include "media/decoder.h"
#include "media/encode_stage.h"
#include "media/encoder.h"
#include "media/file_input.h"
#include "media/handles.h"
#include "media/sink.h"
#include "media/video_filter.h"
#include "media/video_lane.h"
#include "merger/av_transcoder2.h"
#include "merger/merge_timing.h"

struct AVCodecContext;
struct AVPacket;

namespace tessara {

// The video stream of the output and what makes it from the current source.
struct Transcoder2Video {
    bool present = false;
    int inputIndex = -1;
    int outputIndex = -1;
    AVRational encoderTimeBase{1, 60};  // until the set-up chooses it
    Decoder decoder;
    Encoder encoder;
    // Runs `encoder` from the first filtered picture on. Declared after it, so it ends first;
    // reset it before the block is assigned, which replaces the encoder first.
    VideoEncodeRun encodeStage;
    VideoFilter filter;
    int rotation = 0;
};

// The audio stream of the output and its lane over the current source.
struct Transcoder2Audio {
    bool present = false;
    int inputIndex = -1;
    int outputIndex = -1;
    AVRational encoderTimeBase{1, 1};
    AudioLane lane;
};

struct Transcoder2Callbacks {
    AVTranscoder2::StateFn state = nullptr;
    AVTranscoder2::FinishFn finish = nullptr;
    AVTranscoder2::ErrorFn error = nullptr;
    AVTranscoder2::PercentFn percent = nullptr;
    AVTranscoder2::ProgressFn progress = nullptr;
    void* userData = nullptr;
};

struct AVTranscoder2::Content final : JobHost {
    Content();
    // Decoders of the sources use the library's thread count.
    static bool setDecoderThreads(AVCodecContext* context);

    std::mutex callbackMutex;
    Transcoder2Callbacks callbacks;  // guarded by callbackMutex

    // Everything below belongs to the job's steps while busy.
    Transcoder2Config config;
    std::optional<FileInput> input;
    std::optional<Sink> output;
    Transcoder2Video video;
    // Decodes and filters `video` on threads of its own from its first filtered picture on;
    // declared after it, so it ends first. Closed before the block or its decoder is replaced.
    VideoLane videoLane;
    Transcoder2Audio audio;
    JoinedTimeline timeline;
    int sourceIndex = 0;
    std::string extension;
    ProgressGate progressGate;
    // A later source could not be used: the job ends with what the earlier ones gave.
    bool truncated = false;

    // Last member: destroyed first, so no step outlives the fields above.
    Job job;

    Transcoder2Callbacks currentCallbacks() {
        std::lock_guard lock(callbackMutex);
        return callbacks;
    }

    void setUp();
    bool setUpVideo(int index, std::vector<AVCodecContext*>& encoders);
    bool setUpAudio(int index, std::vector<AVCodecContext*>& encoders);
    void applyVideoExtensionRules();
    bool seekToStart();
    void failSetUp(int errorNo, const char* text);
    void runStep();
    void postRunStep() {
        job.post([this] { runStep(); });
    }
    bool takeAudioPacket(PacketPtr packet);
    bool takeVideoPacket(PacketPtr packet);
    void takeVideoPictures();
    bool notePacket(const AVPacket& packet);
    void decodeAudioFrame(FramePtr frame);
    void encodeAudio(FramePtr frame);
    void filterAndEncode(FramePtr frame);
    void encodeVideo(FramePtr frame);
    void write(PacketList packets, int outputIndex);
    void endOfSource(bool stopped);
    void drainSource();
    void drainEncoders();
    void closeSource();
    int openNextSource();
    int refuseSource(const std::string& path, std::string_view why);
    void finishJob(JobEnd end);
    void releasePipeline();

    void reportState(int s, int) override { reportState(s); }
    void reportState(int s);
    void reportError(int errorNo, const char* text) override;
    void reportFinish(int completed) override;
    void reportFinalProgress() override { reportProgress(true); }
    void taskFailed(const char* what) override;
    void abandon() override;
    void closingLine(ClosingLine line) override { line(); }
    void reportProgress(bool final);
};

}  // namespace tessara
