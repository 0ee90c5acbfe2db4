// The media's own time line: where it begins, how long it lasts and at which rate its pictures
// come, as every job reads them.
//
// A time that a host gives (a snapshot's instant, a clip's start and end) counts from the start
// of the media, as the duration does: the container's start time is the origin. A file's
// streams stamp their packets on the container's clock, which an MPEG-TS or MPEG-PS starts
// anywhere, so these helpers move between the two. Pure functions, safe on any thread.
#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/rational.h>
}

struct AVFormatContext;
struct AVPacket;
struct AVStream;

namespace tessara {

// The container's start time in microseconds; 0 when it states none.
int64_t mediaStartUs(const AVFormatContext* context);

// The instant `mediaMs` milliseconds into the media, in microseconds on the stream clock.
int64_t mediaInstantUs(const AVFormatContext* context, int64_t mediaMs);

// The same instant as a timestamp of `stream`, for seeking.
int64_t mediaInstantIn(const AVFormatContext* context, const AVStream* stream, int64_t mediaMs);

// How far before an instant a seek aims. Formats that seek by decoding time (all but those
// flagged AVFMT_SEEK_TO_PTS) would land on a reordered stream's packets of that instant after
// the pictures shown at it were sent; FFmpeg's own command line allows 3/23 s for this.
int64_t seekLeadUs(const AVFormatContext* context);

// True when the container's duration is a guess from the file size and the stated bit rate,
// which a raw stream of variable bit rate gets wrong by orders of magnitude.
bool durationIsEstimated(const AVFormatContext* context);

// Follows the packets of one stream (or several on one clock) and measures how long they
// last. Microseconds on the stream clock; 0 while no packet had a time.
class PacketSpan {
public:
    void see(const AVPacket& packet, AVRational timeBase);
    bool empty() const { return !seen_; }
    int64_t firstUs() const { return firstUs_; }
    // The latest end (time + duration) among the packets.
    int64_t endUs() const { return endUs_; }
    // One stream's length: the sum of its packets' durations when each had one and the times
    // leave no hole longer than a packet (a raw stream's made-up times may leave a frame's hole
    // after its first picture), else from the first packet's time to the latest end (a stream
    // that sends its pictures and sound in bursts keeps the silent stretches between them).
    int64_t lengthUs() const;

private:
    bool seen_ = false;
    int64_t firstUs_ = 0;
    int64_t endUs_ = 0;
    int64_t durationSumUs_ = 0;
    int64_t longestUs_ = 0;
    bool everyDurationKnown_ = true;
};

// A stream's rate as frames per second, with its fraction (30000/1001 gives 29.97); 0 for
// an unset rate.
double framesPerSecond(AVRational rate);

// The fraction an encoder is given for a configured rate: 24000/1001, 30000/1001 or
// 60000/1001 for a rate within 0.05 % of one of them, which no fraction of small terms
// expresses; otherwise the nearest fraction whose terms are at most 120 (at most 65535 for a
// rate above 120, which such terms cannot reach).
AVRational encodingFrameRate(double framesPerSecond);

}  // namespace tessara
