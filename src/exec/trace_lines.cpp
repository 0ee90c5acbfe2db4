/*
 * Formats fixed trace lines and writes them without the "<tessara>" prefix. Each trace function
 * passes its values to traceLine() for standard error or printMessage() for standard output, and
 * both go through writeTo(), where the log level is checked. Nothing is kept between calls; the
 * DNxHD table is built up in a string the caller owns and is printed separately.
 */
#include "exec/trace_lines.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "exec/log.h"

namespace tessara {

namespace {

// Info is the lowest level that lets these lines out, so at Error or Quiet both streams stay
// silent, including the lines that report errors.
bool wanted() { return static_cast<int>(logLevel()) >= static_cast<int>(LogLevel::Info); }

// Consumes args, so each caller pairs its own va_start and va_end around one call. The level is
// tested only here, after the caller's arguments have been evaluated: redactUrl() in
// traceMergeStart() runs even when nothing is written.
void writeTo(FILE* stream, const char* format, va_list args) {
    if (wanted()) std::vfprintf(stream, format, args);
}

// printf-style text to standard error as it is.
__attribute__((format(printf, 1, 2))) void traceLine(const char* format, ...) {
    va_list args;
    va_start(args, format);
    writeTo(stderr, format, args);
    va_end(args);
}

// printf-style text to standard output as it is.
__attribute__((format(printf, 1, 2))) void printMessage(const char* format, ...) {
    va_list args;
    va_start(args, format);
    writeTo(stdout, format, args);
    va_end(args);
}

// With highHalf(), splits a 64-bit value into two ints for %d: 5000000000 gives low 705032704 and
// high 1. The low half can print as negative: 4294967295 gives -1 and 0.
int32_t lowHalf(int64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }
// The value is made unsigned before the shift so that no sign bits are shifted in; -1 still comes
// out as -1 in both halves.
int32_t highHalf(int64_t value) { return static_cast<int32_t>(static_cast<uint64_t>(value) >> 32); }

// Gives the integer type that PRIxPTR expects.
uintptr_t address(const void* pointer) { return reinterpret_cast<uintptr_t>(pointer); }

}  // namespace

void traceTranscoderState(int state, int subState, int id) {
    traceLine("[SDK]AVTranscoder state:%d subState:%d userData:%d\n", state, subState, id);
}

void traceTranscoderError(int errorNo, int id) {
    traceLine("[SDK]AVTranscoder errorNo:%d  userData:%d\n", errorNo, id);
}

// Taking no arguments and returning nothing, this fits ClosingLine and can be handed to
// Job::finish(), as can the other end lines of this shape.
void traceTranscodeEnd() { traceLine("transcode end...\n"); }

void traceFastCopyEnd() { traceLine("transcode fast end...\n"); }

void traceUnknownVideoCodec(int codecId) { traceLine("%d\n", codecId); }

void traceExtension(const std::string& extension) { traceLine("suffix:%s\n", extension.c_str()); }

// Five separate writes, so lines from other threads may fall between them. Both paths go through
// redactUrl() first, which keeps a user:password part out of the trace.
void traceMergeStart(const MergeStartTrace& c) {
    traceLine("[SDK]########## AVTranscoder2::start ######### S\n");
    // The arguments must stay in step with the conversions: each time takes two %d, low half
    // first. The temporary strings behind c_str() live until the call returns.
    traceLine("config:%s %s %d %d %d %d %d %d %d %d %d %d %d %s %d\n",
              redactUrl(c.inputPath).c_str(), redactUrl(c.outputPath).c_str(), c.hasVideo,
              c.hasAudio, c.trim, lowHalf(c.startMs), highHalf(c.startMs), lowHalf(c.endMs),
              highHalf(c.endMs), c.caption, c.reservedFlag, c.reservedValue1, c.reservedValue2,
              c.reservedText.c_str(), c.mode);
    traceLine("vconfig:%d %d %d %d %f\n", c.videoCodecId, c.width, c.height, c.videoBitRate,
              static_cast<double>(c.frameRate));
    traceLine("aconfig:%d %d %d %d\n", c.audioCodecId, c.channels, c.sampleRate, c.audioBitRate);
    traceLine("[SDK]########## AVTranscoder2::start ######### E\n");
}

// The user data is pointer-sized here, hence PRIdPTR; %d would not match intptr_t where that is
// wider than int.
void traceTranscoder2State(int state, intptr_t userData) {
    traceLine("[SDK]AVTranscoder2 state:%d  userData:%" PRIdPTR "\n", state, userData);
}

void traceTranscoder2Error(int errorNo, intptr_t userData) {
    traceLine("[SDK]AVTranscoder2 errorNo:%d  userData:%" PRIdPTR "\n", errorNo, userData);
}

void traceTranscodeMergeEnd() { traceLine("transcode merge end...\n"); }

void traceMergerState(int state, int userData) {
    traceLine("[SDK]AVMerger state:%d  userData:%d\n", state, userData);
}

void traceMergerError(int errorNo, int userData) {
    traceLine("[SDK]AVMerger errorNo:%d  userData:%d\n", errorNo, userData);
}

void traceTranscoderCallbackUpdate(int step) {
    traceLine("%s - %d\n", "TranscoderMng::updateCallback", step);
}

void traceMergerCallbackUpdate(int step) {
    traceLine("%s - %d\n", "MergerMng::updateCallback", step);
}

void traceMergerStateRelay(int step) { traceLine("%s - %d\n", "MergerMng::callback_state", step); }

// Both macros expand when this source file is compiled, so rebuilding other files alone leaves the
// printed time unchanged.
void traceBuildTime() { traceLine("build time : %s %s\n", __DATE__, __TIME__); }

void traceVersion(const char* version) { traceLine("Quenta Version : %s\n", version); }

void traceFilterArguments(const std::string& arguments) { traceLine("%s\n", arguments.c_str()); }

void traceRotateAngle(float angle) { traceLine("xxxxxxx:%f\n", static_cast<double>(angle)); }

// Printed in hexadecimal without a 0x prefix, unlike the encoder address in
// traceHardwareEncoderCandidate().
void traceOutputFormat(const void* format) {
    traceLine("outputFormat:%" PRIxPTR "\n", address(format));
}

void traceHardwareEncoderCandidate(const char* name, const void* encoder) {
    traceLine("[GPU]:%s - %d : %s 0x%" PRIxPTR "\n", "tessara::Encoder::Encoder", 103, name,
              address(encoder));
}

void traceHardwareEncoderOpen(int result) {
    traceLine("[GPU]%s:%d avcodec_open2:%d\n", "tessara::Encoder::ProbeHardware", 576, result);
}

void traceHardwareEncoderOpened() { traceLine("[GPU] open hw encoder\n"); }

void traceSoftwareEncoderOpened() { traceLine("![GPU]avcodec_open2 normal\n"); }

// This and the two failure traces below go to standard output, so their order relative to the
// standard error lines is not fixed when both streams are captured.
void traceHardwareDecoderOpen(int result) {
    printMessage("%s:%d avcodec_open2:%d\n", "tessara::VideoDecodeHW::ProbeHardware", 267, result);
}

// The code is shown as its unsigned bit pattern in hexadecimal: -22 prints as ffffffea.
void traceHardwareDecodeFailed(int result) {
    printMessage("%s:%d %x\n", "tessara::VideoDecodeHW::decode", 133,
                 static_cast<unsigned>(result));
}

void traceHardwareResetFailed(int result) {
    printMessage("%s:%d %x\n", "tessara::VideoDecodeHW::reset", 168, static_cast<unsigned>(result));
}

void traceRotateTag(const std::string& text) { traceLine("tag:%s %s\n", "rotate", text.c_str()); }

void appendDnxhdTableRow(std::string& table, int width, int height, int interlaced,
                         int bitRateMbps, int pixelFormat, int frameRateNum, int frameRateDen) {
    // Large enough for any row: seven ints of at most 11 characters, six spaces, the newline and
    // the terminator make 85 bytes.
    char line[96];
    std::snprintf(line, sizeof(line), "%d %d %d %d %d %d %d\n", width, height, interlaced,
                  bitRateMbps, pixelFormat, frameRateNum, frameRateDen);
    table += line;
}

// Rows already end in a newline, so none is added, and an empty table prints nothing. Passing the
// table through "%s" keeps its text from being read as a format.
void traceDnxhdTable(const std::string& table) { traceLine("%s", table.c_str()); }

}  // namespace tessara
