// The time line of a job's output: which input instant becomes time 0, and the cuts that make
// an output begin and end where its clip says.
//
// TimeOrigin collects the first timestamp of every stream that the output carries and fixes
// the earliest of them as the common origin, so that streams keep their distance from each
// other instead of each starting at 0. The trimming helpers cut decoded audio at a given
// instant to the sample. Used on one job's thread; no locks.
#pragma once

#include <cstdint>
#include <limits>
#include <list>
#include <optional>
#include <vector>

extern "C" {
#include <libavutil/rational.h>
}

#include "media/handles.h"

namespace tessara {

// Microseconds, the unit in which instants of different streams are compared.
inline constexpr AVRational kMicroseconds{1, 1000000};

// A timestamp together with the time base it counts in.
struct StreamTime {
    int64_t value = 0;
    AVRational timeBase{1, 1};
};

class TimeOrigin {
public:
    // Forgets everything; `streams` slots wait for their first timestamp.
    void reset(int streams);
    // The first call per slot with a timestamp other than AV_NOPTS_VALUE counts.
    void note(int slot, int64_t timestamp, AVRational timeBase);
    bool hasFirst(int slot) const;
    // The slot's first timestamp in microseconds; nullopt before one was noted.
    std::optional<int64_t> firstMicroseconds(int slot) const;
    // True once every slot has its first timestamp.
    bool complete() const;
    // Fixes the origin as the earliest first timestamp noted so far (0 when none was).
    void fix();
    bool isFixed() const { return fixed_; }
    // The origin counted in `timeBase`; 0 before fix() or without any timestamp.
    int64_t in(AVRational timeBase) const;
    // The origin in microseconds.
    int64_t microseconds() const { return in(kMicroseconds); }

private:
    std::vector<std::optional<StreamTime>> firsts_;
    std::optional<StreamTime> origin_;
    bool fixed_ = false;
};

// The time line of a job's output over its one source: the origin, the frames and packets
// that wait until it is fixed, and where the audio begins on it.
class SourceTimeline {
public:
    // A decoded frame or a copied packet waiting for the origin, or with `encoded` an audio
    // packet encoded ahead, which still lacks its offset.
    struct Held {
        int outputIndex = -1;
        FramePtr frame;
        PacketPtr packet;
        bool encoded = false;
    };

    // Forgets everything; `streams` output streams wait for their first timestamp.
    void reset(int streams);
    TimeOrigin& origin() { return origin_; }
    const TimeOrigin& origin() const { return origin_; }
    bool isFixed() const { return origin_.isFixed(); }

    // Counts a frame or packet that reached the job before the origin was fixed.
    void arrive() { ++arrivals_; }
    void wait(Held item) { held_.push_back(std::move(item)); }
    // Whether the origin is to be fixed now: every stream has its first timestamp, or so many
    // items arrived that waiting longer would hold too much.
    bool due() const;
    // Whether a decoded frame of that output stream is waiting.
    bool frameWaiting(int outputIndex) const;
    // Fixes the origin and hands back what waited for it, in its order.
    std::list<Held> fix(AVRational audioTimeBase);

    // The input time of the first audio encoded ahead (the first call with a time counts).
    void audioAhead(std::optional<int64_t> firstUs);
    // Places the audio, unless it is placed already: it begins `firstUs` (the origin when
    // unknown) after the origin, counted in `timeBase`.
    void placeAudio(std::optional<int64_t> firstUs, AVRational timeBase);
    // Samples between the origin and the first audio; 0 before it is placed.
    int64_t audioOffset() const { return audioOffset_.value_or(0); }

private:
    int64_t samplesSinceOrigin(int64_t firstUs, AVRational timeBase) const;

    TimeOrigin origin_;
    std::list<Held> held_;
    size_t arrivals_ = 0;
    std::optional<int64_t> aheadFirstUs_;
    std::optional<int64_t> audioOffset_;
};

// `timestamp` (in `timeBase`) in microseconds; nullopt for AV_NOPTS_VALUE.
std::optional<int64_t> toMicroseconds(int64_t timestamp, AVRational timeBase);

// Bounds of trimAudioFrame that cut nothing.
inline constexpr int64_t kUnboundedStart = std::numeric_limits<int64_t>::min();
inline constexpr int64_t kUnboundedEnd = std::numeric_limits<int64_t>::max();

// The part of a decoded audio frame (pts in `timeBase`) from `fromUs` on and before `toUs`, to
// the sample: empty when nothing remains, the frame itself when nothing is cut. A frame
// without timestamp or sample rate is kept whole.
FramePtr trimAudioFrame(FramePtr frame, AVRational timeBase, int64_t fromUs, int64_t toUs);

}  // namespace tessara
