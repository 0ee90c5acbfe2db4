// AudioTranscoder: converts decoded audio to an encoder's sample format, channel layout and
// sample rate, and cuts the result into frames of exactly the encoder's frame size.
//
// The libswresample context is built from the first frame and rebuilt when a frame arrives in
// another format, rate or layout; samples held between calls are never lost or repeated, and
// drain() hands out what is still held when the stream ends. Output frames carry no
// timestamp. Used on its job's thread only.
#pragma once

#include "media/handles.h"
#include "media/utils.h"

struct AVCodecContext;

namespace tessara {

class AudioTranscoder {
public:
    // How drain() ends a stream whose last samples do not fill a frame.
    enum class LastFrame {
        Padded,  // completed with silence to the full frame size
        Short,   // emitted with only the samples there are
    };

    // A placeholder without frame size: convert and drain answer "invalid instance.".
    AudioTranscoder() = default;
    // `target`: format, layout, rate and frame size of the frames to produce (frame size > 0).
    explicit AudioTranscoder(const AudioParams& target) : target_(target) {}
    AudioTranscoder(AudioTranscoder&&) noexcept = default;
    AudioTranscoder& operator=(AudioTranscoder&&) noexcept = default;
    AudioTranscoder(const AudioTranscoder&) = delete;
    AudioTranscoder& operator=(const AudioTranscoder&) = delete;
    ~AudioTranscoder() = default;

    // Takes one decoded frame over (it must carry its format, rate and a channel layout) and
    // returns the whole target frames it completes, in stream order; possibly none. Up to one
    // and a half frames stay held for the next call.
    FrameList convert(FramePtr frame);

    // End of stream: returns every sample still held, as whole frames and then one last frame
    // finished as `last` says. Afterwards the transcoder starts afresh with the next frame.
    FrameList drain(LastFrame last);

    const AudioParams& target() const { return target_; }

private:
    enum class Fill { Full, Starved, Failed };

    void setup(const AVFrame* frame);
    bool feed(const AVFrame* frame, FrameList& out);
    void cut(FrameList& out);
    void flushInto(FrameList& out);
    Fill fillPending(bool flush);
    FramePtr takePending();

    AudioParams target_;
    SwrContextPtr resampler_;
    // An output frame begun but not yet full: only after a flush (format change), or when the
    // resampler hands out fewer samples than asked for.
    FramePtr pending_;
    int pendingSamples_ = 0;
};

// Short when the encoder takes a last frame below its frame size (small-last-frame or
// variable-frame-size capability), Padded otherwise or without an opened codec.
AudioTranscoder::LastFrame lastFrameFor(const AVCodecContext* encoder);

}  // namespace tessara
