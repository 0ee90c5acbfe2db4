// Progress texts of the tessara commands (see progress.h).
#include "progress.h"

#include <cmath>
#include <cstdio>

#include "cli.h"

namespace {

// A number for JSON: fixed decimals, or null when it is not known.
std::string jsonNumber(double value, int decimals) {
    // Written as a negated comparison so that NaN is caught along with the -1 that stands for
    // "unknown"; JSON has no notation for NaN or infinity.
    if (!(value >= 0) || !std::isfinite(value)) return "null";
    char buffer[48];
    std::snprintf(buffer, sizeof(buffer), "%.*f", decimals, value);
    return buffer;
}

}  // namespace

double cli::etaOf(const ProgressSample& s) {
    // Below half a percent the rate of work is mostly the set-up's.
    if (s.percent < 0.5 || s.elapsed <= 0.0) return -1.0;
    if (s.percent >= 100.0) return 0.0;
    // Assumes the average rate so far goes on: 12 s for 40 % leaves 12 * 60 / 40 = 18 s.
    return s.elapsed * (100.0 - s.percent) / s.percent;
}

double cli::speedOf(const ProgressSample& s) {
    // The minimum time keeps the division below from giving a huge figure right after the start.
    if (s.mediaSeconds <= 0.0 || s.elapsed <= 0.05 || s.percent <= 0.0) return -1.0;
    // 100 s of media at 50 % after 20 s of work is 50 / 20 = 2.5 times real time.
    return s.mediaSeconds * s.percent / 100.0 / s.elapsed;
}

std::string cli::progressText(const ProgressSample& s) {
    std::string text;
    char buffer[96];
    // A count of 0 marks a job without separate sources, which shows a single percentage.
    if (s.sources > 0) {
        std::snprintf(buffer, sizeof(buffer), "source %d/%d %5.1f%%  overall %5.1f%%", s.source,
                      s.sources, s.sourcePercent, s.percent);
    } else {
        std::snprintf(buffer, sizeof(buffer), "%5.1f%%", s.percent);
    }
    text = buffer;
    text += "  elapsed " + formatClock(s.elapsed);
    text += "  eta " + formatClock(etaOf(s));
    const double speed = speedOf(s);
    if (speed >= 0) {
        std::snprintf(buffer, sizeof(buffer), "  speed %.2fx", speed);
        text += buffer;
    }
    if (s.size >= 0) text += "  size " + formatBytes(s.size);
    return text;
}

// The percent key follows `extra` directly, so it must be empty or end with a comma.
std::string cli::progressJson(const ProgressSample& s, const std::string& extra) {
    std::string json = "{\"state\": \"running\", " + extra;
    json += "\"percent\": " + jsonNumber(s.percent, 1);
    if (s.sources > 0) {
        json += ", \"source\": " + std::to_string(s.source) +
                ", \"sources\": " + std::to_string(s.sources) +
                ", \"sourcePercent\": " + jsonNumber(s.sourcePercent, 1);
    }
    json += ", \"elapsed\": " + jsonNumber(s.elapsed, 2);
    json += ", \"eta\": " + jsonNumber(etaOf(s), 2);
    json += ", \"speed\": " + jsonNumber(speedOf(s), 3);
    json += ", \"size\": " + (s.size >= 0 ? std::to_string(s.size) : std::string("null"));
    return json + "}";
}

std::string cli::formatElapsed(double seconds) {
    // Short times keep a decimal, which the clock form of the other branch would not suit.
    if (seconds < 60.0) {
        char buffer[32];
        std::snprintf(buffer, sizeof(buffer), "%.1f s", seconds);
        return buffer;
    }
    return formatClock(seconds);
}
