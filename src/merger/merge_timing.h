// Time arithmetic of the two merge routes: how long a source lasts, how far into it a packet
// is, and the copy route's move of a packet onto the joined time line.
//
// Pure functions on FFmpeg's packet and context fields, safe on any thread. Times in
// milliseconds are signed 64-bit; "unknown" is std::nullopt, never a magic value.
#pragma once

#include <cstdint>
#include <optional>

extern "C" {
#include <libavutil/rational.h>
}

struct AVFormatContext;
struct AVPacket;

namespace tessara {

inline constexpr AVRational kMilliseconds{1, 1000};
inline constexpr AVRational kMergeMicroseconds{1, 1000000};

// The container's duration in ms; nullopt when it states none (unset, or not above 0).
std::optional<int64_t> containerDurationMs(const AVFormatContext* context);
// The container's start time in ms; 0 when it states none.
int64_t containerStartMs(const AVFormatContext* context);

// The packet's time in ms (its pts, else its dts); nullopt when it carries neither.
std::optional<int64_t> packetTimeMs(const AVPacket& packet, AVRational timeBase);

// Follows the packets read from one source and remembers the latest end (time + duration)
// among them, which stands in for the duration of a source whose container states none.
class SourceExtent {
public:
    void see(const AVPacket& packet, AVRational timeBase);
    int64_t endMs() const { return endMs_; }
    int64_t endUs() const { return endUs_; }

private:
    int64_t endMs_ = 0;
    int64_t endUs_ = 0;
};

// How far the next source is placed after this one: from the container's start to the end of
// the packets read from it, whatever the container states; the container's duration only when
// no packet told its time (0 when that duration is missing or guessed from the bit rate).
int64_t sourceLengthMs(const AVFormatContext* context, const SourceExtent& extent);
// The same in microseconds, for the copy route, which places packets to the tick.
int64_t sourceLengthUs(const AVFormatContext* context, const SourceExtent& extent);

// The joined time line of both merge routes: each source begins where the one before it ended
// (sourceLengthMs). The merger's transcoder stamps the media decoded from a source from there
// on; the copy route moves the source's packets there (placeCopiedPacket).
class JoinedTimeline {
public:
    // A packet read from the current source; its time in ms on the source's own time line
    // (nullopt when it carries none), which also counts as reached.
    std::optional<int64_t> see(const AVPacket& packet, AVRational timeBase);
    // The latest packet time of the current source, in ms on its own time line.
    int64_t reachedMs() const { return reachedMs_; }
    // Where the current source begins on the output, in ms, and in microseconds.
    int64_t sourceStartMs() const { return startMs_; }
    int64_t sourceStartUs() const { return startUs_; }
    // The current source begins `us` later (sourceMoveUs); so do the sources after it.
    void moveSource(int64_t us) {
        startUs_ += us;
        startMs_ = startUs_ / 1000;
    }

    // The offset that the audio encoder adds to its sample counter for the next frame, in
    // `timeBase` (1 / sample rate). Samples that the resampler still held when a source ended
    // come out during the next one; if a container states a duration shorter than its audio,
    // stamps from the source's start would go back in time, so the end of the last frame
    // handed in keeps them rising.
    int64_t audioOffset(AVRational timeBase) const;
    // A frame of `samples` went to the encoder with `offset`.
    void audioEncoded(int64_t offset, int samples);

    // The current source ends: the next one begins after its length, and the encoder's
    // sample counter starts again from 0.
    void endSource(const AVFormatContext* context);

private:
    int64_t startMs_ = 0;
    int64_t startUs_ = 0;
    SourceExtent extent_;
    int64_t reachedMs_ = 0;
    int64_t sourceSamples_ = 0;  // handed to the encoder since the current source began
    int64_t nextAudioPts_ = 0;   // where the last frame handed in ends
};

// Percentage of a source reached at `timeMs` on its own time line: 0 without a duration,
// otherwise counted from the container's start and kept within 0..100.
float sourcePercent(int64_t timeMs, int64_t startMs, std::optional<int64_t> durationMs);

// Copy route. Moves the packet's pts, dts and duration from its source stream's time base to
// `target` (the time base of the output stream's template, in which the file output reads
// it), adds `offsetUs` (microseconds) to the timestamps it has, then repairs it: pts never below
// dts (a dts past the pts is lowered to it, down to the next free tick), and dts at least
// `step` above `lastDts`, which is updated. A missing dts is filled from that
// rule, and so is a missing pts unless the stream is `reordered`: a picture shown after the
// ones decoded after it has no pts that its dts could give, and keeps none.
// A `lastDts` of kNoDts (the stream's first packet of the merge) holds nothing back: the
// first source keeps its reordered pictures' dts before 0, as a copy does, and the muxer keeps
// them there (or moves the whole file where it cannot).
inline constexpr int64_t kNoDts = INT64_MIN;
void placeCopiedPacket(AVPacket* packet, AVRational source, AVRational target, int64_t offsetUs,
                       int64_t& lastDts, int64_t step = 1, bool reordered = false);

// How many microseconds later than `offsetUs` a source must be placed for its first packet of
// a stream to get a dts at least `step` above the `lastDts` of the source before (as
// placeCopiedPacket counts them): 0 when it fits, or when the packet has no time. The whole
// source moves, every stream alike, rather than this packet being pressed against the last
// one, which would give two pictures of the join one time.
int64_t sourceMoveUs(const AVPacket& packet, AVRational source, AVRational target,
                     int64_t offsetUs, int64_t lastDts, int64_t step = 1);

}  // namespace tessara
