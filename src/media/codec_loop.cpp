#include "media/codec_loop.h"

#include <algorithm>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/dict.h>
}

#include "media/compat.h"
#include "exec/log.h"

namespace tessara {
namespace {

bool isEndOfOutput(int result) { return result == AVERROR(EAGAIN) || result == AVERROR_EOF; }

// The one receive loop, for either direction: `receive` fills the buffer, `allocate` makes a
// new one when the previous was handed out, `deliver` takes a filled one over.
template <class T, class Receive, class Allocate, class Deliver>
void receiveAll(AVCodecContext* context, T& buffer, std::list<T>& out,
                Receive receive, Allocate allocate, Deliver deliver, std::string_view tag,
                ReceiveFailure failure) {
    if (context == nullptr) return;
    for (;;) {
        // Runs again after each delivery, since the buffer was moved out. If allocation fails, the
        // loop ends quietly and `out` keeps what was delivered so far.
        if (!buffer) buffer = allocate();
        if (!buffer) return;
        const int result = receive(context, buffer.get());
        if (isEndOfOutput(result)) return;
        if (result < 0) {
            // FFmpeg has unreferenced the buffer already; a fresh one is allocated next time.
            buffer.reset();
            if (failure == ReceiveFailure::Logged) logError(tag, result);
            return;
        }
        deliver(std::move(buffer), out);
    }
}

}  // namespace


BufferRefPtr newReference(const BufferRefPtr& buffer) {
    if (!buffer) return {};
    return ownBufferRef(av_buffer_ref(buffer.get()));
}

std::optional<DictionaryPtr> makeOptions(const OptionMap& options, std::string_view tag) {
    AVDictionary* dictionary = nullptr;
    for (const auto& [key, value] : options) {
        const int result = av_dict_set(&dictionary, key.c_str(), value.c_str(), 0);
        if (result < 0) {
            // No handle owns the raw dictionary yet, so the entries set before the refused one
            // must be freed here.
            av_dict_free(&dictionary);
            logError(tag, result);
            return std::nullopt;
        }
    }
    return ownDictionary(dictionary);
}

int openCodec(AVCodecContext* context, const AVCodec* codec, const AVDictionary* options) {
    AVDictionary* attempt = nullptr;
    if (options != nullptr) {
        const int copied = av_dict_copy(&attempt, options, 0);
        // A copy that fails midway can leave some entries behind, hence the free before returning.
        if (copied < 0) {
            av_dict_free(&attempt);
            return copied;
        }
    }
    // avcodec_open2 replaces `attempt` by the entries it did not use; those are dropped.
    const int result = avcodec_open2(context, codec, &attempt);
    av_dict_free(&attempt);
    return result;
}

void receiveFrames(AVCodecContext* context, FramePtr& buffer, FrameList& out,
                   const FrameDelivery& deliver, std::string_view tag, ReceiveFailure failure) {
    receiveAll(
        context, buffer, out, avcodec_receive_frame, allocFrame,
        [&deliver](FramePtr frame, FrameList& list) {
            // Calling an empty std::function would throw, so it is tested before each call.
            if (deliver) {
                deliver(std::move(frame), list);
            } else {
                list.push_back(std::move(frame));
            }
        },
        tag, failure);
}

void receivePackets(AVCodecContext* context, PacketPtr& buffer, PacketList& out,
                    std::string_view tag, ReceiveFailure failure) {
    receiveAll(
        context, buffer, out, avcodec_receive_packet, allocPacket,
        [](PacketPtr packet, PacketList& list) { list.push_back(std::move(packet)); }, tag,
        failure);
}

std::optional<int> sendPacket(AVCodecContext* context, PacketPtr packet, AVRational inputTimeBase,
                              AVRational packetTimeBase, std::string_view tag) {
    if (!packet) {
        log(tag, "invalid packet.");
        return std::nullopt;
    }
    if (context == nullptr) {
        log(tag, "invalid instance.");
        return std::nullopt;
    }
    av_packet_rescale_ts(packet.get(), inputTimeBase, packetTimeBase);
    // The packet is released on return even if the decoder answers EAGAIN and did not take it.
    // Callers should therefore receive all waiting output before sending.
    return avcodec_send_packet(context, packet.get());
}

void rescaleFrameTimes(AVFrame* frame, AVRational from, AVRational to) {
    if (frame == nullptr || av_cmp_q(from, to) == 0 || from.num <= 0 || to.num <= 0) return;
    for (int64_t* time : {&frame->pts, &frame->best_effort_timestamp, &frame->pkt_dts}) {
        if (*time != AV_NOPTS_VALUE) *time = av_rescale_q(*time, from, to);
    }
    const int64_t duration = compat::frameDuration(frame);
    // A picture that lasts any time lasts at least one tick of the coarser clock: a short last
    // picture (a few milliseconds on a clock of two ticks a picture) would otherwise last
    // nothing, and whoever reads its duration would fall back to a whole picture's.
    if (duration > 0) {
        compat::setFrameDuration(frame, std::max<int64_t>(av_rescale_q(duration, from, to), 1));
    }
}

}  // namespace tessara
