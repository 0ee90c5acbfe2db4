#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include <sys/stat.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include "media/colour.h"
#include "media/compat.h"
#include "exec/log.h"
#include "media/media_time.h"
#include "media/metadata.h"
#include "media/utils.h"
#include "mediainfo/encoder_policy.h"
#include "mediainfo/limits_table.h"
#include "transcoder/transcode_chain.h"
#include "transcoder/transcode_config.h"
#include "transcoder/transcode_content.h"

namespace tessara {
namespace {

constexpr std::string_view kTag = LogTag::avtranscoder;
// How far into a source its pictures' times are read to tell a variable rate.
constexpr size_t kScannedPictures = 120;
constexpr int kScannedPackets = 2000;
constexpr double kFinestKeptRate = 1000.0;

// An absent option reads as an empty string. A pad without an explicit x or y therefore does not
// equal "0" and stays in the chain.
std::string optionOf(const FilterStage& stage, const std::string& key) {
    const auto found = stage.options.find(key);
    return found != stage.options.end() ? found->second : std::string();
}

// A pad that adds no border changes no pixel, yet it copies every picture that it cannot pad
// in place, and a decoder's pictures (still referenced by the decoder) never qualify. So when
// the scale stage already gives the target size, the pad stage is left out.
void dropEmptyPad(FilterStageList& stages) {
    // Starts at 1 because each pass looks at a stage and the one before it; a list of fewer than
    // two stages is left as it is.
    for (size_t i = 1; i < stages.size(); ++i) {
        const FilterStage& scale = stages[i - 1];
        const FilterStage& pad = stages[i];
        if (scale.filterName != "scale" || pad.filterName != "pad") continue;
        // The values are compared as text. Scale 640x360 followed by pad 640x360 at 0,0 is
        // dropped; scale 480x360 followed by pad 640x360 at 80,0 stays, and so does a pad that
        // writes the same size in another form.
        if (optionOf(pad, "x") == "0" && optionOf(pad, "y") == "0" &&
            optionOf(pad, "w") == optionOf(scale, "w") &&
            optionOf(pad, "h") == optionOf(scale, "h")) {
            stages.erase(stages.begin() + static_cast<std::ptrdiff_t>(i));
        }
        // Ends at the first scale and pad pair, dropped or not. After an erase the references
        // above no longer name the same stages, so the loop must not go on with them.
        return;
    }
}

// Tells which pixel format the colour stages leave behind, so that buildFilterChain can see
// whether the encoder still needs a conversion after them.
AVPixelFormat colourStageFormat(const AVFrame* picture, const AVCodecContext* decoder) {
    return colour_stage_format(colour_of(picture, colour_of(decoder)),
                               static_cast<AVPixelFormat>(picture->format));
}

// Whether the chain resamples the decoded pictures on their way to `target` (scaling converts
// their range), judged from the decoder's size before the first picture.
bool picturesResampled(const AVCodecContext* decoder, int rotation, PictureSize target) {
    const PictureSize decoded{static_cast<uint32_t>(decoder->width),
                              static_cast<uint32_t>(decoder->height)};
    // The fit is compared with the size after rotation, so that a quarter turn alone does not
    // count as scaling.
    const PictureSize upright = rotated_size(rotation, decoded);
    const PictureFit fit = fitPicture(upright, target);
    return fit.width != upright.width || fit.height != upright.height;
}

// A job given no size writes the source at the size it is shown, with square pixels.
void takeShownSize(VideoSettings& video, const FileInput& input, AVStream* stream,
                   const AVCodecContext* decoder, int rotation) {
    const AVRational sampleAspect =
        av_guess_sample_aspect_ratio(input.formatContext(), stream, nullptr);
    const PictureSize storage{static_cast<uint32_t>(std::max(decoder->width, 0)),
                              static_cast<uint32_t>(std::max(decoder->height, 0))};
    const PictureSize shown = squarePixelSize(
        storage, sampleAspect, rotation,
        {static_cast<uint32_t>(kMaxOutputWidth), static_cast<uint32_t>(kMaxOutputHeight)});
    video.width = static_cast<int>(shown.width);
    video.height = static_cast<int>(shown.height);
    log(kTag, "no size given: the source's shown size " + std::to_string(video.width) + "x" +
                  std::to_string(video.height));
}

const char* scanText(SourceScan scan) {
    switch (scan) {
        case SourceScan::TopFieldFirst: return "top field first";
        case SourceScan::BottomFieldFirst: return "bottom field first";
        default: return "pictures flagged interlaced";
    }
}

// Whether the first pictures of a regular file's stream come at a variable rate (see
// comesAtVariableRate), read from a second opening of the file, so that the job's own input
// stays where it is. Pictures that a frame-rate stage would pass one for one keep it: their
// output stays as it was with the rate given.
bool firstPicturesVary(const std::string& path, int streamIndex, AVRational rate) {
    // Only a regular file can be read twice: a pipe's packets would be taken from the job.
    struct stat status {};
    if (path.find("://") != std::string::npos || ::stat(path.c_str(), &status) != 0 ||
        !S_ISREG(status.st_mode)) {
        return false;
    }
    FileInput scan(path, OptionMap{});
    const AVStream* stream = scan.stream(static_cast<unsigned>(streamIndex));
    if (!scan.isOpen() || stream == nullptr) return false;
    std::vector<int64_t> times;
    for (int packets = 0; times.size() < kScannedPictures && packets < kScannedPackets; ++packets) {
        PacketPtr packet = scan.read();
        if (!packet) break;
        if (packet->stream_index == streamIndex && packet->pts != AV_NOPTS_VALUE) {
            times.push_back(packet->pts);
        }
    }
    return comesAtVariableRate(std::move(times), stream->time_base, rate);
}

// Pictures that keep their own times are counted in the stream's finest rate (its r_frame_rate,
// up to 1000 a second) where that is finer than its average one: two pictures within one tick
// of the average rate would otherwise fall together and the second be left out.
AVRational keptTimesBase(const AVStream& stream, AVRational averageBase) {
    const double finest = framesPerSecond(stream.r_frame_rate);
    if (finest <= 1.0 / av_q2d(averageBase) || finest > kFinestKeptRate) return averageBase;
    return av_inv_q(stream.r_frame_rate);
}

// The encoder's own reason, for the line that ends the job.
std::string openFailure(const Encoder& encoder) {
    // An error of 0 means that the encoder gave no code, and the line then reads "refused; the job
    // fails."
    const int error = encoder.openError();
    return (error != 0 ? errorText(error) : std::string("refused")) + "; the job fails.";
}

}  // namespace

// Lets go of the users before their source: the input goes last, because the decoder and the audio
// lane were opened on its streams. It may run on a pipeline that is only partly set up. Indices
// and active flags are not touched here; resetRun does that.
void AVTranscoder::Content::releasePipeline() {
    videoLane.close();
    // With zero streams this just drops the frames and packets still waiting; beginRun sets the
    // real count.
    timeline.reset(0);
    lastPushedPicture.reset();
    videoFilter.reset();
    videoDecoder.reset();
    videoEncodeStage.reset();
    videoEncoder = Encoder();
    audioLane = AudioLane();
    copiedVideoTiming.reset();
    output.reset();
    input.reset();
}

void AVTranscoder::Content::resetRun() {
    releasePipeline();
    outputFormatName.clear();
    position = 0;
    rotation = 0;
    videoActive = false;
    audioActive = false;
    inputVideoIndex = outputVideoIndex = -1;
    inputAudioIndex = outputAudioIndex = -1;
    copiedStreams.clear();
    clipStartUs = kUnboundedStart;
    clipEndUs = kUnboundedEnd;
    streamEnded.clear();
    firstPushedPictureUs.reset();
    lastPushedPicture.reset();
    videoShift.reset();
    lastVideoPts.reset();
    videoWritten = false;
    pictureTimesKept = false;
    clipReached = false;
    shownBeforeClip = false;
    sourceClock.reset();
    copyKeyFrameUs.reset();
}

// False means that the job has already been ended or failed here, so the caller just returns. The
// cancel check comes first, so a job cancelled while it waited opens no input.
bool AVTranscoder::Content::beginSetup() {
    if (job.cancelled()) {
        endJob(JobEnd::Stopped, nullptr);
        return false;
    }
    resetRun();
    input.emplace(settings.inputPath, OptionMap{});
    if (!input->isOpen()) {
        // The input path may be a URL, so it goes through redactUrl before it reaches the log.
        log(kTag, "the input cannot be opened: " + redactUrl(settings.inputPath));
        failSetup(kErrorFileOpen, kFileOpenText);
        return false;
    }
    placeClip();
    return true;
}

// The clip counts from the start of the media; the cuts compare it with stream times.
void AVTranscoder::Content::placeClip() {
    if (!settings.clip) return;
    const AVFormatContext* format = input->formatContext();
    // A start of 0 leaves the bound unbounded, which trimAudioFrame takes as no cut at the front;
    // seekToStart skips its seek in the same case. The end is placed whatever the start is.
    if (settings.start > 0) clipStartUs = mediaInstantUs(format, settings.start);
    clipEndUs = mediaInstantUs(format, settings.end);
}

MediaWindow AVTranscoder::Content::clipWindow() const {
    MediaWindow window;
    window.fromUs = settings.clip && settings.start > 0 ? clipStartUs
                                                        : mediaStartUs(input->formatContext());
    window.toUs = clipEndUs;
    return window;
}

ContextHook AVTranscoder::Content::carriedMetadata(std::vector<int> streams, int64_t atUs) const {
    // Output streams in order: the transcoder's video and audio where present.
    streams.erase(std::remove(streams.begin(), streams.end(), -1), streams.end());
    MediaWindow window = clipWindow();
    window.atUs = atUs;
    return metadataHook(input->formatContext(), std::move(streams), window);
}

bool AVTranscoder::Content::outputOpened() {
    if (output->isOpen()) return true;
    // The reason has to be read before failSetup, which destroys the output that holds it.
    log(kTag, "the output cannot be written: " + output->openFailure());
    failSetup(kErrorFileOpen, kFileOpenText);
    return false;
}

// Releases the pipeline before it reports the failure, so the input and output objects are gone by
// the time the job is told.
void AVTranscoder::Content::failSetup(int errorNo, const char* text) {
    releasePipeline();
    job.fail({errorNo, text});
}

// The stream count must equal the number of output streams. The timeline waits for a first
// timestamp from each slot, so a slot that no stream fills would hold everything back until the
// limit on arrivals is reached.
void AVTranscoder::Content::beginRun(int streams, Task firstStep) {
    timeline.reset(streams);
    streamEnded.assign(static_cast<size_t>(streams), false);
    // The step captures this object, which therefore has to outlive the job's calls to it.
    job.run([this, firstStep] { (this->*firstStep)(); });
}

bool AVTranscoder::Content::setUpVideo(std::vector<AVCodecContext*>& encoders) {
    const int index = jobVideoStream(*input, settings.inputPath);
    if (index == -1 || !settings.video) return true;
    AVStream* stream = input->stream(static_cast<unsigned>(index));
    videoDecoder.emplace(stream, videoDecoderHook(), OptionMap{}, settings.mode == 2);
    if (!videoDecoder->isOpen()) {
        log(kTag, "the video decoder (" + std::string(avcodec_get_name(stream->codecpar->codec_id)) +
                      ") did not open: the job fails.");
        videoDecoder.reset();
        return false;
    }
    VideoSettings& video = settings.videoSettings;
    const AVCodecContext* decoder = videoDecoder->codecContext();
    rotation = compat::rotationDegrees(stream);
    if (isSourceSize(video)) takeShownSize(video, *input, stream, decoder, rotation);
    if (isSourceRate(video)) {
        const AVRational rate = sourceFrameRate(*stream);
        video.frameRate = static_cast<float>(av_q2d(rate));
        video.frameRateNum = rate.num;
        video.frameRateDen = rate.den;
        pictureTimesKept = keepsPictureTimes(outputExtension, video.codecId) &&
                           firstPicturesVary(settings.inputPath, index, rate);
    }
    videoTimeBase = frameTimeBase(video);
    if (pictureTimesKept) videoTimeBase = keptTimesBase(*stream, videoTimeBase);
    applyMxfVideoRule(video, videoTimeBase, outputExtension);

    VideoEncoderRequest request{video,         videoTimeBase,        outputExtension,
                                settings.mode, settings.rateControl, settings.profile};
    VideoParams params = videoEncoderParams(kTranscoderVideoPolicy, decoder, request);
    // The decoder is opened at the stream's rate; a codec that reads another one from its
    // headers may read its clock (MPEG-4 Part 2 on a 30000-tick clock without a fixed rate
    // reads 30000/1), which FFmpeg 7's libvpx wrapper turns into pictures that last no time.
    // The encoder then runs at the job's own rate, which the Fps stage gives its pictures.
    if (av_cmp_q(params.frameRate, stream->r_frame_rate) != 0) {
        params.frameRate = AVRational{request.video.frameRateNum, request.video.frameRateDen};
    }
    video = request.video;
    const bool resampled = picturesResampled(
        decoder, rotation,
        {static_cast<uint32_t>(video.width), static_cast<uint32_t>(video.height)});
    videoEncoder =
        openVideoEncoder(kTranscoderVideoPolicy, decoder, params, std::move(request), resampled);
    if (!videoEncoder.isOpen()) {
        log(kTag, "the video encoder (" + std::string(avcodec_get_name(params.codecId)) + ", " +
                      std::to_string(params.width) + "x" + std::to_string(params.height) +
                      ") did not open: " + openFailure(videoEncoder));
        videoDecoder.reset();
        return false;
    }
    inputVideoIndex = index;
    outputVideoIndex = 0;
    videoActive = true;
    encoders.push_back(videoEncoder.codecContext());
    return true;
}

// Must run after setUpVideo, because the audio's output index depends on videoActive. The return
// value has the same meaning as there: true also when there is no audio to produce.
bool AVTranscoder::Content::setUpAudio(std::vector<AVCodecContext*>& encoders) {
    const int index = input->bestAudioStream();
    if (index == -1 || !settings.audio) return true;
    AVStream* stream = input->stream(static_cast<unsigned>(index));
    const AudioSettings& audio = settings.audioSettings;
    AudioParams output;
    output.codecId = audio.codecId;
    output.channelLayout = compat::defaultChannelMask(audio.channels);
    output.sampleRate = audio.sampleRate;
    const AudioLane::Opening opening =
        audioLane.open(stream, output, audioEncoderOptions(kTranscoderAudioPolicy, audio.bitRate),
                       kTranscoderAudioPolicy.lane);
    if (opening == AudioLane::Opening::DecoderFailed) {
        log(kTag, "the audio decoder (" + std::string(avcodec_get_name(stream->codecpar->codec_id)) +
                      ") did not open: the job fails.");
        return false;
    }
    if (opening == AudioLane::Opening::EncoderFailed) {
        log(kTag, "the audio encoder (" + std::string(avcodec_get_name(output.codecId)) + ", " +
                      std::to_string(audio.channels) + " channels, " +
                      std::to_string(audio.sampleRate) + " Hz, " + std::to_string(audio.bitRate) +
                      " bit/s) did not open: " + openFailure(audioLane.encoder()));
        return false;
    }
    // One tick per sample, so a time in this base is a sample count: at 48000 Hz half a second is
    // 24000.
    audioTimeBase = AVRational{1, audio.sampleRate};
    inputAudioIndex = index;
    // Matches the place of the audio encoder in the list: second after a video encoder, otherwise
    // first.
    outputAudioIndex = videoActive ? 1 : 0;
    audioActive = true;
    encoders.push_back(audioLane.encoder().codecContext());
    return true;
}

bool AVTranscoder::Content::seekToStart() {
    if (!settings.clip || settings.start <= 0) return true;
    const int index = videoActive ? inputVideoIndex : inputAudioIndex;
    const AVStream* stream = input->stream(static_cast<unsigned>(index));
    if (stream == nullptr) return false;
    return input->seekToKeyFrame(index, clipStartUs, settings.mode == 1 ? copiedPrerollUs(stream) : 0);
}

// The checks shared by both setups. The seek comes after the stream check, and the output's format
// name is set last, in time for the caller to open the output with it.
bool AVTranscoder::Content::readyForOutput(bool hasStreams) {
    if (!hasStreams) {
        // The MXF text fits the case where audio was set up but video was not; setupTranscode
        // reports that as having no streams.
        log(kTag, outputExtension == "mxf" && audioActive
                      ? "the input has no video stream for an MXF output: the job fails."
                      : "the input has no stream that the job was asked to produce: the job fails.");
        failSetup(kErrorFileOpen, kFileOpenText);
        return false;
    }
    if (!seekToStart()) {
        log(kTag, "the seek to the clip start failed: the job fails.");
        failSetup(kErrorStartTime, kStartTimeText);
        return false;
    }
    outputFormatName = outputFormatFor(outputExtension);
    return true;
}

void AVTranscoder::Content::setupTranscode() {
    if (!beginSetup()) return;
    std::vector<AVCodecContext*> encoders;
    // A stream the job set out to produce and cannot is not left out in silence.
    if (!setUpVideo(encoders) || !setUpAudio(encoders)) {
        failSetup(kErrorFileOpen, kFileOpenText);
        return;
    }
    if (!readyForOutput((videoActive || audioActive) && (outputExtension != "mxf" || videoActive)))
        return;
    const std::vector<int> streams = {videoActive ? inputVideoIndex : -1,
                                      audioActive ? inputAudioIndex : -1};
    output.emplace(settings.outputPath, encoders, [](AVStream*) { return true; }, outputFormatName,
                   carriedMetadata(streams, 0));
    if (!outputOpened()) return;
    beginRun(static_cast<int>(encoders.size()), &Content::transcodeStep);
}

void AVTranscoder::Content::setupFastCopy() {
    if (!beginSetup()) return;
    const int video = jobVideoStream(*input, settings.inputPath);
    if (video != -1 && settings.video) {
        inputVideoIndex = video;
        outputVideoIndex = static_cast<int>(copiedStreams.size());
        videoActive = true;
        copiedStreams.push_back(video);
    }
    const int audio = input->bestAudioStream();
    if (audio != -1 && settings.audio) {
        inputAudioIndex = audio;
        outputAudioIndex = static_cast<int>(copiedStreams.size());
        audioActive = true;
        copiedStreams.push_back(audio);
    }
    if (!readyForOutput(videoActive || audioActive)) return;
    copyKeyFrameUs = input->keyFrameUs();
    const auto initialise = [this](AVStream* stream) {
        const AVStream* source = input->stream(
            static_cast<unsigned>(copiedStreams.at(static_cast<size_t>(stream->index))));
        if (avcodec_parameters_copy(stream->codecpar, source->codecpar) < 0) return false;
        stream->codecpar->codec_tag = 0;
        stream->time_base = source->time_base;
        stream->avg_frame_rate = source->avg_frame_rate;
        stream->r_frame_rate = source->r_frame_rate;
        // FFmpeg 5 keeps the rotation in the display matrix; without it a portrait phone
        // video would come out lying on its side.
        if (stream->index == outputVideoIndex) compat::copyRotation(source, stream);
        return true;
    };
    // The copy begins at the key frame before the clip: the clip's chapters lie that far in.
    const int64_t leadUs = copyKeyFrameUs ? clipWindow().fromUs - *copyKeyFrameUs : 0;
    output.emplace(settings.outputPath, static_cast<unsigned>(copiedStreams.size()), initialise,
                   outputFormatName, carriedMetadata(copiedStreams, std::max<int64_t>(leadUs, 0)));
    if (!outputOpened()) return;
    beginRun(static_cast<int>(copiedStreams.size()), &Content::fastCopyStep);
}

void AVTranscoder::Content::buildFilterChain(const AVFrame* picture) {
    if (videoFilter.isValid()) return;
    const AVCodecContext* decoder = videoDecoder->codecContext();
    VideoParams source = filter_source_params(decoder);
    // The picture itself tells its size and format; the context may not have caught up.
    source.width = picture->width;
    source.height = picture->height;
    source.pixelFormat = static_cast<AVPixelFormat>(picture->format);
    source.timeBase = videoFrameTimeBase();

    const VideoSettings& video = settings.videoSettings;
    TranscodeChainSettings chain;
    chain.source = {static_cast<uint32_t>(source.width), static_cast<uint32_t>(source.height)};
    chain.rotation = rotation;
    AVFrame* shaped = const_cast<AVFrame*>(picture);  // read only; the call takes no const
    chain.sampleAspect = av_guess_sample_aspect_ratio(
        input->formatContext(), input->stream(static_cast<unsigned>(inputVideoIndex)), shaped);
    chain.target = {static_cast<uint32_t>(video.width), static_cast<uint32_t>(video.height)};
    chain.caption = settings.caption;
    chain.frameRateNum = video.frameRateNum;
    chain.frameRateDen = video.frameRateDen;
    chain.constantRate = !pictureTimesKept;
    if (outputExtension == "mxf") {
        chain.outputFormat = AV_PIX_FMT_YUV422P;
    } else if (videoEncoder.isHardware()) {
        chain.outputFormat = AV_PIX_FMT_NV12;
    } else if (videoEncoder.pixelFormat() != colourStageFormat(picture, decoder)) {
        chain.outputFormat = videoEncoder.pixelFormat();
    }
    FilterStageList stages;
    // Fields are woven back into pictures before any stage moves or resamples their lines.
    const AVStream* stream = input->stream(static_cast<unsigned>(inputVideoIndex));
    const SourceScan scan =
        sourceScan(stream->codecpar->field_order, compat::frameInterlaced(picture));
    FilterStageList deinterlace;
    if (append_deinterlace_stage(deinterlace, scan)) {
        log(kTag, std::string("interlaced source: deinterlaced (bwdif, ") + scanText(scan) + ")");
        // bwdif reads lines of three pictures at once and trusts them to share one size, which
        // the buffer source does not enforce: a picture whose size changes mid-stream is brought
        // back to the first one's (pictures of that size pass the scaler untouched).
        stages.push_back(scale_stage("deinterlace_size", static_cast<uint32_t>(source.width),
                                     static_cast<uint32_t>(source.height)));
        stages.insert(stages.end(), deinterlace.begin(), deinterlace.end());
    }
    append_colour_stages(stages, picture, decoder);
    FilterStageList fitted = transcoder_chain(chain);
    dropEmptyPad(fitted);
    stages.insert(stages.end(), fitted.begin(), fitted.end());
    videoFilter = VideoFilter(source, std::move(stages));
}

}  // namespace tessara
