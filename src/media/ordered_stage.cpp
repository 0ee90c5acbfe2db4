/*
 * Turns a stage's accumulated seconds into one line of text, rounded to milliseconds.
 */
#include "media/ordered_stage.h"

#include <cstdio>

namespace tessara {

std::string stageTimesLine(const std::string& what, const std::string& doing,
                           const StageTimes& times) {
    // Longer text is cut to 199 characters and stays terminated.
    char line[200];
    std::snprintf(line, sizeof(line),
                  "%s stage: %s %.3f s, waiting for input %.3f s, input held back %.3f s.",
                  what.c_str(), doing.c_str(), times.working, times.idle, times.heldBack);
    return line;
}

}  // namespace tessara
