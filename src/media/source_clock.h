// SourceClock: the timestamps of one input's packets made continuous where the input's clock
// starts again, as FFmpeg's command line makes them before copying.
//
// Two MPEG transport streams joined byte by byte, clips glued together, or a capture that
// restarted its clock give packets whose times jump back (or far ahead) in the middle of the
// file. A packet whose dts lies more than a tenth of a second before what its stream reached
// (where the container's clock cannot restart, of the video stream, else the audio one), or, in
// a container whose clock may restart (FFmpeg's AVFMT_TS_DISCONT: MPEG-TS, MPEG-PS, FLV, Ogg), more
// than 10 s either way from where its stream was due, moves the rest of the input,
// every stream alike, so that it goes on where that stream was due: the way a merge places
// its next source after the one before. The output repairs a single dts that goes back less
// (MuxedDts). Used by one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

struct AVFormatContext;
struct AVPacket;

namespace tessara {

class SourceClock {
public:
    // Moves the packet, read from `context` (borrowed for this call only), by the offset found
    // so far; true when it is the first of a new part of the input (the offset changed). The
    // first call follows the context's streams from then on.
    bool place(const AVFormatContext* context, AVPacket& packet);
    // For the next input.
    void reset() { *this = SourceClock{}; }
    // The offset added to every packet, in microseconds.
    int64_t offsetUs() const { return offsetUs_; }
    unsigned jumps() const { return jumps_; }

private:
    void open(const AVFormatContext* context);

    struct Stream {
        int num = 0, den = 1;           // the stream's time base
        bool timed = false;             // audio or video
        int64_t frameUs = 0;            // a packet's length when it states none
        std::optional<int64_t> nextUs;  // where the next packet is due
        std::optional<int64_t> reachedUs;  // the latest dts so far
    };
    std::vector<Stream> streams_;
    bool opened_ = false;
    int leading_ = -1;  // the video stream, else the audio one, whose jumps back count
    bool restarts_ = false;
    int64_t offsetUs_ = 0;
    std::optional<int64_t> lastUs_;  // the last dts of any stream
    unsigned jumps_ = 0;
};

}  // namespace tessara
