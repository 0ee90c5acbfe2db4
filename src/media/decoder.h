// Decoder: FFmpeg's software decoder for one audio or video stream.
//
// Opened in the constructor; an instance that failed to open answers "invalid instance." and
// empty lists. Packets are taken over and released; frames come back in decoding order with
// pts in the time base of codecContext(); a picture without any timestamp (a raw stream whose
// demuxer gives none) gets a best_effort_timestamp one frame after the previous picture's, and
// so does one drained at the end whose guessed time would not come after the previous one.
// Draining at the end of a stream (flush) leaves the
// decoder ready for more packets, so it also serves after a seek. One thread at a time.
#pragma once

#include <cstdint>
#include <optional>

#include "media/codec_loop.h"

extern "C" {
#include <libavutil/rational.h>
}

struct AVFrame;
struct AVStream;

namespace tessara {

class Decoder {
public:
    Decoder() = default;
    // Decodes `stream` (borrowed; it must outlive this call). The codec's time base is
    // 1/frame rate for video and 1/sample rate for audio; `hook` runs last before opening.
    Decoder(AVStream* stream, CodecContextHook hook, const OptionMap& options);
    // Opens a context filled by `initialise`, for packets in `inputTimeBase`.
    Decoder(CodecContextHook initialise, AVRational inputTimeBase, const OptionMap& options);
    Decoder(Decoder&& other) noexcept;
    Decoder& operator=(Decoder&& other) noexcept;
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    ~Decoder();

    bool isOpen() const { return codecContext_ != nullptr; }
    // Borrowed; null when not open.
    AVCodecContext* codecContext() const { return codecContext_.get(); }
    AVRational inputTimeBase() const { return inputTimeBase_; }

    // Frames that `packet` completed; empty when the codec needs more input.
    FrameList decode(PacketPtr packet);
    // Every frame still held by the codec; the decoder accepts packets again afterwards.
    FrameList flush();
    // Drains (discarding the frames) and releases the codec.
    void close();

private:
    FrameList receive();
    void stampUntimedPicture(AVFrame* frame);

    CodecContextPtr codecContext_;
    AVRational inputTimeBase_{0, 1};
    AVRational packetTimeBase_{0, 1};  // in which packets are sent: the stream's, if known
    FramePtr currentFrame_;
    std::optional<int64_t> nextPictureUs_;  // where a picture without any time goes
};

}  // namespace tessara
