/*
 * Chains decoding, channel layout repair, resampling and encoding, with the caller moving the
 * frames from one step to the next. open() must succeed before frames are converted or encoded,
 * because the resampler's target is read from the opened encoder. Decoded frames go through
 * convert() and then encode(), which runs the encoder directly or hands frames to the optional
 * stage. At the end the order is flushDecoder(), convert() on what it returned, then drain(). All
 * state sits in one heap block, so moving a lane leaves the stage's reference to the encoder
 * intact.
 */
#include "media/audio_lane.h"

#include <optional>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/samplefmt.h>
}

#include "media/compat.h"

namespace tessara {
namespace {

// The frame size of a resampler feeding an encoder that takes frames of any size.
constexpr int kDefaultFrameSize = 1024;

// How many samples the frame's buffers hold, which may exceed its nb_samples.
int sampleCapacity(const AVFrame* frame) {
    const auto format = static_cast<AVSampleFormat>(frame->format);
    const int bytes = av_get_bytes_per_sample(format);
    // A planar frame's linesize[0] covers one channel, an interleaved one's covers all of them:
    // 4096 bytes of interleaved 16-bit stereo give 4096 / (2 * 2) = 1024 samples.
    const int channels = av_sample_fmt_is_planar(format) != 0 ? 1 : compat::channelCount(frame);
    if (bytes <= 0 || channels <= 0) return 0;
    return frame->linesize[0] / (bytes * channels);
}

bool wantsFixedFrameSize(AVCodecID codec) {
    return codec == AV_CODEC_ID_AC3 || codec == AV_CODEC_ID_WMAV2;
}

// False when the frame is to be dropped.
bool repairLayout(AVFrame* frame, bool defaultLayout) {
    if (compat::channelMask(frame) != 0) return true;
    const int channels = compat::channelCount(frame);
    if (defaultLayout) {
        if (channels > 0) {
            compat::setChannelMask(frame, compat::defaultChannelMask(channels), channels);
        }
        // Under this rule a frame without any channel is kept, unchanged.
        return true;
    }
    // The layout must describe the frame's own channels, whatever the output has.
    compat::setChannelMask(frame, 0, channels);
    return compat::channelCount(frame) != 0;
}

}  // namespace

// Members in the order of their dependence: the stage borrows the encoder and ends first.
struct AudioLane::Parts {
    AudioLaneRules rules;
    Decoder decoder;
    Encoder encoder;
    AudioTranscoder resampler;
    // Empty until encodeOnThread(); while it is empty, encode() runs the encoder on the caller's
    // thread.
    std::optional<EncodeStage> stage;
};

CodecContextHook audioTimeBaseHook(int sampleRate) {
    return [sampleRate](AVCodecContext* context) {
        context->time_base = AVRational{1, sampleRate};
        return true;
    };
}

AudioLane::AudioLane() : parts_(std::make_unique<Parts>()) {}
// A moved-from lane has no parts, so it may only be destroyed, assigned to or opened again.
AudioLane::AudioLane(AudioLane&&) noexcept = default;
AudioLane& AudioLane::operator=(AudioLane&&) noexcept = default;
AudioLane::~AudioLane() = default;

AudioLane::Opening AudioLane::open(AVStream* source, AudioParams output,
                                   const OptionMap& options, AudioLaneRules rules) {
    parts_ = std::make_unique<Parts>();
    parts_->rules = rules;
    parts_->decoder = Decoder(source, {}, OptionMap{});
    if (!parts_->decoder.isOpen()) return Opening::DecoderFailed;
    // Only the codec, layout and rate of `output` are used; the other parameters come from the
    // source's decoder.
    AudioParams params = audio_params_from(parts_->decoder.codecContext());
    params.codecId = output.codecId;
    params.channelLayout = output.channelLayout;
    params.sampleRate = output.sampleRate;
    parts_->encoder = Encoder(params, audioTimeBaseHook(params.sampleRate), options);
    if (!parts_->encoder.isOpen()) {
        parts_->decoder = Decoder();
        return Opening::EncoderFailed;
    }
    // The resampler aims at what the opened encoder settled on, which may differ from the
    // parameters requested.
    const AVCodecContext* encoder = parts_->encoder.codecContext();
    AudioParams target = params;
    target.sampleFormat = encoder->sample_fmt;
    target.channelLayout = compat::channelMask(encoder);
    target.frameSize = encoder->frame_size > 0 ? encoder->frame_size : kDefaultFrameSize;
    parts_->resampler = AudioTranscoder(target);
    return Opening::Opened;
}

// Frames still held by the old decoder are lost unless flushDecoder() ran first. If the new source
// has another format, rate or layout, the resampler notices at its next frame and rebuilds itself.
bool AudioLane::reopen(AVStream* source) {
    parts_->decoder = Decoder(source, {}, OptionMap{});
    return parts_->decoder.isOpen();
}

// Asks the encoder alone, so it stays true after closeDecoder() or a failed reopen().
bool AudioLane::isOpen() const { return parts_->encoder.isOpen(); }

bool AudioLane::hasDecoder() const { return parts_->decoder.isOpen(); }

void AudioLane::repairLayouts(FrameList& frames) const {
    for (auto it = frames.begin(); it != frames.end();) {
        if (repairLayout(it->get(), parts_->rules.defaultLayoutRepair)) {
            ++it;
        } else {
            it = frames.erase(it);
        }
    }
}

FrameList AudioLane::decode(PacketPtr packet) {
    FrameList frames = parts_->decoder.decode(std::move(packet));
    repairLayouts(frames);
    return frames;
}

FrameList AudioLane::flushDecoder() {
    if (!parts_->decoder.isOpen()) return {};
    FrameList frames = parts_->decoder.flush();
    repairLayouts(frames);
    return frames;
}

void AudioLane::closeDecoder() { parts_->decoder.close(); }

AVRational AudioLane::decodedTimeBase() const {
    const AVCodecContext* decoder = parts_->decoder.codecContext();
    return decoder != nullptr ? decoder->time_base : AVRational{1, 1};
}

FrameList AudioLane::convert(FramePtr frame) { return parts_->resampler.convert(std::move(frame)); }

FrameList AudioLane::drainConverter() {
    return parts_->resampler.drain(lastFrameFor(parts_->encoder.codecContext()));
}

void AudioLane::encodeOnThread(size_t queued) {
    // Only the first call after open() takes effect; a later `queued` value is ignored.
    if (!parts_->stage) parts_->stage.emplace(parts_->encoder, queued, "audio");
}

PacketList AudioLane::encode(FrameList frames) {
    const AVCodecContext* encoder = parts_->encoder.codecContext();
    const bool fixedSize = parts_->rules.fixedFrameCodecs && encoder != nullptr &&
                           wantsFixedFrameSize(encoder->codec_id);
    PacketList packets;
    for (FramePtr& frame : frames) {
        // With a frame size of 1536, a 500-sample frame whose buffers hold 1536 is set to 1536.
        // The capacity check keeps the count from running past the buffers.
        if (fixedSize && frame->nb_samples != encoder->frame_size &&
            sampleCapacity(frame.get()) >= encoder->frame_size) {
            frame->nb_samples = encoder->frame_size;
        }
        if (parts_->stage) {
            parts_->stage->encode(std::move(frame));
        } else {
            packets.splice(packets.end(), parts_->encoder.encode(std::move(frame)));
        }
    }
    // Packets collected here may belong to frames from earlier calls; finishEncoder() returns the
    // rest.
    if (parts_->stage) packets.splice(packets.end(), parts_->stage->ready());
    return packets;
}

PacketList AudioLane::encodeShifted(FramePtr frame, int64_t offset) {
    return parts_->encoder.encodeShifted(std::move(frame), offset);
}

PacketList AudioLane::finishEncoder() {
    return parts_->stage ? parts_->stage->finish() : parts_->encoder.flush();
}

PacketList AudioLane::drain() {
    // The resampler's remainder must be encoded before finishEncoder() flushes the encoder.
    PacketList packets = encode(drainConverter());
    packets.splice(packets.end(), finishEncoder());
    return packets;
}

void AudioLane::restartSampleCount() {
    if (parts_->encoder.isOpen()) parts_->encoder.resetTimestamps();
}

const Decoder& AudioLane::decoder() const { return parts_->decoder; }
const Encoder& AudioLane::encoder() const { return parts_->encoder; }

}  // namespace tessara
