/*
 * Checks a merge configuration, queues the job and builds the pipeline around the first source.
 * start() claims the job, stores and checks the configuration and queues setUp(), which opens the
 * source, a decoder and an encoder per wanted stream, seeks to the trim start, opens the output
 * and only then hands runStep() to the job. The output is opened once, with the encoders made for
 * the first source, so that source settles which streams the whole merge has. Content is shared by
 * the caller's thread and the worker: the claim guards the configuration, callbackMutex the
 * callbacks.
 */
#include "merger/av_transcoder2.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "exec/job.h"
#include "media/colour.h"
#include "media/compat.h"
#include "media/file_input.h"
#include "media/filter_stages.h"
#include "media/job_codes.h"
#include "exec/log.h"
#include "exec/trace_lines.h"
#include "media/media_time.h"
#include "media/metadata.h"
#include "media/utils.h"
#include "mediainfo/config_check.h"
#include "mediainfo/encoder_policy.h"
#include "mediainfo/limits_table.h"
#include "merger/transcoder2_content.h"

namespace tessara {
namespace {

constexpr std::string_view kTag = LogTag::avtranscoder2;
constexpr std::chrono::milliseconds kProgressInterval{100};

// The braced values are matched by position, so their order must stay in step with the fields
// traceMergeStart() expects.
void printStartDump(const Transcoder2Config& c) {
    traceMergeStart({c.inputPath, c.outputPath, c.hasVideo, c.hasAudio, c.trim, c.startMs,
                     c.endMs, c.caption, c.reservedFlag, c.reservedValue1, c.reservedValue2,
                     c.reservedText, c.mode, static_cast<int>(c.video.codecId), c.video.width,
                     c.video.height, c.video.bitRate, c.video.frameRate,
                     static_cast<int>(c.audio.codecId), c.audio.channels, c.audio.sampleRate,
                     c.audio.bitRate});
}

int refuse(int code, std::string_view text) {
    log(kTag, text);
    return code;
}

// The first failed check decides the code, so a configuration with several faults reports just
// one. The video and audio values are looked at only when hasVideo or hasAudio asks for them.
int checkConfig(const Transcoder2Config& c) {
    if (c.sources.empty() || c.outputPath.size() < 3 || sameFileAsAny(c.sources, c.outputPath)) {
        return refuse(AVTranscoder2::NoSources, "config_ err -1");
    }
    if (const int result = checkMode(kTag, c.mode)) return result;
    if (c.mode == 1) return refuse(AVTranscoder2::BadMode, "stream copy (mode 1) is not supported.");
    if (const int result = checkStreams(kTag, c.hasVideo, c.hasAudio)) return result;
    if (const int result = checkClip(kTag, c.trim, c.startMs, c.endMs)) return result;
    if (c.hasVideo) {
        const Transcoder2VideoConfig& v = c.video;
        // Written as !(x > 0) so that a NaN frame rate is refused too, which frameRate <= 0 would
        // let through.
        if (v.width < 1 || v.height < 1 || v.bitRate < 1 || !(v.frameRate > 0.0f)) {
            return refuse(AVTranscoder2::BadVideo, "video_config_ error -5");
        }
        if (const int result = checkVideoCodec(kTag, v.codecId)) return result;
    }
    if (c.hasAudio) {
        const Transcoder2AudioConfig& a = c.audio;
        // With audioAsFirstSource the channels and sample rate are not known yet; setUpAudio()
        // tests them once it has read them from the source. The codec is checked in both cases.
        if (const int result = c.audioAsFirstSource
                                   ? 0
                                   : checkAudioValues(kTag, a.channels, a.sampleRate, a.bitRate)) {
            return result;
        }
        if (const int result = checkAudioCodec(kTag, a.codecId)) return result;
    }
    return 0;
}



// The final reports of a merge through the decoders, by how it ends. A later source that
// gives nothing is reported at once and the job ends with what the earlier ones gave.
constexpr JobKind kTranscoder2Job{
    .endings =
        {
            .completed = {JobReport::finalProgress(), JobReport::finish(1),
                          JobReport::state(kStateIdle)},
            .stopped = {JobReport::finish(0), JobReport::state(kStateIdle)},
            .failed = {JobReport::error(), JobReport::finish(0), JobReport::state(kStateIdle)},
            .truncated = {JobReport::error(), JobReport::state(kStateIdle),
                          JobReport::finalProgress(), JobReport::finish(1),
                          JobReport::state(kStateIdle)},
            .setupFailed = {JobReport::error(), JobReport::state(kStateIdle)},
        },
    .error = {kErrorFileOpen, kFileOpenText},
    .running = JobReport::state(kStateRunning),
    .pausable = false,
    .paused = {},
};

}  // namespace


AVTranscoder2::Content::Content() : job(kTranscoder2Job, *this) {}

// Handed to Decoder as a hook by setUpVideo(). FFmpeg reads thread_count when the codec is opened,
// so a later change would have no effect.
bool AVTranscoder2::Content::setDecoderThreads(AVCodecContext* context) {
    // An HDR source goes through the tone-mapping chain.
    context->thread_count = decoderThreadCount(is_hdr(colour_of(context)));
    return true;
}

// ---- reports ---------------------------------------------------------------------------------

void AVTranscoder2::Content::reportState(int s) {
    // Each report works on one copy of the callback set, so a setCallback() meanwhile cannot pair
    // an old function with new user data.
    const Transcoder2Callbacks cb = currentCallbacks();
    traceTranscoder2State(s, reinterpret_cast<intptr_t>(cb.userData));
    if (cb.state) cb.state(s, cb.userData);
}

void AVTranscoder2::Content::reportError(int errorNo, const char* text) {
    const Transcoder2Callbacks cb = currentCallbacks();
    traceTranscoder2Error(errorNo, reinterpret_cast<intptr_t>(cb.userData));
    if (cb.error) cb.error(errorNo, text, cb.userData);
}

void AVTranscoder2::Content::reportFinish(int completed) {
    const Transcoder2Callbacks cb = currentCallbacks();
    if (cb.finish) cb.finish(completed, cb.userData);
}

void AVTranscoder2::Content::reportProgress(bool final) {
    float percent = 100.0f;
    if (!final) {
        // The gate drops reports that come too soon. The percentage is that of the current source,
        // so sourceIndex is needed to place it in the merge. The final report skips this block and
        // so needs no open input.
        if (!progressGate.pass(kProgressInterval)) return;
        const AVFormatContext* context = input->formatContext();
        percent = sourcePercent(timeline.reachedMs(), containerStartMs(context),
                                containerDurationMs(context));
    }
    const Transcoder2Callbacks cb = currentCallbacks();
    if (cb.percent) cb.percent(percent, cb.userData);
    if (cb.progress) cb.progress(sourceIndex, percent, cb.userData);
}

void AVTranscoder2::Content::taskFailed(const char* what) {
    log(kTag, what != nullptr ? std::string("task failed: ") + what : std::string("task failed."));
}

// The output is tested because a job can end before setUp() has opened one.
void AVTranscoder2::Content::abandon() {
    if (output) output->discard();
    releasePipeline();
    returnFreeMemory();
}

// ---- set-up ----------------------------------------------------------------------------------

void AVTranscoder2::Content::setUp() {
    // One instance can run several jobs in turn, so nothing of the last one may stay. videoLane
    // and encodeStage go before the assignments that replace the earlier decoder and encoder.
    timeline = {};
    sourceIndex = 0;
    truncated = false;
    videoLane.close();
    video.encodeStage.reset();
    video = Transcoder2Video{};
    audio = Transcoder2Audio{};
    extension = fileExtension(config.outputPath);

    const std::string path = takeFront(config.sources);
    input.emplace(path, OptionMap{});
    if (!input->isOpen()) {
        failSetUp(kErrorFileOpen, kFileOpenText);
        return;
    }
    std::vector<AVCodecContext*> encoders;
    // Looked up even without hasVideo, as the stream-not-found line of an audio file tells.
    const int bestVideo = jobVideoStream(*input, path);
    // The audio file test goes by config.inputPath, not by the source just opened; where it holds,
    // even a video stream that was found is left out.
    if (bestVideo != -1 && config.hasVideo && !isAudioFile(config.inputPath)) {
        setUpVideo(bestVideo, encoders);
    }
    if (config.hasAudio) {
        const int bestAudio = input->bestAudioStream();
        if (bestAudio != -1) setUpAudio(bestAudio, encoders);
    }
    // The results of setUpVideo() and setUpAudio() are not looked at: a stream that cannot be set
    // up is left out, and the job fails only when neither is present.
    if (!video.present && !audio.present) {
        failSetUp(kErrorFileOpen, kFileOpenText);
        return;
    }
    // Counts from 1: progress within the first source is reported with index 1.
    ++sourceIndex;
    // Done before this job opens its output, so a failed seek leaves none behind.
    if (config.trim && config.startMs > 0 && !seekToStart()) {
        failSetUp(kErrorStartTime, kStartTimeText);
        return;
    }
    std::vector<int> carried;  // the source stream of each output stream
    // The order must match that of the encoders, video before audio. With video in source stream 1
    // and audio in 0, carried is {1, 0} for output streams 0 and 1.
    if (video.present) carried.push_back(video.inputIndex);
    if (audio.present) carried.push_back(audio.inputIndex);
    output.emplace(config.outputPath, encoders, [](AVStream*) { return true; },
                   outputFormatFor(extension),
                   mergeMetadataHook(input->formatContext(), std::move(carried), config.sources));
    if (!output->isOpen()) {
        log(kTag, "the output cannot be written: " + output->openFailure());
        failSetUp(kErrorFileOpen, kFileOpenText);
        return;
    }
    job.run([this] { runStep(); });
}

void AVTranscoder2::Content::applyVideoExtensionRules() {
    traceExtension(extension);
    // Runs before the time base is worked out, so that any change it makes to config.video counts
    // there.
    applyMxfRule(config.video, extension);
    video.encoderTimeBase = videoEncoderTimeBase(kMergerVideoPolicy, config.video, extension);
}

bool AVTranscoder2::Content::setUpVideo(int index, std::vector<AVCodecContext*>& encoders) {
    AVStream* stream = input->stream(static_cast<unsigned>(index));
    video.decoder = Decoder(stream, setDecoderThreads, {});
    if (!video.decoder.isOpen()) return false;
    video.rotation = compat::rotationDegrees(stream);
    applyVideoExtensionRules();

    const AVCodecContext* decoder = video.decoder.codecContext();
    VideoEncoderRequest request;
    request.video = config.video;
    request.timeBase = video.encoderTimeBase;
    request.extension = extension;
    request.mode = config.mode;
    const VideoParams params = videoEncoderParams(kMergerVideoPolicy, decoder, request);
    // videoEncoderParams() may have adjusted the settings in the request, so they are taken back
    // here, before the request is moved away.
    config.video = request.video;
    const PictureSize upright = rotated_size(
        video.rotation,
        {static_cast<uint32_t>(decoder->width), static_cast<uint32_t>(decoder->height)});
    // Compared after rotation: a 1920x1080 source turned by 90 degrees is 1080x1920 upright, so a
    // 1080x1920 target is not resampled while a 1920x1080 one is.
    const bool resampled = upright.width != static_cast<uint32_t>(params.width) ||
                           upright.height != static_cast<uint32_t>(params.height);
    video.encoder =
        openVideoEncoder(kMergerVideoPolicy, decoder, params, std::move(request), resampled);
    if (!video.encoder.isOpen()) {
        // present is still false and no encoder was added, so setUp() goes on as if the source had
        // no video.
        video.decoder.close();
        return false;
    }
    video.present = true;
    video.inputIndex = index;
    video.outputIndex = 0;
    encoders.push_back(video.encoder.codecContext());
    return true;
}

bool AVTranscoder2::Content::setUpAudio(int index, std::vector<AVCodecContext*>& encoders) {
    if (config.audioAsFirstSource) {
        const AVCodecParameters* source = input->stream(static_cast<unsigned>(index))->codecpar;
        config.audio.channels = compat::channelCount(source);
        config.audio.sampleRate = source->sample_rate;
        // Without both values there is no channel layout to ask for and no valid 1/sampleRate time
        // base, so the audio is left out.
        if (config.audio.channels <= 0 || config.audio.sampleRate <= 0) return false;
    }
    AudioParams output;
    output.codecId = config.audio.codecId;
    output.channelLayout = compat::defaultChannelMask(config.audio.channels);
    output.sampleRate = config.audio.sampleRate;
    const AudioLane::Opening opening =
        audio.lane.open(input->stream(static_cast<unsigned>(index)), output,
                        audioEncoderOptions(kMergerAudioPolicy, config.audio.bitRate),
                        kMergerAudioPolicy.lane);
    if (opening != AudioLane::Opening::Opened) return false;
    // One tick is one sample: at 48000 Hz a frame of 1024 samples lasts 1024 ticks, about 21.3 ms.
    audio.encoderTimeBase = AVRational{1, config.audio.sampleRate};
    audio.present = true;
    audio.inputIndex = index;
    // Relies on setUpVideo() having run first: audio is output stream 1 behind a video stream,
    // otherwise 0.
    audio.outputIndex = video.present ? 1 : 0;
    encoders.push_back(audio.lane.encoder().codecContext());
    return true;
}

bool AVTranscoder2::Content::seekToStart() {
    // Video decides the seek when present, because its decoding has to begin at a key frame.
    const int index = video.present ? video.inputIndex : audio.inputIndex;
    if (input->stream(static_cast<unsigned>(index)) == nullptr) return false;
    // The trim counts from the start of the media.
    return input->seekToKeyFrame(index, mediaInstantUs(input->formatContext(), config.startMs));
}

// The pipeline is released before the job is failed, so the owner hears of the error only
// afterwards. A job that ends here sends the error and state 0, but no finish.
void AVTranscoder2::Content::failSetUp(int errorNo, const char* text) {
    releasePipeline();
    job.fail({errorNo, text});
}

// ---- the instance ----------------------------------------------------------------------------

AVTranscoder2::AVTranscoder2() : content_(std::make_unique<Content>()) {}

// The wait must come before content_ is destroyed, as the queued steps refer to it.
AVTranscoder2::~AVTranscoder2() { stopAndWait(); }

void AVTranscoder2::setCallback(StateFn state, FinishFn finish, ErrorFn error, PercentFn percent,
                                ProgressFn progress, void* userData) {
    // A report that took its copy earlier may still call the old functions after this returns.
    std::lock_guard lock(content_->callbackMutex);
    content_->callbacks = Transcoder2Callbacks{state, finish, error, percent, progress, userData};
}

int AVTranscoder2::start(Transcoder2Config config) {
    // Printed before the claim, so also for a start that is then ignored or refused.
    printStartDump(config);
    Content& c = *content_;
    // Only the start that claimed the job writes the configuration: a start meanwhile is refused.
    if (!c.job.claim()) return 0;
    c.video.present = false;
    c.audio.present = false;
    c.config = std::move(config);
    // Checked after the claim, on the stored configuration. A refusal must give the claim back, or
    // later starts would return 0 and do nothing, as if a job were busy.
    const int result = checkConfig(c.config);
    if (result != 0) {
        c.job.unclaim();
        return result;
    }
    Transcoder2VideoConfig& v = c.config.video;
    // A complete fraction from the caller wins over frameRate: 30000/1001 is kept, while 30000/0
    // is replaced by one derived from frameRate.
    if (c.config.hasVideo && (v.frameRateNum <= 0 || v.frameRateDen <= 0)) {
        const AVRational rate = encodingFrameRate(v.frameRate);
        v.frameRateNum = rate.num;
        v.frameRateDen = rate.den;
    }
    // Must precede begin(), as the worker may use the gate as soon as the job is queued.
    c.progressGate.restart();
    if (const std::string why = c.job.begin([&c] { c.setUp(); }); !why.empty()) {
        log(kTag, "the job cannot be started: " + why);
        return NotStarted;
    }
    return 0;
}

int AVTranscoder2::stop() {
    // Lands between two steps, and behind a set-up still queued.
    content_->job.stop();
    return 0;
}

bool AVTranscoder2::isBusy() const { return content_->job.busy(); }

void AVTranscoder2::stopAndWait() { content_->job.stopAndWait(); }

}  // namespace tessara
