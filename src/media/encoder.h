// Encoder: one opened FFmpeg encoder for one audio or video output stream.
//
// All set-up happens in the constructor: for H.264 and HEVC video a hardware encoder may be
// tried first (in a fixed order), then FFmpeg's software encoder for the codec. A failed
// construction leaves an unopened encoder whose calls log "invalid instance." and return empty
// lists. Frames handed in are taken over; packets come back with pts and dts in the codec
// context's time base, without a stream index. Used by the one thread that runs its job.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "media/codec_loop.h"
#include "media/utils.h"

namespace tessara {

// Which timestamps encode() stamps on the frames.
enum class EncoderKind { None = 0, Video = 1, Audio = 2 };

class Encoder {
public:
    Encoder() = default;
    // The context gets the negotiated pixel format, the size, the frame rate and its inverse
    // as time base; `hook` (may be empty) runs after that and may override any of them.
    // `allowHardware` lets H.264 and HEVC try the hardware encoders first.
    Encoder(const VideoParams& params, CodecContextHook hook, const OptionMap& options,
            bool allowHardware);
    // The context gets the negotiated sample format, the layout, the rate and 1/rate as time
    // base before `hook` runs. Audio is always encoded in software.
    Encoder(const AudioParams& params, CodecContextHook hook, const OptionMap& options);
    // A video encoder that tries exactly the named encoders, in order, as hardware encoders
    // before the software one.
    static Encoder withHardwareCandidates(const VideoParams& params, CodecContextHook hook,
                                          const OptionMap& options,
                                          std::vector<std::string> candidates);
    Encoder(Encoder&& other) noexcept;
    Encoder& operator=(Encoder&& other) noexcept;
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;
    ~Encoder();

    // Video: pts = the frame counter, which then advances by one. Audio: pts = the sample
    // counter, which then advances by the frame's sample count.
    PacketList encode(FramePtr frame);
    // As encode, but an audio frame's pts is the sample counter + `offset`.
    PacketList encodeShifted(FramePtr frame, int64_t offset);
    // pts = `pts`; the counter does not move.
    PacketList encodeAt(FramePtr frame, int64_t pts);
    // Ends the stream and returns the remaining packets.
    PacketList flush();
    // Releases the codec; the encoder is unopened for good.
    void close();
    void resetTimestamps() { nextPts_ = 0; }

    bool isOpen() const { return codecContext_ != nullptr; }
    bool isHardware() const { return hardwareInUse_; }
    // Why the software encoder did not open (an AVERROR), 0 when it opened or was not tried.
    int openError() const { return openError_; }
    EncoderKind kind() const { return kind_; }
    // Borrowed; null when unopened.
    AVCodecContext* codecContext() const { return codecContext_.get(); }
    // The pixel format that frames must have when handed in: the format the encoder was
    // opened with, or for a hardware encoder the format uploaded into its pool.
    // AV_PIX_FMT_NONE when unopened.
    AVPixelFormat pixelFormat() const;

private:
    enum class Probe { Opened, SetupFailed, NoneOpened };

    Encoder(AVCodecID codecId, const CodecContextHook& parameterHook, const OptionMap& options,
            const std::vector<std::string>& hardwareCandidates, EncoderKind kind);
    Probe probeHardware(const CodecContextHook& parameterHook,
                        const std::vector<std::string>& candidates, const AVDictionary* options);
    CodecContextPtr prepareHardwareContext(const CodecContextHook& parameterHook);
    bool attachFramePool(AVCodecContext* context, const AVCodec* encoder);
    void openSoftware(AVCodecID codecId, const CodecContextHook& parameterHook,
                      const AVDictionary* options);
    PacketList send(FramePtr frame, const int64_t* pts, int64_t audioOffset);
    void stamp(AVFrame* frame, int64_t audioOffset);
    FramePtr uploadFrame(const AVFrame* frame);
    void completeDurations(PacketList& packets) const;

    CodecContextPtr codecContext_;
    EncoderKind kind_ = EncoderKind::None;
    int64_t nextPts_ = 0;
    PacketPtr pendingPacket_;
    bool hardwareRequested_ = false;
    BufferRefPtr hardwareDevice_;
    bool hardwareInUse_ = false;
    int openError_ = 0;
};

}  // namespace tessara
