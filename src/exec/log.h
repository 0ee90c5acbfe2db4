// The library's diagnostic lines.
//
// Every line goes to standard error as "<tessara>" + tag + message + newline, in one
// formatted write so that lines from different threads never interleave within a line.
// Components pass their tag and the message; none formats the prefix itself.
//
// The environment variable TESSARA_LOG, read once when the library is loaded, sets how much
// is written: "quiet" nothing, "error" only the lines of failing FFmpeg calls, "info" (the
// default) every line, "debug" every line and FFmpeg's debug output. When set, it also sets
// FFmpeg's own log level to match; unset, FFmpeg's level is left as the host has it.
#pragma once

#include <string>
#include <string_view>

namespace tessara {

namespace LogTag {
inline constexpr std::string_view avtranscoder = "[avtranscoder]";
inline constexpr std::string_view avtranscoder2 = "[AVTranscoder2]";
inline constexpr std::string_view avmerger = "[avmerger]";
inline constexpr std::string_view snapshot = "[Snapshot]";
inline constexpr std::string_view decoder = "[decoder]";
inline constexpr std::string_view encoder = "[encoder]";
inline constexpr std::string_view fileInput = "[file_input]";
inline constexpr std::string_view fileOutput = "[file_output]";
inline constexpr std::string_view videoFilter = "[video_filter]";
inline constexpr std::string_view audioTranscoder = "[audio_transcoder]";
inline constexpr std::string_view makeFilter = "[make_filter]";
inline constexpr std::string_view makeFilterGraph = "[make_filter_graph]";
inline constexpr std::string_view validPixelFormat = "[get_valid_encode_pixcel_format]";
inline constexpr std::string_view validSampleFormat = "[get_valid_encode_sample_format]";
inline constexpr std::string_view threadPool = "[thread_pool]";
inline constexpr std::string_view worker = "[worker]";
}  // namespace LogTag

enum class LogLevel { Quiet = 0, Error = 1, Info = 2, Debug = 3 };

// The level TESSARA_LOG asked for (Info when unset or not one of the four names).
LogLevel logLevel();

// FFmpeg's text for an error code (av_strerror into a 64-byte buffer: at most 63 chars).
std::string errorText(int code);

// Writes "<tessara>" + message + "\n" to standard error.
void logLine(std::string_view message);

// tag + text, through logLine.
void log(std::string_view tag, std::string_view text);

// tag + errorText(code), through logLine.
void logError(std::string_view tag, int code);

// tag + "invalid stream index: " + index printed unsigned.
void logInvalidIndex(std::string_view tag, int index);

// The fixed trace lines, written without prefix, are trace_lines.h's.

// A URL with its user:password part replaced by "***", for anything that prints a path.
std::string redactUrl(std::string_view url);

}  // namespace tessara
