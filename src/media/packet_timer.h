// PacketTimer: timestamps for the video packets of a file that gives them none at all, such
// as a raw H.264 stream, so that they can be copied into a container.
//
// Also for reordered MPEG-1/2 video in AVI, which stores no pts: the demuxer's guesses put
// B-frames a frame off, or before their own dts.
//
// Decoding order follows from the packets' order; the order in which their pictures are shown
// does not, where pictures are reordered. A decoder works it out: each packet goes in with its
// number as pts, and the pictures come out in presentation order carrying their packet's
// number. Packets leave in file order once their picture was shown, with pts, dts and duration
// in the stream's time base (one frame per packet, dts held back by the stream's reorder
// depth from the first packet's own dts, or from 0 when it has none, so that the first ones may
// be negative). Used by one thread at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>

#include "media/decoder.h"
#include "media/handles.h"

struct AVFormatContext;
struct AVStream;

namespace tessara {

class PacketTimer {
public:
    // True when a packet of `stream` (of the input `context`) carries no time at all and the
    // stream is video, or the stream is reordered MPEG-1/2 video in AVI.
    static bool needed(const AVFormatContext* context, const AVStream* stream,
                       const AVPacket& packet);

    PacketTimer() = default;
    // `first`: the first packet's, whose dts (when it has one) the dts start from.
    PacketTimer(AVStream* stream, const AVPacket& first);

    bool isOpen() const { return decoder_.isOpen(); }
    // Takes the next packet of the stream; returns those whose times are known now.
    PacketList add(PacketPtr packet);
    // At the end of the stream: every packet still held, timed.
    PacketList flush();

private:
    void noteShown(FrameList pictures);
    PacketList release(bool all);

    Decoder decoder_;
    AVRational timeBase_{1, 25};
    int64_t frameTicks_ = 1;  // one frame in the stream's time base
    int64_t delay_ = 0;       // reorder depth in frames
    int64_t start_ = 0;       // the first packet's dts, in the stream's time base
    int64_t sent_ = 0;        // packets numbered so far
    int64_t firstHeld_ = 0;   // number of the packet at the front of held_
    int64_t shown_ = 0;       // pictures shown so far
    std::deque<PacketPtr> held_;
    std::map<int64_t, int64_t> shownAt_;  // packet number -> presentation number
};

// How a copy job times the packets of the video stream it copies: they pass as they are until
// one comes without any time at all; from then on a PacketTimer orders and times them, up to
// the end of the stream. Used by one thread at a time.
class CopiedVideoTiming {
public:
    // The packets to write after the video packet `packet` of `stream` of the input
    // `context`. `started` (when given) tells whether this packet made the timer.
    PacketList pass(const AVFormatContext* context, AVStream* stream, PacketPtr packet,
                    bool* started = nullptr);
    // At the end of the stream: the packets the timer still holds, timed; none without one.
    PacketList flush();
    // Back to passing packets as they are, for the next stream.
    void reset() { timer_.reset(); }

private:
    std::optional<PacketTimer> timer_;
};

}  // namespace tessara
