// MuxedDts: the repair of decoding times that do not rise, applied to each packet in the
// muxer's time base just before the muxer takes it, as FFmpeg's command line does.
//
// A damaged file (a repeated range, a capture glitch) gives a packet whose dts lies at or
// before its predecessor's; the muxer refuses it, and with it every later packet. The repair
// moves such a dts up to the next tick the container accepts (the same tick where it allows
// equal dts), raising the pts with it where the pts would fall below; a packet whose dts lies
// after its pts gets both set to the middle of its pts, its dts and the next tick. Only the
// timing of audio, video and subtitle streams is repaired, and none for a container without
// timestamps. Used by one thread at a time, with its output.
#pragma once

#include <cstdint>
#include <vector>

struct AVFormatContext;
struct AVPacket;

namespace tessara {

class MuxedDts {
public:
    // Follows the streams of the muxer context (borrowed only for this call).
    void open(const AVFormatContext* context);
    // Repairs the packet of its stream; true when one of its timestamps was changed.
    bool repair(AVPacket& packet);
    // Packets repaired since opening.
    unsigned repaired() const { return repaired_; }

private:
    struct Stream {
        bool timed = false;           // audio, video or subtitles
        int64_t last = INT64_MIN;     // the last dts handed to the muxer; INT64_MIN: none yet
    };
    std::vector<Stream> streams_;
    bool strict_ = true;              // a dts must lie above the one before, not only at it
    bool timestamps_ = true;
    unsigned repaired_ = 0;
};

}  // namespace tessara
