// Plumbing shared by the decoders and the encoder: the context hook, the option dictionary,
// one open call and the two receive loops (frames out of a decoder, packets out of an encoder).
//
// The loops stop when the codec wants more input or has ended, and never report those two as
// errors. The buffer handed in is the one FFmpeg fills; it is kept for the next call while
// nothing arrived into it, and handed out (the caller's buffer becomes empty) when a frame or
// packet did. Everything here runs on the caller's thread and takes no lock.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "media/file_input.h"  // OptionMap
#include "media/handles.h"

extern "C" {
#include <libavutil/rational.h>
}

struct AVBufferRef;
struct AVCodec;
struct AVCodecContext;
struct AVDictionary;

namespace tessara {

// Called with a freshly allocated context before it is opened; false aborts the opening.
using CodecContextHook = std::function<bool(AVCodecContext*)>;

// A new reference to the same buffer (av_buffer_ref); empty for an empty source.
[[nodiscard]] BufferRefPtr newReference(const BufferRefPtr& buffer);

// The options as a dictionary (an empty map gives an empty handle). At the first entry that
// FFmpeg refuses, its error text is logged under `tag` and nothing is returned.
std::optional<DictionaryPtr> makeOptions(const OptionMap& options, std::string_view tag);

// avcodec_open2 with a private copy of `options`: FFmpeg consumes the entries it uses, and a
// failed open empties the dictionary altogether, so every attempt must start from the original.
int openCodec(AVCodecContext* context, const AVCodec* codec, const AVDictionary* options);

// The send half of a decoder: an empty packet logs "invalid packet.", an unopened decoder
// (null context) "invalid instance.", both under `tag`, and nothing is sent. Otherwise the
// packet (taken over, released before returning) is rescaled from `inputTimeBase` to
// `packetTimeBase` and sent; the result is avcodec_send_packet's.
std::optional<int> sendPacket(AVCodecContext* context, PacketPtr packet, AVRational inputTimeBase,
                              AVRational packetTimeBase, std::string_view tag);

// FFmpeg 5's decoders set the context's time base from the frame rate once they decode a
// picture (1/50 for 25 fps H.264 or MPEG-2, which count in fields), and pictures carry the time
// base their packets were sent in. So a decoder sends every packet in the time base it opened
// with and moves each picture's times to the context's current one with this, so that the
// first pictures and the later ones count alike.
void rescaleFrameTimes(AVFrame* frame, AVRational from, AVRational to);

// Whether a receive failure other than "needs input" / "end of stream" is logged.
enum class ReceiveFailure { Silent, Logged };

// Receives decoded frames into `buffer` and hands each one to `deliver`, which appends it (or
// whatever it turns it into) to `out`, or drops it. An empty `deliver` appends the frame as it is.
using FrameDelivery = std::function<void(FramePtr frame, FrameList& out)>;
void receiveFrames(AVCodecContext* context, FramePtr& buffer, FrameList& out,
                   const FrameDelivery& deliver, std::string_view tag, ReceiveFailure failure);

// Receives encoded packets into `buffer` and appends them to `out`. After a failure the buffer
// is dropped, so the next call starts with a fresh packet.
void receivePackets(AVCodecContext* context, PacketPtr& buffer, PacketList& out,
                    std::string_view tag, ReceiveFailure failure);

}  // namespace tessara
