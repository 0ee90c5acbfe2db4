// AudioLane: the audio path of a job, from the source's packets to the output's packets: a
// decoder, a resampler to the encoder's sample format, layout, rate and frame size, and the
// encoder, which may run on a thread of its own (EncodeStage).
//
// A job opens the lane once, on its first source, and reopens only the decoder for each later
// source: the resampler and the encoder carry on, so no sample is lost or repeated between
// sources. Timestamps are the job's business: decoded frames keep the decoder's, the encoder
// numbers samples one after the other (see Encoder), and the job moves the result. Used on
// its job's thread only; movable, and the encoder keeps its address when the lane is moved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

extern "C" {
#include <libavutil/rational.h>
}

#include "media/audio_transcoder.h"
#include "media/codec_loop.h"
#include "media/decoder.h"
#include "media/encode_stage.h"
#include "media/encoder.h"
#include "media/handles.h"
#include "media/utils.h"

struct AVStream;

namespace tessara {

// The rules in which the jobs' audio lanes differ.
struct AudioLaneRules {
    // AC-3 and WMA v2 are handed every frame at exactly the encoder's frame size (the
    // resampler's frames may carry fewer samples than their buffers hold).
    bool fixedFrameCodecs = false;
    // A decoded frame without a channel layout gets the default layout of its channel count;
    // otherwise it is marked as that many channels in no order, and one without any channel
    // is dropped.
    bool defaultLayoutRepair = false;
};

// Time base 1 / sample rate on an audio encoder's context.
CodecContextHook audioTimeBaseHook(int sampleRate);

class AudioLane {
public:
    enum class Opening { Opened, DecoderFailed, EncoderFailed };

    // A closed lane: no decoder, no encoder.
    AudioLane();
    AudioLane(AudioLane&&) noexcept;
    AudioLane& operator=(AudioLane&&) noexcept;
    ~AudioLane();

    // Opens the decoder of `source` and an encoder for `output`'s codec, channel layout and
    // sample rate (the sample format follows the source's; the encoder settles it), with the
    // time base 1 / rate and `options`. Anything not opened is closed again.
    Opening open(AVStream* source, AudioParams output, const OptionMap& options,
                 AudioLaneRules rules);
    // The decoder of the next source; the resampler and the encoder stay. False when it does
    // not open (the lane then has no decoder).
    bool reopen(AVStream* source);
    bool isOpen() const;
    bool hasDecoder() const;

    // One packet of the source: the frames it completes, each with a channel layout.
    FrameList decode(PacketPtr packet);
    // The frames the decoder still holds; it takes packets again afterwards.
    FrameList flushDecoder();
    void closeDecoder();
    // The time base of decoded frames; 1/1 without a decoder.
    AVRational decodedTimeBase() const;

    // Resamples one decoded frame into whole frames of the encoder's size.
    FrameList convert(FramePtr frame);
    // Everything the resampler still holds, the last frame finished as the encoder accepts.
    FrameList drainConverter();

    // From here on the encoder runs on a thread of its own, with at most `queued` frames
    // waiting for it.
    void encodeOnThread(size_t queued);
    // Encodes the frames (numbered by the encoder's sample counter) and returns the packets
    // that are ready.
    PacketList encode(FrameList frames);
    // Encodes one frame at the sample counter + `offset`, on the caller's thread.
    PacketList encodeShifted(FramePtr frame, int64_t offset);
    // The encoder's last packets: it waits for the thread, if any, and flushes the encoder.
    PacketList finishEncoder();
    // drainConverter() encoded, then finishEncoder().
    PacketList drain();
    // The encoder's sample counter starts again from 0.
    void restartSampleCount();

    const Decoder& decoder() const;
    const Encoder& encoder() const;

private:
    struct Parts;
    void repairLayouts(FrameList& frames) const;
    std::unique_ptr<Parts> parts_;
};

}  // namespace tessara
