// The states, sub-states and errors that every job reports to its host, by name: the values of
// the C interface's own enums, and the error texts that go with the error numbers.
#pragma once

#include "tessara2.h"

namespace tessara {

inline constexpr int kStateIdle = TESSARA_STATE_IDLE;
inline constexpr int kStateRunning = TESSARA_STATE_RUNNING;
inline constexpr int kStatePaused = TESSARA_STATE_PAUSED;

inline constexpr int kSubStateNone = TESSARA_SUBSTATE_NONE;
inline constexpr int kSubStateCompleted = TESSARA_SUBSTATE_COMPLETED;
inline constexpr int kSubStateStopped = TESSARA_SUBSTATE_STOPPED;
inline constexpr int kSubStateFailed = TESSARA_SUBSTATE_FAILED;

inline constexpr int kErrorFileOpen = TESSARA_ERROR_FILE_OPEN;
inline constexpr const char* kFileOpenText = "errFileOpen_";
inline constexpr int kErrorStartTime = TESSARA_ERROR_START_TIME;
inline constexpr const char* kStartTimeText = "errStartTime_";

}  // namespace tessara
