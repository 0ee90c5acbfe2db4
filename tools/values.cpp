// Parsers and formatters of the values that the tessara commands take and print (see cli.h).
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "cli.h"

namespace {

// A whole number of at most `digits` digits at the start of `text`, advancing it.
bool takeNumber(const char*& text, int maxDigits, long long& value) {
    // Stopping at the digit limit leaves any further digits in the text, where the caller sees
    // them as an unexpected character and fails.
    int digits = 0;
    value = 0;
    while (std::isdigit(static_cast<unsigned char>(*text)) && digits < maxDigits) {
        value = value * 10 + (*text - '0');
        ++text;
        ++digits;
    }
    return digits > 0;
}

// [[HH:]MM:]SS[.mmm] in milliseconds; the first part may be above 59 ("90" seconds).
std::optional<int64_t> parseClock(const std::string& text) {
    long long parts[3] = {0, 0, 0};
    int count = 0;
    const char* p = text.c_str();
    for (;;) {
        // The count is tested first so that a fourth part never indexes past the array. Nine
        // digits per part keep the sums below far inside 64 bits. A trailing colon fails here too,
        // as no digit follows it.
        if (count == 3 || !takeNumber(p, 9, parts[count])) return std::nullopt;
        ++count;
        if (*p != ':') break;
        ++p;
    }
    long long fraction = 0;
    if (*p == '.') {
        ++p;
        // The scale runs 100, 10, 1, then 0, so ".5" adds 500 and digits after the third are
        // accepted but add nothing.
        long long scale = 100;
        if (!std::isdigit(static_cast<unsigned char>(*p))) return std::nullopt;
        for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
            fraction += (*p - '0') * scale;
            scale /= 10;
        }
    }
    if (*p != '\0') return std::nullopt;
    long long seconds = 0;
    for (int i = 0; i < count; ++i) {
        // Minutes and seconds after the first part are below 60.
        if (i > 0 && parts[i] >= 60) return std::nullopt;
        // Each further part shifts the earlier ones up by 60: "1:02:03" gives 1, then 62, then
        // 3723 seconds.
        seconds = seconds * 60 + parts[i];
    }
    return seconds * 1000 + fraction;
}

}  // namespace

std::string cli::lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::optional<long long> cli::parseInteger(const std::string& text) {
    // Without this test an empty string would pass as 0, because the end pointer would already be
    // at the terminator.
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    // strtoll sets errno on overflow but doesn't clear it on success, so an old error would reject
    // a good number.
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (*end != '\0' || errno != 0) return std::nullopt;
    return value;
}

std::optional<int> cli::parseBitRate(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    if (end == text.c_str()) return std::nullopt;
    // Whatever follows the number must be exactly one unit letter in either case, or nothing:
    // "1.5M" gives 1500000, while "128kb" is refused.
    const std::string unit = lower(end);
    if (unit == "k") {
        value *= 1e3;
    } else if (unit == "m") {
        value *= 1e6;
    } else if (!unit.empty()) {
        return std::nullopt;
    }
    // strtod also accepts "inf" and "nan", which are refused here. The range is checked before
    // rounding, so 0.6 fails rather than becoming 1.
    if (!std::isfinite(value) || value < 1 || value > INT32_MAX) return std::nullopt;
    return static_cast<int>(std::lround(value));
}

std::optional<int64_t> cli::parseTime(const std::string& text) {
    const std::string t = lower(text);
    const bool clock = t.find(':') != std::string::npos;
    std::optional<int64_t> ms;
    if (!clock && t.size() > 2 && t.compare(t.size() - 2, 2, "ms") == 0) {
        const std::string digits = t.substr(0, t.size() - 2);
        if (std::all_of(digits.begin(), digits.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
            ms = parseInteger(digits);
        }
    } else if (!clock && t.size() > 1 && t.back() == 's') {
        ms = parseClock(t.substr(0, t.size() - 1));
    } else {
        ms = parseClock(t);
    }
    if (!ms || *ms < 0 || *ms > INT32_MAX) return std::nullopt;
    return ms;
}

bool cli::parseSize(const std::string& text, int* width, int* height) {
    // Only the first x splits the text; a second one stays in the height and makes parseInteger
    // fail. The outputs are written only once both sides are valid.
    const auto x = text.find_first_of("xX");
    if (x == std::string::npos) return false;
    const auto w = parseInteger(text.substr(0, x));
    const auto h = parseInteger(text.substr(x + 1));
    if (!w || !h) return false;
    // The negative values are modes that fitAspect resolves later: -1 takes the nearest whole
    // size, -2 the nearest even one.
    const auto valid = [](long long v) { return v == -1 || v == -2 || (v >= 1 && v <= INT32_MAX); };
    // One side may follow the other, not both.
    if (!valid(*w) || !valid(*h) || (*w < 0 && *h < 0)) return false;
    *width = static_cast<int>(*w);
    *height = static_cast<int>(*h);
    return true;
}

void cli::fitAspect(int sourceWidth, int sourceHeight, int* width, int* height) {
    // Without a usable source size, the missing side is derived from a 16:9 shape.
    if (sourceWidth < 1 || sourceHeight < 1) {
        sourceWidth = 16;
        sourceHeight = 9;
    }
    const auto derive = [](int given, int num, int den, int mode) {
        // The product is formed in double, since two large int sides could overflow. For a
        // 1920x1080 source and width 500 it is 281.25, so -1 gives 281 and -2 gives 282.
        double value = static_cast<double>(given) * num / den;
        long long side = std::llround(value);
        if (mode == -2) side = std::llround(value / 2.0) * 2;
        return static_cast<int>(std::clamp<long long>(side, mode == -2 ? 2 : 1, INT32_MAX));
    };
    // When both sides are already positive, neither is changed, even if their ratio differs from
    // the source.
    if (*height < 0) {
        *height = derive(*width, sourceHeight, sourceWidth, *height);
    } else if (*width < 0) {
        *width = derive(*height, sourceWidth, sourceHeight, *width);
    }
}

std::string cli::formatClock(double seconds) {
    // The negated comparison also catches NaN, which fails every ordering test.
    if (!(seconds >= 0) || !std::isfinite(seconds)) return "--:--:--";
    const long long whole = static_cast<long long>(seconds);
    char buffer[32];
    // Fractions are cut off, not rounded, so 3725.9 gives "01:02:05". Hours aren't wrapped into
    // days and may take more than two digits.
    std::snprintf(buffer, sizeof(buffer), "%02lld:%02lld:%02lld", whole / 3600, whole / 60 % 60,
                  whole % 60);
    return buffer;
}

std::string cli::formatBytes(long long bytes) {
    char buffer[32];
    if (bytes < 0) return "-";
    if (bytes < 1024) {
        std::snprintf(buffer, sizeof(buffer), "%lld B", bytes);
    } else if (bytes < 1024 * 1024) {
        std::snprintf(buffer, sizeof(buffer), "%.0f KiB", bytes / 1024.0);
    } else if (bytes < 1024LL * 1024 * 1024) {
        std::snprintf(buffer, sizeof(buffer), "%.1f MiB", bytes / (1024.0 * 1024));
    } else {
        // GiB is the largest unit, so bigger sizes just get a larger number.
        std::snprintf(buffer, sizeof(buffer), "%.2f GiB", bytes / (1024.0 * 1024 * 1024));
    }
    return buffer;
}

namespace {

// The length of the well-formed UTF-8 character at the start of `text`, 0 when there is none
// (a stray continuation byte, an overlong form, a surrogate, beyond U+10FFFF, cut short).
size_t utf8Length(std::string_view text) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    size_t length = 0;
    unsigned low = 0x80, high = 0xBF;  // the second byte's range
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
    for (size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    }
    return length;
}

}  // namespace

// Valid UTF-8 whatever the bytes: each byte that is not part of a well-formed UTF-8 character
// (a file name in another encoding) becomes U+FFFD, written as the escape \ufffd.
std::string cli::jsonString(std::string_view text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char buffer[8];
            std::snprintf(buffer, sizeof(buffer), "\\u%04x", u);
            out += buffer;
        } else if (u >= 0x80) {
            const size_t length = utf8Length(text.substr(i));
            if (length == 0) {
                out += "\\ufffd";
                ++i;
            } else {
                out.append(text.substr(i, length));
                i += length;
            }
            continue;
        } else {
            out += c;
        }
        ++i;
    }
    return out + "\"";
}
