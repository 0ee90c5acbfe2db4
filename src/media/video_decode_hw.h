// VideoDecodeHW: one video stream decoded on a GPU, its pictures copied back to system memory.
//
// ProbeHardware tries the hardware decoders of the stream's codec in a fixed order and keeps
// the first that opens; afterwards decode and reset hand out frames in system memory, so the
// rest of the pipeline treats them like software-decoded ones. Pts are in the stream's own
// time base. An instance that holds no decoder answers "invalid instance.". Used by one thread
// (FFmpeg calls back into it through the context's `opaque` while decoding).
#pragma once

#include <vector>

#include "media/codec_loop.h"

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/pixfmt.h>
#include <libavutil/rational.h>
}

struct AVCodecHWConfig;
struct AVStream;

namespace tessara {

class VideoDecodeHW {
public:
    VideoDecodeHW() = default;
    VideoDecodeHW(VideoDecodeHW&& other) noexcept;
    VideoDecodeHW& operator=(VideoDecodeHW&& other) noexcept;
    VideoDecodeHW(const VideoDecodeHW&) = delete;
    VideoDecodeHW& operator=(const VideoDecodeHW&) = delete;
    virtual ~VideoDecodeHW();

    // 0 or more when a hardware decoder for `stream` (borrowed) was opened, -1 when none was.
    int ProbeHardware(AVStream* stream);
    // Frames in system memory that `packet` completed; possibly empty.
    FrameList decode(PacketPtr packet);
    // Drains the decoder at the end of the stream. The codec is not reset: a drained hardware
    // decoder takes no further packets.
    FrameList reset();
    // Borrowed; null when no decoder is held.
    AVCodecContext* codecContext() const { return codecContext_.get(); }
    bool isOpen() const { return codecContext_ != nullptr; }
    // The hardware format of the chosen candidate; AV_PIX_FMT_NONE when none was chosen.
    AVPixelFormat hardwarePixelFormat() const { return hardwarePixelFormat_; }
    // Drops the device and the decoder.
    void release();

private:
    friend struct VideoDecodeHWTestPeer;

    int tryCandidate(const AVStream* stream, const AVCodec* decoder, AVPixelFormat hardwareFormat);
    bool prepareContext(const AVStream* stream, const AVCodec* decoder);
    bool setUpHardware(const AVCodec* decoder);
    int openContext(const AVCodec* decoder);
    int createHardwareFrames(AVHWDeviceType type, AVPixelFormat hardwareFormat);
    void releaseHardwareFrames();
    FrameList receive();
    static AVPixelFormat getFormat(AVCodecContext* context, const AVPixelFormat* offered);

    BufferRefPtr hardwareDevice_;
    // View of the frame pool that the context holds; set while pictures lie in GPU memory.
    AVHWFramesContext* hardwareFrames_ = nullptr;
    AVPixelFormat hardwarePixelFormat_ = AV_PIX_FMT_NONE;
    AVRational inputTimeBase_{0, 1};
    CodecContextPtr codecContext_;
};

// The hardware configurations of `decoder` that a candidate with `hardwareFormat` may use, in
// FFmpeg's order: only those whose pictures arrive in that format. Any other configuration
// would open a decoder whose every picture the candidate then refuses.
std::vector<const AVCodecHWConfig*> usableHardwareConfigs(const AVCodec* decoder,
                                                          AVPixelFormat hardwareFormat);

// A copy of a GPU picture in system memory, with the picture's properties; empty when the
// picture is not in a pool or the transfer (or the copy of the properties) failed.
FramePtr downloadFrame(const AVFrame* picture);

}  // namespace tessara
