// VideoDecoder: a video stream's decoder, on the GPU when asked for and available, otherwise
// in software.
//
// The side is chosen once, in the constructor, and every call goes to it. Frames from either
// side are in system memory with pts in the time base of codecContext(). One thread at a time.
#pragma once

#include <memory>

#include "media/codec_loop.h"

struct AVStream;

namespace tessara {

class VideoDecoder {
public:
    // `hook` and `options` are used by the software side only.
    VideoDecoder(AVStream* stream, CodecContextHook hook, const OptionMap& options,
                 bool preferHardware);
    VideoDecoder(VideoDecoder&& other) noexcept;
    VideoDecoder& operator=(VideoDecoder&& other) noexcept;
    VideoDecoder(const VideoDecoder&) = delete;
    VideoDecoder& operator=(const VideoDecoder&) = delete;
    ~VideoDecoder();

    FrameList decode(PacketPtr packet);
    // Drains at the end of the stream. The software side accepts packets again afterwards;
    // the hardware side does not.
    FrameList flush();
    // Borrowed; null when neither side opened.
    AVCodecContext* codecContext() const;
    bool isOpen() const { return codecContext() != nullptr; }
    bool useHardware() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tessara
