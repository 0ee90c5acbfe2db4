// How far a job is, as the tessara commands show it: a line redrawn in place on a terminal,
// a line at every tenth otherwise, or one JSON object per line on standard output
// (--progress json). Used on the main thread only.
#pragma once

#include <chrono>
#include <string>

namespace cli {

enum class ProgressStyle { Terminal, Lines, Json };

// Values of one moment of a job; negative fields are not known.
struct ProgressSample {
    double percent = 0.0;     // of the job (for a merge: of all sources)
    double elapsed = 0.0;     // seconds since the job started
    double mediaSeconds = -1; // length of the whole input, for the speed
    long long size = -1;      // bytes written so far
    int source = 0;           // a merge: the current source (from 1), and their count
    int sources = 0;
    double sourcePercent = 0.0;
};

// Estimated seconds left, or -1 while too little is done to tell.
double etaOf(const ProgressSample& s);
// Seconds of media per second of work, or -1 when the input's length is unknown.
double speedOf(const ProgressSample& s);

// "  42.5%  elapsed 00:00:12  eta 00:00:16  speed 2.41x  size 12.3 MiB"
std::string progressText(const ProgressSample& s);
// {"state": "running", "percent": 42.5, "elapsed": 12.1, "eta": 16.3, "speed": 2.41, ...}
// `extra` is inserted after the state (for example "\"job\": 2, ").
std::string progressJson(const ProgressSample& s, const std::string& extra);
// "4.2 s" below a minute, "00:12:03" above.
std::string formatElapsed(double seconds);

using Clock = std::chrono::steady_clock;
inline double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace cli
