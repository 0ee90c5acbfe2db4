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
