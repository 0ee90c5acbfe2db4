// The private state of one AVTranscoder: its settings, its job control and the pipeline parts
// of the current run.
//
// Only the job's tasks touch the pipeline; the host's thread uses the Job and, in start(), the
// settings while no job is busy. The Job is declared last, so its worker is destroyed (after
// its queue ran empty) before any part that its tasks use.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/rational.h>
}

#include "exec/job.h"
#include "exec/progress_gate.h"
#include "media/audio_lane.h"
#include "media/audio_transcoder.h"
#include "media/decoder.h"
#include "media/encode_stage.h"
#include "media/encoder.h"
#include "media/file_input.h"
#include "media/job_codes.h"
#include "media/metadata.h"
#include "media/sink.h"
#include "media/source_clock.h"
#include "media/packet_timer.h"
#include "media/pipeline_step.h"
#include "media/video_decoder.h"
#include "media/video_filter.h"
#include "media/video_lane.h"
#include "transcoder/av_transcoder.h"
#include "transcoder/transcode_timeline.h"

struct AVFrame;
struct AVPacket;

namespace tessara {

struct AVTranscoder::Content final : JobHost {
    using Task = void (Content::*)();

    Content();

    // --- job control (av_transcoder.cpp)
    // Queues a task of the job's chain (setup or step); an exception ends the job as failed.
    void postStep(Task task);
    // Releases the pipeline, then the job's final reports. Truncated: the input was given up
    // before its end; what was read is written and closed like a completed job's output, but
    // the job reports a failure.
    void endJob(JobEnd end, ClosingLine endLine);

    // --- reports (av_transcoder.cpp)
    void reportState(int newState, int subState) override;
    void reportError(int errorNo, const char* text) override;
    void reportFinish(int completed) override;
    void reportFinalProgress() override { reportProgress(true); }
    void taskFailed(const char* what) override;
    void abandon() override;
    void closingLine(ClosingLine line) override;
    void reportProgress(bool final);
    TranscoderRelays relaysSnapshot(int& handleOut);

    // --- setup (transcode_setup.cpp)
    void setupTranscode();
    void setupFastCopy();
    void resetRun();
    void releasePipeline();
    // Resets the run and opens the input; false when that has already ended the job.
    bool beginSetup();
    void placeClip();
    // False, after ending the job as failed, when the output did not open.
    bool outputOpened();
    // The part of the source that the output holds, on the source's clock.
    MediaWindow clipWindow() const;
    // The source's tags and chapters for an output of the source's `streams` (-1: none).
    ContextHook carriedMetadata(std::vector<int> streams, int64_t atUs) const;
    // False when the stream is to be produced and its decoder or encoder did not open.
    bool setUpVideo(std::vector<AVCodecContext*>& encoders);
    bool setUpAudio(std::vector<AVCodecContext*>& encoders);
    bool seekToStart();
    // With streams to write: seeks to the clip start and names the output format. False,
    // after ending the job as failed, when there are none or the seek fails.
    bool readyForOutput(bool hasStreams);
    void failSetup(int errorNo, const char* text);
    void beginRun(int streams, Task firstStep);
    void buildFilterChain(const AVFrame* picture);

    // --- fast copy (transcode_copy.cpp)
    void fastCopyStep();
    // The packets that a copied packet makes ready: itself, or for a video stream without
    // any timestamps those that the packet timer has timed.
    PacketList timeCopied(PacketPtr packet, int outputIndex);
    void copyPacket(PacketPtr packet, int outputIndex);
    bool reachesClip(const AVPacket& packet, AVRational timeBase) const;
    void notePictureShown(const AVPacket& packet, AVRational timeBase);
    // The audio a copied clip takes before its start as the output's pre-roll; 0 for video.
    int64_t copiedPrerollUs(const AVStream* stream) const;
    // A copied audio packet of which more lies before the clip start than after it.
    bool beforeClip(const AVPacket& packet, AVRational timeBase) const;
    void writeCopied(PacketPtr packet);
    void endFastCopy(JobEnd end);
    // Tells where the input's clock started again (sourceClock).
    void logClockJump();

    // --- run steps of both routes, and the transcode route (transcode_run.cpp)
    void transcodeStep();
    // Ends the job, or posts the step again, for a turn that brings no packet to route;
    // true for a packet or a failed read, which the step goes on with.
    bool takesTurn(const StepRead& read, Task step, void (Content::*end)(JobEnd));
    // After a packet: ends the job when the output failed or every stream has ended, else
    // reports progress and posts the next step.
    void continueOrEnd(Task step, void (Content::*end)(JobEnd));
    void transcodePacket(PacketPtr packet);
    // Notes the packet's input time; false when its stream has reached the clip end.
    bool admit(const AVPacket& packet, int outputIndex);
    bool allStreamsEnded() const;
    // Hands decoded pictures to onPicture, each with the decoder's timing it came with.
    void takeDecoded(VideoLane::DecodedList pictures);
    void onPicture(FramePtr picture);
    // False for a picture whose time lies absurdly far from the previous one's.
    bool continuesPictures(int64_t atUs);
    // Numbers the pictures of a raw elementary stream one after the other.
    void placeRawPicture(AVFrame* picture);
    void onAudioFrame(FramePtr frame);
    void hold(int outputIndex, FramePtr frame, PacketPtr packet);
    void settleOrigin();
    void encodePicture(FramePtr picture);
    void encodeFiltered(FrameList pictures);
    void closeFilterChain();
    int64_t pictureDuration(const AVFrame* picture) const;
    void encodeAudio(FramePtr frame);
    // Whether an audio frame may be encoded before the origin is fixed.
    bool encodesAhead(const AVFrame& frame) const;
    void encodeAudioAhead(FramePtr frame);
    // Resamples the frame, after silence for a gap before it in the audio's timestamps.
    FrameList convertAudio(FramePtr frame);
    // Writes audio packets, moved by the audio offset.
    void writeAudio(PacketList packets);
    void liftAviPriming(AVPacket& packet);
    void writePackets(PacketList packets, int outputIndex);
    // True once the output refused a packet: the job is to end as failed.
    bool outputRefused() const { return output && output->refused(); }
    void drainTranscode();
    void endTranscode(JobEnd end);
    // Closes output and input and ends the job as the output's rule says.
    void closeJob(JobEnd end, ClosingLine endLine);
    AVRational videoFrameTimeBase() const;
    AVRational audioFrameTimeBase() const;

    // --- configuration of the current run
    TranscodeSettings settings;
    std::string outputExtension;
    std::string outputFormatName;
    AVRational videoTimeBase{1, 25};
    AVRational audioTimeBase{1, 44100};

    std::mutex relayMutex;
    TranscoderRelays relays;
    int handle = -1;

    // --- pipeline of the current run
    std::optional<FileInput> input;
    std::optional<Sink> output;
    bool videoActive = false;
    int inputVideoIndex = -1;
    int outputVideoIndex = -1;
    std::optional<VideoDecoder> videoDecoder;
    Encoder videoEncoder;
    // Runs videoEncoder from the first filtered picture on; declared after it, so it ends first.
    VideoEncodeRun videoEncodeStage;
    VideoFilter videoFilter;
    // Decodes and filters on threads of its own from the first filtered picture on; declared
    // after the decoder and the filter, so it ends first.
    VideoLane videoLane;
    // The decoder's time base and frame rate that came with the picture being handled: while
    // the lane decodes on its thread, the job's thread does not read the decoder's context.
    std::optional<VideoLane::Timing> decodedTiming;
    int rotation = 0;
    bool audioActive = false;
    int inputAudioIndex = -1;
    int outputAudioIndex = -1;
    // Its encoder runs on a thread of its own once the time origin is fixed.
    AudioLane audioLane;
    std::vector<int> copiedStreams;  // fast copy: input stream index per output stream
    CopiedVideoTiming copiedVideoTiming;  // fast copy of video packets without times
    SourceClock sourceClock;  // the input's times made continuous where its clock restarts

    // --- time line of the current run
    int64_t position = 0;          // ms from the start of the media, furthest input time reached
    ProgressGate progressGate;
    int64_t clipStartUs = kUnboundedStart;
    int64_t clipEndUs = kUnboundedEnd;
    SourceTimeline timeline;
    std::vector<bool> streamEnded;  // per output stream: its clip end was reached
    std::optional<int64_t> firstPushedPictureUs;
    std::optional<int64_t> lastPictureUs;  // input time of the last picture taken in
    std::optional<int64_t> nextAudioUs;    // input time where the audio converted so far ends
    std::optional<int64_t> nextRawPicture;  // a raw stream's next picture time, decoder time base
    std::optional<int64_t> aviAudioLift;  // added to audio times in AVI: its priming lies before 0
    bool pictureJumpLogged = false;
    FramePtr lastPushedPicture;  // a reference, to tell the chain where the last picture ends
    std::optional<int64_t> videoShift;  // subtracted from the filtered pictures' timestamps
    std::optional<int64_t> lastVideoPts;
    bool videoWritten = false;  // a video packet has gone to the output
    // The pictures keep their own times (no frame-rate stage): the rate was left to a source
    // whose output holds any times (keepsPictureTimes).
    bool pictureTimesKept = false;
    // Fast copy of a clip: the time of the video key frame the seek placed the input at.
    std::optional<int64_t> copyKeyFrameUs;
    bool clipReached = false;  // fast copy: a copied packet showed something of the clip
    bool shownBeforeClip = false;  // fast copy: the last picture read lies before the clip

    // Last: destroyed first, so that no task of the job outlives the fields above.
    Job job;
};

}  // namespace tessara
