// The library's fixed trace lines: one function per line, each writing its text exactly as
// hosts and their tools have always read it (odd spellings, doubled spaces and all), so that
// no component formats one of these lines itself.
//
// Every line is written at Info level (see log.h): to standard error in one formatted write,
// except the hardware decoder's lines, which go to standard output. None adds the "<tessara>"
// prefix of the diagnostic lines.
#pragma once

#include <cstdint>
#include <string>

namespace tessara {

// --- the single-source transcoder

// "[SDK]AVTranscoder state:<state> subState:<subState> userData:<id>"
void traceTranscoderState(int state, int subState, int id);
// "[SDK]AVTranscoder errorNo:<errorNo>  userData:<id>"
void traceTranscoderError(int errorNo, int id);
// "transcode end..." after a transcoding job's final reports.
void traceTranscodeEnd();
// "transcode fast end..." after a stream copy's final reports.
void traceFastCopyEnd();

// --- both transcoders' configuration checks

// The refused video codec id alone on its line.
void traceUnknownVideoCodec(int codecId);
// "suffix:<extension>" before the container's video rules are applied.
void traceExtension(const std::string& extension);

// --- the merger's transcoder

// What the start dump prints of a configuration.
struct MergeStartTrace {
    std::string inputPath;   // printed redacted
    std::string outputPath;  // printed redacted
    int hasVideo = 0;
    int hasAudio = 0;
    int trim = 0;
    int64_t startMs = 0;  // printed as its low and high 32-bit halves
    int64_t endMs = 0;
    int caption = 0;
    int reservedFlag = 0;
    int reservedValue1 = 0;
    int reservedValue2 = 0;
    std::string reservedText;
    int mode = 0;
    int videoCodecId = 0;
    int width = 0;
    int height = 0;
    int videoBitRate = 0;
    float frameRate = 0.0f;
    int audioCodecId = 0;
    int channels = 0;
    int sampleRate = 0;
    int audioBitRate = 0;
};
// The five lines of the start dump, from "[SDK]########## AVTranscoder2::start ######### S"
// through "config:", "vconfig:" and "aconfig:" to the closing "... E" line.
void traceMergeStart(const MergeStartTrace& c);
// "[SDK]AVTranscoder2 state:<state>  userData:<userData>"
void traceTranscoder2State(int state, intptr_t userData);
// "[SDK]AVTranscoder2 errorNo:<errorNo>  userData:<userData>"
void traceTranscoder2Error(int errorNo, intptr_t userData);
// "transcode merge end..." after the job's final reports.
void traceTranscodeMergeEnd();

// --- the merger

// "[SDK]AVMerger state:<state>  userData:<userData>"
void traceMergerState(int state, int userData);
// "[SDK]AVMerger errorNo:<errorNo>  userData:<userData>"
void traceMergerError(int errorNo, int userData);

// --- the C interface

// "TranscoderMng::updateCallback - <step>": 1 as the record is replaced, 2 as the instance
// gets the relays.
void traceTranscoderCallbackUpdate(int step);
// "MergerMng::updateCallback - <step>", the merger's counterpart.
void traceMergerCallbackUpdate(int step);
// "MergerMng::callback_state - <step>": 1 as a state report arrives, 2 once the host has it.
void traceMergerStateRelay(int step);
// "build time : <date> <time>", the library's build.
void traceBuildTime();
// "Quenta Version : <version>"
void traceVersion(const char* version);

// --- media parts

// A filter stage's option text alone on its line, before the stage is initialised.
void traceFilterArguments(const std::string& arguments);
// "xxxxxxx:<angle>" with the rotate stage's angle in radians.
void traceRotateAngle(float angle);
// "outputFormat:<address>" with the muxer that the output guessed (0 for none), in hex.
void traceOutputFormat(const void* format);
// "[GPU]:tessara::Encoder::Encoder - 103 : <name> 0x<address>" for each hardware candidate.
void traceHardwareEncoderCandidate(const char* name, const void* encoder);
// "[GPU]tessara::Encoder::ProbeHardware:576 avcodec_open2:<result>"
void traceHardwareEncoderOpen(int result);
// "[GPU] open hw encoder"
void traceHardwareEncoderOpened();
// "![GPU]avcodec_open2 normal"
void traceSoftwareEncoderOpened();
// "tessara::VideoDecodeHW::ProbeHardware:267 avcodec_open2:<result>" (standard output).
void traceHardwareDecoderOpen(int result);
// "tessara::VideoDecodeHW::decode:133 <result in hex>" (standard output).
void traceHardwareDecodeFailed(int result);
// "tessara::VideoDecodeHW::reset:168 <result in hex>" (standard output).
void traceHardwareResetFailed(int result);

// --- media information

// "tag:rotate <text>" with the stream's rotation tag as it reads.
void traceRotateTag(const std::string& text);
// Appends one row of the DNxHD profile table: the seven numbers, space-separated, and "\n".
void appendDnxhdTableRow(std::string& table, int width, int height, int interlaced,
                         int bitRateMbps, int pixelFormat, int frameRateNum, int frameRateDen);
// The whole DNxHD profile table in one write, as appendDnxhdTableRow built it.
void traceDnxhdTable(const std::string& table);

}  // namespace tessara
