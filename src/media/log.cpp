/*
 * Formats the library's messages and writes them out: the log functions all end in logLine and
 * standard error, while printMessage goes to standard output and adds no newline.
 */
#include "media/log.h"

#include <cstdio>

extern "C" {
#include <libavutil/error.h>
}

namespace tessara {

std::string errorText(int code) {
    char buffer[64] = {};
    av_strerror(code, buffer, sizeof(buffer));
    return buffer;
}

void logLine(std::string_view message) {
    std::string line = "<tessara>";
    line.append(message);
    std::fprintf(stderr, "%s\n", line.c_str());
}

void log(std::string_view tag, std::string_view text) {
    std::string message(tag);
    message.append(text);
    logLine(message);
}

void logError(std::string_view tag, int code) { log(tag, errorText(code)); }

void logInvalidIndex(std::string_view tag, int index) {
    // The cast prints a negative index as a large number: -1 gives 4294967295.
    log(tag, "invalid stream index: " + std::to_string(static_cast<unsigned>(index)));
}

void printMessage(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
}

std::string redactUrl(std::string_view url) {
    const auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::string(url);
    const auto authorityStart = scheme + 3;
    const auto authorityEnd = url.find_first_of("/?#", authorityStart);
    // Searches back from the end of the authority, so a password holding '@' is hidden whole:
    // user:a@b@host becomes ***@host. An '@' in the path is not considered.
    const auto at = url.substr(0, authorityEnd).rfind('@');
    if (at == std::string_view::npos || at < authorityStart) return std::string(url);
    std::string out(url.substr(0, authorityStart));
    out += "***";
    out.append(url.substr(at));
    return out;
}

}  // namespace tessara
