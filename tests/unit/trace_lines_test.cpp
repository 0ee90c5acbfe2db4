// The fixed trace lines, to the byte: hosts' log readers match them as they are.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "exec/trace_lines.h"
#include "support/test_support.h"

namespace tessara {
namespace {

struct TraceCase {
    const char* name;
    int fd;  // where the line goes
    std::function<void()> write;
    std::string expected;
};

MergeStartTrace mergeStart() {
    MergeStartTrace c;
    c.inputPath = "in.mp4";
    c.outputPath = "ftp://user:secret@host/out.mp4";
    c.hasVideo = 1;
    c.trim = 1;
    c.startMs = 0x100000002LL;
    c.endMs = -1;
    c.reservedText = "r";
    c.mode = 2;
    c.videoCodecId = 27;
    c.width = 640;
    c.height = 360;
    c.videoBitRate = 800000;
    c.frameRate = 25.0f;
    c.audioCodecId = 86018;
    c.channels = 2;
    c.sampleRate = 48000;
    c.audioBitRate = 128000;
    return c;
}

TEST(TraceLines, EachLineIsWrittenAsHostsReadIt) {
    const TraceCase cases[] = {
        {"transcoder state", 2, [] { traceTranscoderState(2, 1, 7); },
         "[SDK]AVTranscoder state:2 subState:1 userData:7\n"},
        {"transcoder error", 2, [] { traceTranscoderError(101, 7); },
         "[SDK]AVTranscoder errorNo:101  userData:7\n"},
        {"transcode end", 2, [] { traceTranscodeEnd(); }, "transcode end...\n"},
        {"fast copy end", 2, [] { traceFastCopyEnd(); }, "transcode fast end...\n"},
        {"unknown codec", 2, [] { traceUnknownVideoCodec(12345); }, "12345\n"},
        {"merge start", 2, [] { traceMergeStart(mergeStart()); },
         "[SDK]########## AVTranscoder2::start ######### S\n"
         "config:in.mp4 ftp://***@host/out.mp4 1 0 1 2 1 -1 -1 0 0 0 0 r 2\n"
         "vconfig:27 640 360 800000 25.000000\n"
         "aconfig:86018 2 48000 128000\n"
         "[SDK]########## AVTranscoder2::start ######### E\n"},
        {"transcoder2 state", 2, [] { traceTranscoder2State(1, -3); },
         "[SDK]AVTranscoder2 state:1  userData:-3\n"},
        {"transcoder2 error", 2, [] { traceTranscoder2Error(100, 9); },
         "[SDK]AVTranscoder2 errorNo:100  userData:9\n"},
        {"merge end", 2, [] { traceTranscodeMergeEnd(); }, "transcode merge end...\n"},
        {"merger state", 2, [] { traceMergerState(0, 4); }, "[SDK]AVMerger state:0  userData:4\n"},
        {"merger error", 2, [] { traceMergerError(102, 4); },
         "[SDK]AVMerger errorNo:102  userData:4\n"},
        {"transcoder update", 2, [] { traceTranscoderCallbackUpdate(2); },
         "TranscoderMng::updateCallback - 2\n"},
        {"merger update", 2, [] { traceMergerCallbackUpdate(1); }, "MergerMng::updateCallback - 1\n"},
        {"merger relay", 2, [] { traceMergerStateRelay(2); }, "MergerMng::callback_state - 2\n"},
        {"version", 2, [] { traceVersion("v0.3"); }, "Quenta Version : v0.3\n"},
        {"encoder candidate", 2, [] { traceHardwareEncoderCandidate("h264_vaapi", nullptr); },
         "[GPU]:tessara::Encoder::Encoder - 103 : h264_vaapi 0x0\n"},
        {"encoder open", 2, [] { traceHardwareEncoderOpen(-22); },
         "[GPU]tessara::Encoder::ProbeHardware:576 avcodec_open2:-22\n"},
        {"hardware encoder", 2, [] { traceHardwareEncoderOpened(); }, "[GPU] open hw encoder\n"},
        {"software encoder", 2, [] { traceSoftwareEncoderOpened(); }, "![GPU]avcodec_open2 normal\n"},
        {"decode failed", 1, [] { traceHardwareDecodeFailed(-1); },
         "tessara::VideoDecodeHW::decode:133 ffffffff\n"},
        {"reset failed", 1, [] { traceHardwareResetFailed(-2); },
         "tessara::VideoDecodeHW::reset:168 fffffffe\n"},
        {"dnxhd table", 2,
         [] {
             std::string table;
             appendDnxhdTableRow(table, 1920, 1080, 1, 120, 4, 0, 0);
             appendDnxhdTableRow(table, 1280, 720, 0, 90, 4, 24000, 1001);
             traceDnxhdTable(table);
         },
         "1920 1080 1 120 4 0 0\n1280 720 0 90 4 24000 1001\n"},
    };
    for (const TraceCase& c : cases) {
        SCOPED_TRACE(c.name);
        test::CaptureFd capture(c.fd);
        c.write();
        EXPECT_EQ(capture.text(), c.expected);
    }
}

}  // namespace
}  // namespace tessara
