/*
 * Filters diagnostic messages by level and writes them to standard error. The threshold is fixed
 * once, during static initialisation. log() and logInvalidIndex() pass through logLine() at Info,
 * while logError() calls writeLine() at Error, so its lines still appear when the threshold is
 * Error. redactUrl() stands apart and only transforms text.
 */
#include "exec/log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace tessara {

namespace {

// Only an exact, case-sensitive match touches FFmpeg's level; an unset or unrecognised value gives
// Info and leaves it alone.
LogLevel levelFromEnvironment() {
    const char* value = std::getenv("TESSARA_LOG");
    if (value == nullptr) return LogLevel::Info;
    struct Named {
        const char* name;
        LogLevel level;
        int ffmpeg;
    };
    static const Named kLevels[] = {{"quiet", LogLevel::Quiet, AV_LOG_QUIET},
                                    {"error", LogLevel::Error, AV_LOG_ERROR},
                                    {"info", LogLevel::Info, AV_LOG_INFO},
                                    {"debug", LogLevel::Debug, AV_LOG_DEBUG}};
    for (const Named& n : kLevels) {
        if (std::strcmp(value, n.name) == 0) {
            av_log_set_level(n.ffmpeg);
            return n.level;
        }
    }
    return LogLevel::Info;
}

LogLevel currentLevel() {
    // A function-local static is initialised once even when threads race, and also serves a caller
    // that runs before kLevelAtLoad is initialised.
    static const LogLevel level = levelFromEnvironment();
    return level;
}

// Read at load, before any job can log, so that FFmpeg's level is in place for its first line.
[[maybe_unused]] const LogLevel kLevelAtLoad = currentLevel();

// A lower number is stricter: at Error (1) an Info line (2) is dropped, since 1 >= 2 is false.
bool wanted(LogLevel level) { return static_cast<int>(currentLevel()) >= static_cast<int>(level); }

void writeLine(LogLevel level, std::string_view message) {
    if (!wanted(level)) return;
    std::string line = "<tessara>";
    line.append(message);
    std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace

LogLevel logLevel() { return currentLevel(); }

std::string errorText(int code) {
    char buffer[64] = {};
    av_strerror(code, buffer, sizeof(buffer));
    return buffer;
}

void logLine(std::string_view message) { writeLine(LogLevel::Info, message); }

void log(std::string_view tag, std::string_view text) {
    std::string message(tag);
    message.append(text);
    logLine(message);
}

void logError(std::string_view tag, int code) {
    std::string message(tag);
    message.append(errorText(code));
    writeLine(LogLevel::Error, message);
}

void logInvalidIndex(std::string_view tag, int index) {
    // The cast makes -1 print as 4294967295.
    log(tag, "invalid stream index: " + std::to_string(static_cast<unsigned>(index)));
}

std::string redactUrl(std::string_view url) {
    const auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::string(url);
    const auto authorityStart = scheme + 3;
    const auto authorityEnd = url.find_first_of("/?#", authorityStart);
    const auto at = url.substr(0, authorityEnd).rfind('@');
    // An '@' in front of "://" is not a user part, so such a URL is returned unchanged.
    if (at == std::string_view::npos || at < authorityStart) return std::string(url);
    std::string out(url.substr(0, authorityStart));
    out += "***";
    out.append(url.substr(at));
    return out;
}

}  // namespace tessara
