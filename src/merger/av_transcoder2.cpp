#include "merger/av_transcoder2.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include "exec/thread_pool.h"
#include "exec/worker.h"
#include "media/audio_transcoder.h"
#include "media/compat.h"
#include "media/decoder.h"
#include "media/encode_stage.h"
#include "media/encoder.h"
#include "media/file_input.h"
#include "media/job_codes.h"
#include "media/sink.h"
#include "media/colour.h"
#include "media/filter_stages.h"
#include "media/log.h"
#include "media/media_time.h"
#include "media/utils.h"
#include "media/video_filter.h"
#include "media/video_lane.h"
#include "mediainfo/codec_table.h"
#include "mediainfo/dnxhd_profiles.h"
#include "mediainfo/limits_table.h"
#include "merger/merge_timing.h"

namespace tessara {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kTag = LogTag::avtranscoder2;
constexpr int64_t kProgressIntervalMs = 100;
constexpr AVRational kDefaultVideoTimeBase{1, 60};

int32_t lowHalf(int64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }
int32_t highHalf(int64_t value) { return static_cast<int32_t>(static_cast<uint64_t>(value) >> 32); }

void printStartDump(const Transcoder2Config& c) {
    tessara::traceLine("[SDK]########## AVTranscoder2::start ######### S\n");
    tessara::traceLine("config:%s %s %d %d %d %d %d %d %d %d %d %d %d %s %d\n",
                 redactUrl(c.inputPath).c_str(), redactUrl(c.outputPath).c_str(), c.hasVideo,
                 c.hasAudio, c.trim, lowHalf(c.startMs), highHalf(c.startMs), lowHalf(c.endMs),
                 highHalf(c.endMs), c.caption, c.reservedFlag, c.reservedValue1, c.reservedValue2,
                 c.reservedText.c_str(), c.mode);
    tessara::traceLine("vconfig:%d %d %d %d %f\n", static_cast<int>(c.video.codecId), c.video.width,
                 c.video.height, c.video.bitRate, static_cast<double>(c.video.frameRate));
    tessara::traceLine("aconfig:%d %d %d %d\n", static_cast<int>(c.audio.codecId), c.audio.channels,
                 c.audio.sampleRate, c.audio.bitRate);
    tessara::traceLine("[SDK]########## AVTranscoder2::start ######### E\n");
}

int refuse(int code, std::string_view text) {
    log(kTag, text);
    return code;
}

bool outputIsASource(const Transcoder2Config& c) {
    return std::any_of(c.sources.begin(), c.sources.end(), [&](const std::string& source) {
        return sameFile(source.c_str(), c.outputPath.c_str());
    });
}

int checkConfig(const Transcoder2Config& c) {
    const CodecTable& codecs = CodecTable::instance();
    if (c.sources.empty() || c.outputPath.size() < 3 || outputIsASource(c)) {
        return refuse(AVTranscoder2::NoSources, "config_ err -1");
    }
    // Compared unsigned: a negative mode is no mode either.
    if (static_cast<uint32_t>(c.mode) > 2) return refuse(AVTranscoder2::BadMode, "config_ error -2");
    if (c.mode == 1) return refuse(AVTranscoder2::BadMode, "stream copy (mode 1) is not supported.");
    if (!c.hasVideo && !c.hasAudio) return refuse(AVTranscoder2::NoStream, "config_ error -3");
    if (c.trim && (c.startMs < 0 || c.endMs < 0)) {
        return refuse(AVTranscoder2::BadTrim, "config_ error -4");
    }
    if (c.trim && c.endMs <= c.startMs) {
        return refuse(AVTranscoder2::BadTrim, "config_ error -4: the clip does not end after its start");
    }
    if (c.hasVideo) {
        const Transcoder2VideoConfig& v = c.video;
        if (v.width < 1 || v.height < 1 || v.bitRate < 1 || !(v.frameRate > 0.0f)) {
            return refuse(AVTranscoder2::BadVideo, "video_config_ error -5");
        }
        if (codecs.codecCodeOf(v.codecId) == 0) {
            tessara::traceLine("%d\n", static_cast<int>(v.codecId));
            return refuse(AVTranscoder2::UnknownVideoCodec, "video_config_ codec_type error -6");
        }
    }
    if (c.hasAudio) {
        const Transcoder2AudioConfig& a = c.audio;
        if (a.channels < 1 || a.sampleRate < 1 || a.bitRate < 1) {
            return refuse(AVTranscoder2::BadAudio, "audio_config_ error -7");
        }
        if (codecs.codecCodeOf(a.codecId) == 0) {
            return refuse(AVTranscoder2::UnknownAudioCodec, "audio_config_ error -8");
        }
    }
    return 0;
}

std::string takeFront(std::list<std::string>& list) {
    std::string front = std::move(list.front());
    list.pop_front();
    return front;
}


bool setDecoderThreads(AVCodecContext* context) {
    context->thread_count = codecThreadCount();
    return true;
}

bool isBitRateHungry(AVCodecID id) {
    return id == AV_CODEC_ID_MPEG4 || id == AV_CODEC_ID_MPEG2VIDEO ||
           id == AV_CODEC_ID_MPEG1VIDEO || id == AV_CODEC_ID_MJPEG;
}

// An encoder being probed for hardware has no private data yet; av_opt_set answers "option
// not found" for a null object, so these settings only reach a software context.
void setPrivate(AVCodecContext* context, const char* name, const char* value) {
    if (context->priv_data != nullptr) av_opt_set(context->priv_data, name, value, 0);
}
void setPrivateInt(AVCodecContext* context, const char* name, int64_t value) {
    if (context->priv_data != nullptr) av_opt_set_int(context->priv_data, name, value, 0);
}

// The per-codec settings of the video encoder. `codecId` is the configured one: a context
// being probed for hardware is not bound to a codec yet.
void applyVideoCodecSettings(AVCodecContext* context, const Transcoder2VideoConfig& v, bool mxf) {
    switch (v.codecId) {
        case AV_CODEC_ID_H264:
            if (!mxf) setPrivate(context, "profile", "main");
            setPrivate(context, "preset", "veryfast");
            break;
        case AV_CODEC_ID_HEVC:
            setPrivate(context, "profile", "main");
            setPrivate(context, "preset", "veryfast");
            setPrivateInt(context, "crf", 1);
            setPrivateInt(context, "lossless", 1);
            setPrivateInt(context, "qscale", 0);
            break;
        case AV_CODEC_ID_VP8:
            context->profile = 0;
            context->bit_rate = 10000000;
            setPrivateInt(context, "crf", 4);
            break;
        case AV_CODEC_ID_VP9:
            context->profile = 0;
            context->bit_rate = 0;
            setPrivateInt(context, "crf", 0);
            break;
        case AV_CODEC_ID_MPEG1VIDEO:
        case AV_CODEC_ID_MPEG2VIDEO:
            context->time_base = AVRational{v.frameRateDen, v.frameRateNum};
            context->framerate = AVRational{v.frameRateNum, v.frameRateDen};
            context->sample_aspect_ratio = AVRational{1, 1};
            break;
        default:
            break;
    }
    const int64_t pixels = static_cast<int64_t>(v.width) * v.height;
    context->bit_rate = pixels * (isBitRateHungry(v.codecId) ? 500 : 4);
    if (v.bitRate > 1024) context->bit_rate = v.bitRate;
    context->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
    context->thread_count = codecThreadCount();
    if (!mxf) context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
}

// Gives a frame that arrives without channel layout the default layout of its own count.
void fixChannelLayout(AVFrame* frame) {
    if (compat::channelMask(frame) != 0) return;
    const int channels = compat::channelCount(frame);
    if (channels > 0) compat::setChannelMask(frame, compat::defaultChannelMask(channels), channels);
}

struct VideoBlock {
    bool present = false;
    int inputIndex = -1;
    int outputIndex = -1;
    AVRational encoderTimeBase = kDefaultVideoTimeBase;
    Decoder decoder;
    Encoder encoder;
    // Runs `encoder` from the first filtered picture on. Declared after it, so it ends first;
    // reset it before the block is assigned, which replaces the encoder first.
    std::unique_ptr<EncodeStage> encodeStage;
    VideoFilter filter;
    int rotation = 0;
};

// Filtered pictures waiting for the video encoder's own thread, and the bytes they may hold.
constexpr size_t kQueuedPictures = 8;
constexpr size_t kQueuedPictureBytes = size_t{32} << 20;

struct AudioBlock {
    bool present = false;
    int inputIndex = -1;
    int outputIndex = -1;
    AVRational encoderTimeBase{1, 1};
    Decoder decoder;
    Encoder encoder;
    AudioTranscoder resampler;
    // The encoder stamps offset + samples since the source began. Frames still held by the
    // resampler when a source ends come out during the next one; if a container states a
    // duration shorter than its audio, those stamps would go back in time. The end of the last
    // frame handed in keeps them rising.
    int64_t sourceSamples = 0;
    int64_t nextPts = 0;
};

struct Callbacks {
    AVTranscoder2::StateFn state = nullptr;
    AVTranscoder2::FinishFn finish = nullptr;
    AVTranscoder2::ErrorFn error = nullptr;
    AVTranscoder2::PercentFn percent = nullptr;
    AVTranscoder2::ProgressFn progress = nullptr;
    void* userData = nullptr;
};


}  // namespace

struct AVTranscoder2::Content {
    // 0 idle, stopped or finished; 1 running. Written by the worker's steps.
    std::atomic<int> state{0};
    // From an accepted start() until the job's final reports; start() refuses meanwhile.
    std::atomic<bool> busy{false};
    std::mutex startMutex;

    std::mutex callbackMutex;
    Callbacks callbacks;  // guarded by callbackMutex

    // Everything below belongs to the job's steps while busy.
    Transcoder2Config config;
    std::optional<FileInput> input;
    std::optional<Sink> output;
    VideoBlock video;
    // Decodes and filters `video` on threads of its own from its first filtered picture on;
    // declared after it, so it ends first. Closed before the block or its decoder is replaced.
    VideoLane videoLane;
    AudioBlock audio;
    int64_t maxPacketMs = 0;
    SourceExtent extent;
    int sourceIndex = 0;
    int64_t offsetMs = 0;
    std::string formatName;
    std::string extension;
    Clock::time_point lastProgress;

    // Last member: destroyed first, so no step outlives the fields above.
    Worker worker;

    Callbacks currentCallbacks() {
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
        worker.post([this] { runStep(); });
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
    void finishJob(Ending ending);
    void releasePipeline();

    void reportState(int s);
    void reportError(int errorNo, const char* text);
    void reportFinish(int completed);
    void reportProgress(bool final);
};

// ---- reports ---------------------------------------------------------------------------------

void AVTranscoder2::Content::reportState(int s) {
    const Callbacks cb = currentCallbacks();
    tessara::traceLine("[SDK]AVTranscoder2 state:%d  userData:%" PRIdPTR "\n", s,
                 reinterpret_cast<intptr_t>(cb.userData));
    if (cb.state) cb.state(s, cb.userData);
}

void AVTranscoder2::Content::reportError(int errorNo, const char* text) {
    const Callbacks cb = currentCallbacks();
    tessara::traceLine("[SDK]AVTranscoder2 errorNo:%d  userData:%" PRIdPTR "\n", errorNo,
                 reinterpret_cast<intptr_t>(cb.userData));
    if (cb.error) cb.error(errorNo, text, cb.userData);
}

void AVTranscoder2::Content::reportFinish(int completed) {
    const Callbacks cb = currentCallbacks();
    if (cb.finish) cb.finish(completed, cb.userData);
}

void AVTranscoder2::Content::reportProgress(bool final) {
    float percent = 100.0f;
    if (!final) {
        const Clock::time_point now = Clock::now();
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - lastProgress).count();
        if (elapsed <= kProgressIntervalMs) return;
        lastProgress = now;
        const AVFormatContext* context = input->formatContext();
        percent = sourcePercent(maxPacketMs, containerStartMs(context), containerDurationMs(context));
    }
    const Callbacks cb = currentCallbacks();
    if (cb.percent) cb.percent(percent, cb.userData);
    if (cb.progress) cb.progress(sourceIndex, percent, cb.userData);
}

// ---- set-up ----------------------------------------------------------------------------------

void AVTranscoder2::Content::setUp() {
    maxPacketMs = 0;
    extent = {};
    offsetMs = 0;
    sourceIndex = 0;
    formatName.clear();
    videoLane.close();
    video.encodeStage.reset();
    video = VideoBlock{};
    audio = AudioBlock{};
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
    if (bestVideo != -1 && config.hasVideo && !isAudioFile(config.inputPath)) {
        setUpVideo(bestVideo, encoders);
    }
    if (config.hasAudio) {
        const int bestAudio = input->bestAudioStream();
        if (bestAudio != -1) setUpAudio(bestAudio, encoders);
    }
    if (!video.present && !audio.present) {
        failSetUp(kErrorFileOpen, kFileOpenText);
        return;
    }
    ++sourceIndex;
    if (config.trim && config.startMs > 0 && !seekToStart()) {
        failSetUp(kErrorStartTime, kStartTimeText);
        return;
    }
    formatName = outputFormatFor(extension);
    output.emplace(config.outputPath, encoders, [](AVStream*) { return true; }, formatName);
    if (!output->isOpen()) {
        log(kTag, "the output cannot be written: " + output->openFailure());
        failSetUp(kErrorFileOpen, kFileOpenText);
        return;
    }
    postRunStep();
    state = 1;
    reportState(kStateRunning);
}

void AVTranscoder2::Content::applyVideoExtensionRules() {
    tessara::traceLine("suffix:%s\n", extension.c_str());
    Transcoder2VideoConfig& v = config.video;
    if (extension == "mxf") {
        DnxhdProfile profile;
        const bool found =
            DnxhdProfileTable::instance().findDnxhdProfile(v.width, v.height, v.bitRate, profile) == 0;
        if (found) {
            v.codecId = AV_CODEC_ID_DNXHD;
            v.bitRate = profile.bitRateMbps * 1000000;
            // A profile without a frame rate keeps the configured one.
            if (profile.frameRateNum > 0 && profile.frameRateDen > 0) {
                v.frameRateNum = profile.frameRateNum;
                v.frameRateDen = profile.frameRateDen;
                v.frameRate = static_cast<float>(v.frameRateNum) / static_cast<float>(v.frameRateDen);
            }
            video.encoderTimeBase = AVRational{v.frameRateDen, v.frameRateNum};
        } else {
            v.codecId = AV_CODEC_ID_H264;
            v.frameRateNum = 24;
            v.frameRateDen = 1;
            v.frameRate = 24.0f;
            video.encoderTimeBase = AVRational{1, 24};
        }
    } else if (extension == "trp") {
        video.encoderTimeBase = AVRational{v.frameRateDen, v.frameRateNum};
    }
}

bool AVTranscoder2::Content::setUpVideo(int index, std::vector<AVCodecContext*>& encoders) {
    AVStream* stream = input->stream(static_cast<unsigned>(index));
    video.decoder = Decoder(stream, setDecoderThreads, {});
    if (!video.decoder.isOpen()) return false;
    video.rotation = compat::rotationDegrees(stream);
    video.encoderTimeBase = kDefaultVideoTimeBase;
    applyVideoExtensionRules();

    const bool mxf = extension == "mxf";
    const AVCodecContext* decoder = video.decoder.codecContext();
    VideoParams params = video_params_from(decoder);
    params.codecId = config.video.codecId;
    // The chain ends in a Format stage, so the encoder is told the format that its pictures
    // will have: a full-range or 10-bit decoder format would have it misread them.
    params.pixelFormat = mxf ? AV_PIX_FMT_YUV422P : AV_PIX_FMT_YUV420P;
    const FrameSize size = LimitsTable::encodableSize(config.video.codecId, params.pixelFormat,
                                                      config.mode == 2 && !mxf,
                                                      {config.video.width, config.video.height});
    config.video.width = size.width;
    config.video.height = size.height;
    params.width = config.video.width;
    params.height = config.video.height;
    const OptionMap options{{"b", std::to_string(config.video.bitRate)}};
    const Transcoder2VideoConfig settings = config.video;
    const AVRational timeBase = video.encoderTimeBase;
    const ColourDescription colour = colour_of(decoder);
    const PictureSize upright = rotated_size(
        video.rotation,
        {static_cast<uint32_t>(decoder->width), static_cast<uint32_t>(decoder->height)});
    const bool resampled = upright.width != static_cast<uint32_t>(settings.width) ||
                           upright.height != static_cast<uint32_t>(settings.height);
    video.encoder = Encoder(
        params,
        with_encoded_colour(
            [settings, timeBase, mxf](AVCodecContext* context) {
                context->time_base = timeBase;
                applyVideoCodecSettings(context, settings, mxf);
                return true;
            },
            colour, colour_stage_format(colour, decoder->pix_fmt), resampled),
        options, config.mode == 2 && !mxf);
    if (!video.encoder.isOpen()) {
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
    audio.decoder = Decoder(input->stream(static_cast<unsigned>(index)), {}, {});
    if (!audio.decoder.isOpen()) return false;
    audio.encoderTimeBase = AVRational{1, config.audio.sampleRate};

    AudioParams params = audio_params_from(audio.decoder.codecContext());
    params.codecId = config.audio.codecId;
    params.channelLayout = compat::defaultChannelMask(config.audio.channels);
    params.sampleRate = config.audio.sampleRate;
    const AVRational timeBase = audio.encoderTimeBase;
    audio.encoder = Encoder(
        params,
        [timeBase](AVCodecContext* context) {
            context->time_base = timeBase;
            return true;
        },
        {});
    if (!audio.encoder.isOpen()) {
        audio.decoder.close();
        return false;
    }
    const AVCodecContext* encoder = audio.encoder.codecContext();
    AudioParams target = params;
    target.sampleFormat = encoder->sample_fmt;
    target.frameSize = encoder->frame_size > 0 ? encoder->frame_size : 1024;
    audio.resampler = AudioTranscoder(target);
    audio.present = true;
    audio.inputIndex = index;
    audio.outputIndex = video.present ? 1 : 0;
    encoders.push_back(audio.encoder.codecContext());
    return true;
}

bool AVTranscoder2::Content::seekToStart() {
    const int index = video.present ? video.inputIndex : audio.inputIndex;
    if (input->stream(static_cast<unsigned>(index)) == nullptr) return false;
    // The trim counts from the start of the media.
    return input->seekToKeyFrame(index, mediaInstantUs(input->formatContext(), config.startMs));
}

void AVTranscoder2::Content::failSetUp(int errorNo, const char* text) {
    releasePipeline();
    busy = false;
    reportError(errorNo, text);
    state = 0;
    reportState(kStateIdle);
}

// ---- run -------------------------------------------------------------------------------------

void AVTranscoder2::Content::runStep() {
    if (output->refused()) {
        finishJob(Ending::Failed);
        return;
    }
    if (state == 0 || ThreadPool::unloading()) {
        endOfSource(true);
        return;
    }
    PacketPtr packet = input->read();
    if (!packet) {
        const ReadOutcome outcome = input->afterEmptyRead();
        if (outcome == ReadOutcome::Retry) {
            postRunStep();
            return;
        }
        if (outcome == ReadOutcome::GiveUp) log(kTag, "too many read errors, the source ends here.");
        endOfSource(false);
        return;
    }
    const int index = packet->stream_index;
    bool goOn = true;
    if (audio.present && index == audio.inputIndex) {
        goOn = takeAudioPacket(std::move(packet));
    } else if (video.present && index == video.inputIndex) {
        goOn = takeVideoPacket(std::move(packet));
    }
    if (!goOn) {
        endOfSource(false);
        return;
    }
    reportProgress(false);
    postRunStep();
}

// Records the packet's time; false when it lies at or past the trim end (the packet is unused).
bool AVTranscoder2::Content::notePacket(const AVPacket& packet) {
    const AVRational timeBase = input->stream(static_cast<unsigned>(packet.stream_index))->time_base;
    extent.see(packet, timeBase);
    const std::optional<int64_t> time = packetTimeMs(packet, timeBase);
    if (!time) return true;
    maxPacketMs = std::max(maxPacketMs, *time);
    return !(config.trim && *time >= mediaInstantUs(input->formatContext(), config.endMs) / 1000);
}

bool AVTranscoder2::Content::takeAudioPacket(PacketPtr packet) {
    if (!notePacket(*packet)) return false;
    for (FramePtr& frame : audio.decoder.decode(std::move(packet))) decodeAudioFrame(std::move(frame));
    return true;
}

bool AVTranscoder2::Content::takeVideoPacket(PacketPtr packet) {
    if (!notePacket(*packet)) return false;
    if (!videoLane.isOpen()) videoLane.open(video.decoder, video.filter, "video");
    videoLane.decode(std::move(packet));
    takeVideoPictures();
    return true;
}

// The lane's stages work on while the next packets are read: takes what they have ready.
void AVTranscoder2::Content::takeVideoPictures() {
    for (VideoLane::Decoded& decoded : videoLane.decoded()) {
        filterAndEncode(std::move(decoded.picture));
    }
    if (videoLane.overlapped()) {
        for (FramePtr& filtered : videoLane.filtered()) encodeVideo(std::move(filtered));
    }
}

void AVTranscoder2::Content::decodeAudioFrame(FramePtr frame) {
    fixChannelLayout(frame.get());
    for (FramePtr& converted : audio.resampler.convert(std::move(frame))) {
        encodeAudio(std::move(converted));
    }
}

void AVTranscoder2::Content::encodeAudio(FramePtr frame) {
    const int64_t sourceStart = av_rescale_q(offsetMs, kMilliseconds, audio.encoderTimeBase);
    const int64_t offset = std::max(sourceStart, audio.nextPts - audio.sourceSamples);
    const int samples = frame->nb_samples;
    write(audio.encoder.encodeShifted(std::move(frame), offset), audio.outputIndex);
    audio.sourceSamples += samples;
    audio.nextPts = offset + audio.sourceSamples;
}

// An empty frame drains the graph.
void AVTranscoder2::Content::filterAndEncode(FramePtr frame) {
    if (frame && !video.filter.isValid()) {
        Transcoder2ChainSettings chain;
        chain.rotation = video.rotation;
        chain.target = PictureSize{static_cast<uint32_t>(config.video.width),
                                   static_cast<uint32_t>(config.video.height)};
        chain.caption = config.caption;
        chain.frameRateNum = config.video.frameRateNum;
        chain.frameRateDen = config.video.frameRateDen;
        chain.outputExtension = extension;
        const AVCodecContext* decoder = video.decoder.codecContext();
        chain.decoderCodecId = decoder->codec_id;
        FilterStageList stages;
        append_colour_stages(stages, frame.get(), decoder);
        FilterStageList fitted = transcoder2_chain(chain);
        stages.insert(stages.end(), fitted.begin(), fitted.end());
        video.filter = VideoFilter(filter_source_params(decoder), std::move(stages));
    }
    if (!video.filter.isValid()) return;
    videoLane.filter(std::move(frame));
    for (FramePtr& filtered : videoLane.filtered()) encodeVideo(std::move(filtered));
}

void AVTranscoder2::Content::encodeVideo(FramePtr frame) {
    frame->pict_type = AV_PICTURE_TYPE_NONE;
    const AVRational frameTimeBase{config.video.frameRateDen, config.video.frameRateNum};
    const AVRational timeBase = video.encoderTimeBase;
    const int64_t pts = av_rescale_q(offsetMs, kMilliseconds, timeBase) +
                        av_rescale_q(frame->pts, frameTimeBase, timeBase);
    if (!video.encodeStage) {
        video.encodeStage = std::make_unique<EncodeStage>(
            video.encoder, picturesWithin(*frame, kQueuedPictureBytes, kQueuedPictures), "video");
    }
    video.encodeStage->encodeAt(std::move(frame), pts);
    write(video.encodeStage->ready(), video.outputIndex);
}

void AVTranscoder2::Content::write(PacketList packets, int outputIndex) {
    for (PacketPtr& packet : packets) {
        packet->stream_index = outputIndex;
        output->write(std::move(packet));
    }
}

// ---- end of a source -------------------------------------------------------------------------

void AVTranscoder2::Content::endOfSource(bool stopped) {
    const bool last = config.sources.empty();
    drainSource();
    // A stopped job ends here too. Without the encoders' last packets the container's header
    // stays incomplete: FLAC's stream info would state no length at all.
    if (last || stopped) drainEncoders();
    offsetMs += sourceLengthMs(input->formatContext(), extent);
    closeSource();
    if (!stopped && !last) {
        if (openNextSource() == 0) {
            postRunStep();
            return;
        }
        // The job ends here: what the resampler and the encoders hold is already part of it.
        drainEncoders();
    }
    finishJob(stopped ? Ending::Stopped : Ending::Completed);
}

// Pictures and samples that the current source's decoders still hold belong to that source.
void AVTranscoder2::Content::drainSource() {
    if (video.decoder.isOpen()) {
        if (!videoLane.isOpen()) videoLane.open(video.decoder, video.filter, "video");
        for (VideoLane::Decoded& decoded : videoLane.drainDecoder()) {
            filterAndEncode(std::move(decoded.picture));
        }
    }
    // The graph is rebuilt for the next source: what it holds goes out now.
    if (video.filter.isValid()) {
        videoLane.filter(FramePtr{});
        for (FramePtr& filtered : videoLane.drainFilter()) encodeVideo(std::move(filtered));
    }
    videoLane.logTimes();
    if (audio.decoder.isOpen()) {
        for (FramePtr& frame : audio.decoder.flush()) decodeAudioFrame(std::move(frame));
    }
}

void AVTranscoder2::Content::drainEncoders() {
    if (video.present && video.encoder.isOpen()) {
        write(video.encodeStage ? video.encodeStage->finish() : video.encoder.flush(),
              video.outputIndex);
    }
    if (audio.present && audio.encoder.isOpen()) {
        const AudioTranscoder::LastFrame last = lastFrameFor(audio.encoder.codecContext());
        for (FramePtr& frame : audio.resampler.drain(last)) encodeAudio(std::move(frame));
        write(audio.encoder.flush(), audio.outputIndex);
    }
}

void AVTranscoder2::Content::closeSource() {
    videoLane.close();
    input->close();
    video.decoder.close();
    audio.decoder.close();
    video.filter.reset();
    if (audio.encoder.isOpen()) audio.encoder.resetTimestamps();
    audio.sourceSamples = 0;
}

int AVTranscoder2::Content::openNextSource() {
    if (config.sources.empty()) return -1;
    const std::string path = takeFront(config.sources);
    input.emplace(path, OptionMap{});
    if (!input->isOpen()) return refuseSource(path, "cannot be opened");
    // A block whose stream this source lacks takes no packets from it; the decoder it keeps is
    // the previous source's, already drained.
    if (video.present) video.inputIndex = -1;
    if (audio.present) audio.inputIndex = -1;
    const int bestVideo = jobVideoStream(*input, path);
    if (bestVideo != -1 && config.hasVideo && video.encoder.isOpen()) {
        AVStream* stream = input->stream(static_cast<unsigned>(bestVideo));
        video.decoder = Decoder(stream, setDecoderThreads, {});
        if (!video.decoder.isOpen()) return refuseSource(path, "has a video stream that cannot be decoded");
        video.rotation = compat::rotationDegrees(stream);
        video.present = true;
        video.inputIndex = bestVideo;
    }
    if (config.hasAudio && audio.encoder.isOpen()) {
        const int bestAudio = input->bestAudioStream();
        if (bestAudio != -1) {
            audio.decoder = Decoder(input->stream(static_cast<unsigned>(bestAudio)), {}, {});
            if (!audio.decoder.isOpen()) {
                return refuseSource(path, "has an audio stream that cannot be decoded");
            }
            audio.present = true;
            audio.inputIndex = bestAudio;
            audio.encoderTimeBase = AVRational{1, config.audio.sampleRate};
        }
    }
    if (video.inputIndex == -1 && audio.inputIndex == -1) {
        log(kTag, "source " + redactUrl(path) + " has no stream for the output: nothing of it is used.");
    }
    ++sourceIndex;
    maxPacketMs = 0;
    extent = {};
    return 0;
}

// A later source that gives nothing is reported, not skipped: the job ends with what the
// earlier sources gave.
int AVTranscoder2::Content::refuseSource(const std::string& path, std::string_view why) {
    log(kTag, "source " + redactUrl(path) + " " + std::string(why) + ": the merge ends here.");
    reportError(kErrorFileOpen, kFileOpenText);
    state = 0;
    reportState(kStateIdle);
    return -2;
}

void AVTranscoder2::Content::releasePipeline() {
    input.reset();
    output.reset();
    videoLane.close();
    video.encodeStage.reset();
    video = VideoBlock{};
    audio = AudioBlock{};
}

void AVTranscoder2::Content::finishJob(Ending ending) {
    const SinkVerdict verdict = output->conclude(ending);
    const bool nothingKept = verdict.nothingWritten();
    releasePipeline();
    returnFreeMemory();
    // From here on only reports: a start() made from inside them may already take the content.
    busy = false;
    switch (verdict.ending) {
        case Ending::Completed:
            reportProgress(true);
            reportFinish(1);
            break;
        case Ending::Stopped:
            reportFinish(0);
            break;
        case Ending::Failed:
            log(kTag, nothingKept ? "nothing of the sources was written: the merge fails."
                                  : "the output could not be written.");
            reportError(kErrorFileOpen, kFileOpenText);
            reportFinish(0);
            break;
    }
    state = 0;
    reportState(kStateIdle);
    tessara::traceLine("transcode merge end...\n");
}

// ---- the instance ----------------------------------------------------------------------------

AVTranscoder2::AVTranscoder2() : content_(std::make_unique<Content>()) {}

AVTranscoder2::~AVTranscoder2() { stopAndWait(); }

void AVTranscoder2::setCallback(StateFn state, FinishFn finish, ErrorFn error, PercentFn percent,
                                ProgressFn progress, void* userData) {
    std::lock_guard lock(content_->callbackMutex);
    content_->callbacks = Callbacks{state, finish, error, percent, progress, userData};
}

int AVTranscoder2::start(Transcoder2Config config) {
    printStartDump(config);
    Content& c = *content_;
    std::lock_guard lock(c.startMutex);
    if (c.busy) return 0;
    c.video.present = false;
    c.audio.present = false;
    c.config = std::move(config);
    const int result = checkConfig(c.config);
    if (result != 0) return result;
    Transcoder2VideoConfig& v = c.config.video;
    if (c.config.hasVideo && (v.frameRateNum <= 0 || v.frameRateDen <= 0)) {
        const AVRational rate = encodingFrameRate(v.frameRate);
        v.frameRateNum = rate.num;
        v.frameRateDen = rate.den;
    }
    c.busy = true;
    c.lastProgress = Clock::now();
    try {
        c.worker.post([&c] { c.setUp(); });
    } catch (const std::exception& e) {
        log(kTag, std::string("the job cannot be started: ") + e.what());
        c.busy = false;
        return NotStarted;
    }
    return 0;
}

int AVTranscoder2::stop() {
    Content& c = *content_;
    // Posted, so that the stop lands between two steps, and behind a set-up still queued.
    if (c.busy) c.worker.post([&c] { c.state = 0; });
    return 0;
}

bool AVTranscoder2::isBusy() const { return content_->busy; }

void AVTranscoder2::stopAndWait() {
    stop();
    for (;;) {
        // Seen idle before the marker is queued: the step that ended the job is ahead of it.
        const bool idle = !content_->busy;
        std::packaged_task<void()> marker([] {});
        std::future<void> passed = marker.get_future();
        content_->worker.post(std::move(marker));
        passed.wait();
        if (idle) return;
    }
}

}  // namespace tessara
