/*
 * Routes one stream's packets to either a GPU decoder or a software one, both held in Impl behind
 * a pointer. The constructor settles the side and records it in useHardware; decode, flush and
 * codecContext read that flag on each call. A hardware decoder that later fails is therefore not
 * replaced by the software one.
 */
#include "media/video_decoder.h"

#include "media/decoder.h"
#include "exec/log.h"
#include "media/video_decode_hw.h"

namespace tessara {

struct VideoDecoder::Impl {
    bool useHardware = false;
    Decoder software;
    VideoDecodeHW hardware;

    ~Impl() {
        hardware.release();
        software.close();
    }
};

VideoDecoder::VideoDecoder(AVStream* stream, CodecContextHook hook, const OptionMap& options,
                           bool preferHardware)
    : impl_(std::make_unique<Impl>()) {
    if (preferHardware) {
        impl_->hardware = VideoDecodeHW();
        // A negative result falls through to the software decoder below; success returns early,
        // leaving `software` default-constructed and `hook` and `options` unused.
        if (impl_->hardware.ProbeHardware(stream) >= 0) {
            impl_->useHardware = true;
            return;
        }
    }
    impl_->software = Decoder(stream, std::move(hook), options);
}

VideoDecoder::VideoDecoder(VideoDecoder&& other) noexcept = default;
VideoDecoder& VideoDecoder::operator=(VideoDecoder&& other) noexcept = default;
VideoDecoder::~VideoDecoder() = default;

FrameList VideoDecoder::decode(PacketPtr packet) {
    // The constructor sets impl_, so it is null only after this object has been moved from.
    if (!impl_) {
        log(LogTag::decoder, "invalid instance.");
        return {};
    }
    if (impl_->useHardware) return impl_->hardware.decode(std::move(packet));
    return impl_->software.decode(std::move(packet));
}

FrameList VideoDecoder::flush() {
    if (!impl_) {
        log(LogTag::decoder, "invalid instance.");
        return {};
    }
    if (impl_->useHardware) return impl_->hardware.reset();
    return impl_->software.flush();
}

AVCodecContext* VideoDecoder::codecContext() const {
    if (!impl_) return nullptr;
    return impl_->useHardware ? impl_->hardware.codecContext() : impl_->software.codecContext();
}

bool VideoDecoder::useHardware() const { return impl_ && impl_->useHardware; }

}  // namespace tessara
