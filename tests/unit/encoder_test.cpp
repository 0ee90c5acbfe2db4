/*
 * Checks how the encoder picks hardware or software, numbers frames, drains, fails and moves.
 * Small helpers build parameters, grey pictures and silent audio of matching sizes; tests feed
 * these to encode(), encodeAt() or encodeShifted(), gather packets including those from flush(),
 * and compare their pts. The choice of encoder is followed through captured log lines, so those
 * tests depend on exact wording and on which encoders FFmpeg was built with.
 */
#include "media/encoder.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "media/compat.h"
#include "exec/log.h"
#include "support/test_support.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
}

namespace tessara {
namespace {

using test::hasLine;

// Tries to create a CUDA and then a QSV device and reports whether either works. The static local
// keeps the answer, so the slow probing happens once per process.
bool gpuPresent() {
    static const bool present = [] {
        for (AVHWDeviceType type : {AV_HWDEVICE_TYPE_CUDA, AV_HWDEVICE_TYPE_QSV}) {
            AVBufferRef* device = nullptr;
            const int result = av_hwdevice_ctx_create(&device, type, nullptr, nullptr, 0);
            // The probe needs only the result code, so the device is released at once. After a
            // failure the pointer is null, which av_buffer_unref accepts.
            av_buffer_unref(&device);
            if (result >= 0) return true;
        }
        return false;
    }();
    return present;
}

// The size equals the default of picture(), so frames from there fit an encoder built from these
// parameters.
VideoParams video(AVCodecID codec, AVPixelFormat format = AV_PIX_FMT_YUV420P) {
    VideoParams params;
    params.codecId = codec;
    params.frameRate = {25, 1};
    params.pixelFormat = format;
    params.width = 320;
    params.height = 240;
    return params;
}

AudioParams audio(AVCodecID codec, AVSampleFormat format) {
    AudioParams params;
    params.codecId = codec;
    params.sampleFormat = format;
    params.sampleRate = 48000;
    return params;
}

// Format and size must be set before av_frame_get_buffer, which works out the planes from them.
// The result is empty if that allocation fails.
FramePtr picture(int width = 320, int height = 240) {
    FramePtr frame = allocFrame();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = width;
    frame->height = height;
    if (av_frame_get_buffer(frame.get(), 0) < 0) return {};
    av_frame_make_writable(frame.get());
    for (int plane = 0; plane < 3; ++plane) {
        // In 4:2:0 the two chroma planes have half the rows: 240 for luma, 120 for each chroma
        // plane. The fill uses linesize, so row padding is covered too, and 128 everywhere gives a
        // plain grey.
        const int rows = plane == 0 ? height : height / 2;
        std::fill_n(frame->data[plane], static_cast<size_t>(frame->linesize[plane]) * rows, 128);
    }
    return frame;
}

// Makes `count` samples of silence at the rate audio() sets. Channel mask 3 is front left plus
// front right, so the frame is stereo.
FramePtr samples(int count) {
    FramePtr frame = allocFrame();
    frame->format = AV_SAMPLE_FMT_S16;
    frame->nb_samples = count;
    frame->sample_rate = 48000;
    compat::setChannelMask(frame.get(), 3);
    if (av_frame_get_buffer(frame.get(), 0) < 0) return {};
    // Interleaved 16-bit stereo lies in one plane with 2 channels x 2 bytes per sample: 1024
    // samples take 4096 bytes.
    std::fill_n(frame->data[0], static_cast<size_t>(count) * 4, 0);
    return frame;
}

std::vector<int64_t> ptsOf(const PacketList& packets) {
    std::vector<int64_t> pts;
    for (const PacketPtr& packet : packets) pts.push_back(packet->pts);
    return pts;
}

void append(PacketList& to, PacketList from) { to.splice(to.end(), from); }

// The lines of `log` that match `pattern`, in order.
std::vector<std::string> matching(const std::string& log, const std::string& pattern) {
    // regex_search accepts a match anywhere in the line, so a short pattern such as "GPU" picks
    // out the selection messages and skips other library output.
    const std::regex expression(pattern);
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (std::regex_search(line, expression)) lines.push_back(line);
    }
    return lines;
}

// `base` is the stem of the hardware encoder names, to which _qsv, _nvenc and _amf are added;
// `software` is the encoder expected once those have failed.
struct FallbackCase {
    AVCodecID codec;
    const char* base;
    const char* software;
    OptionMap extraOptions;
};

// GoogleTest finds this by argument lookup and uses it to show the parameter; without it a failure
// would print the raw bytes of the struct.
void PrintTo(const FallbackCase& c, std::ostream* os) { *os << c.base; }

class HardwareFallback : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(HardwareFallback, TriesEachHardwareEncoderThenOpensSoftwareWithAllOptions) {
    // With a working device a hardware encoder could open, and the fallback would not take place.
    if (gpuPresent()) GTEST_SKIP() << "a hardware device exists here";
    const FallbackCase& c = GetParam();
    OptionMap options = c.extraOptions;
    options["b"] = "400000";
    test::CaptureFd capture;
    Encoder encoder(video(c.codec), {}, options, true);
    const std::string log = capture.text();

    ASSERT_TRUE(encoder.isOpen()) << log;
    EXPECT_FALSE(encoder.isHardware());
    EXPECT_STREQ(encoder.codecContext()->codec->name, c.software);
    // A failed hardware open uses up generic options; the software encoder still gets them.
    EXPECT_EQ(encoder.codecContext()->bit_rate, 400000);
    EXPECT_EQ(encoder.pixelFormat(), AV_PIX_FMT_YUV420P);

    const std::string base = c.base;
    const std::vector<std::string> lines = matching(log, "GPU");
    // Two lines each for qsv and nvenc (found, then failed to open), one for amf, which is not
    // found, and one for the software open: 2 + 2 + 1 + 1 = 6.
    ASSERT_EQ(lines.size(), 6u) << log;
    // The address must be non-zero, meaning the encoder is in the FFmpeg build even though no
    // device exists. The amf line below expects 0x0, so that encoder must be absent from the
    // build.
    const std::regex found("\\[GPU\\]:tessara::Encoder::Encoder - 103 : " + base +
                           "_(qsv|nvenc) 0x[1-9a-f][0-9a-f]*");
    const std::regex failed("\\[GPU\\]tessara::Encoder::ProbeHardware:576 avcodec_open2:-[0-9]+");
    EXPECT_TRUE(std::regex_match(lines[0], found)) << lines[0];
    EXPECT_NE(lines[0].find("_qsv "), std::string::npos);
    EXPECT_TRUE(std::regex_match(lines[1], failed)) << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], found)) << lines[2];
    EXPECT_NE(lines[2].find("_nvenc "), std::string::npos);
    EXPECT_TRUE(std::regex_match(lines[3], failed)) << lines[3];
    EXPECT_EQ(lines[4], "[GPU]:tessara::Encoder::Encoder - 103 : " + base + "_amf 0x0");
    EXPECT_EQ(lines[5], "![GPU]avcodec_open2 normal");
    EXPECT_TRUE(hasLine(log, "<tessara>[encoder]open success."));
    EXPECT_FALSE(hasLine(log, "[GPU] open hw encoder"));
}

// The last argument names each instance after its codec stem, so test filters can use h264 or hevc
// instead of an index. The x265 parameter keeps that library from writing its own messages into
// the captured log.
INSTANTIATE_TEST_SUITE_P(Codecs, HardwareFallback,
                         ::testing::Values(FallbackCase{AV_CODEC_ID_H264, "h264", "libx264", {}},
                                           FallbackCase{AV_CODEC_ID_HEVC,
                                                        "hevc",
                                                        "libx265",
                                                        {{"x265-params", "log-level=error"}}}),
                         [](const auto& info) { return std::string(info.param.base); });

TEST(Encoder, OtherCodecsMakeNoHardwareAttempt) {
    for (AVCodecID codec : {AV_CODEC_ID_MPEG4, AV_CODEC_ID_MJPEG}) {
        SCOPED_TRACE(avcodec_get_name(codec));
        test::CaptureFd capture;
        // Hardware is allowed by the last argument, yet the one GPU line expected is the software
        // message: these codecs have no candidates to try.
        Encoder encoder(video(codec, AV_PIX_FMT_YUVJ420P), {}, {{"b", "300000"}}, true);
        const std::string log = capture.text();
        ASSERT_TRUE(encoder.isOpen()) << log;
        EXPECT_FALSE(encoder.isHardware());
        EXPECT_EQ(matching(log, "GPU"), std::vector<std::string>{"![GPU]avcodec_open2 normal"});
        EXPECT_EQ(encoder.codecContext()->bit_rate, 300000);
    }
}

TEST(Encoder, HardwareCandidateWithoutFramePoolCountsAsFailed) {
    test::CaptureFd capture;
    // rawvideo opens with anything, but with no hardware configuration it has no pool to
    // upload frames into.
    Encoder encoder = Encoder::withHardwareCandidates(
        video(AV_CODEC_ID_H264), {}, {{"b", "500000"}}, {"rawvideo", "no_such_encoder"});
    const std::string log = capture.text();
    ASSERT_TRUE(encoder.isOpen()) << log;
    EXPECT_FALSE(encoder.isHardware());
    const std::vector<std::string> lines = matching(log, "GPU");
    // rawvideo gives two lines, found and opened; the unknown name gives one, since there is
    // nothing to open; the software encoder adds the last.
    ASSERT_EQ(lines.size(), 4u) << log;
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("\\[GPU\\]:tessara::Encoder::Encoder - 103 : "
                                                      "rawvideo 0x[1-9a-f][0-9a-f]*")));
    // Code 0 means that the open itself succeeded, so the candidate is turned down afterwards, for
    // want of a frame pool.
    EXPECT_EQ(lines[1], "[GPU]tessara::Encoder::ProbeHardware:576 avcodec_open2:0") << log;
    EXPECT_EQ(lines[2], "[GPU]:tessara::Encoder::Encoder - 103 : no_such_encoder 0x0");
    EXPECT_EQ(lines[3], "![GPU]avcodec_open2 normal");
    EXPECT_STREQ(encoder.codecContext()->codec->name, "libx264");
    EXPECT_EQ(encoder.codecContext()->bit_rate, 500000);
}

TEST(Encoder, RefusingHookLeavesItUnopened) {
    for (bool hardware : {true, false}) {
        SCOPED_TRACE(hardware);
        int calls = 0;
        test::CaptureFd capture;
        Encoder encoder(
            video(AV_CODEC_ID_H264),
            [&](AVCodecContext*) {
                ++calls;
                return false;
            },
            {}, hardware);
        EXPECT_EQ(capture.text(), "<tessara>[encoder]setup failed.\n");
        // A refusal ends construction at once. Even with hardware allowed, the hook is not run
        // again for another candidate, and no GPU line appears in the log.
        EXPECT_EQ(calls, 1);
        EXPECT_FALSE(encoder.isOpen());
        EXPECT_EQ(encoder.kind(), EncoderKind::None);
    }
}

TEST(Encoder, HookOverridesParametersButNotTheKeyFrameInterval) {
    Encoder encoder(
        video(AV_CODEC_ID_MPEG4),
        [](AVCodecContext* context) {
            context->gop_size = 250;
            context->keyint_min = 10;
            context->time_base = {1, 1000};
            return true;
        },
        {}, false);
    ASSERT_TRUE(encoder.isOpen());
    // The hook's 250 and 10 are replaced by 120 and 60, so the key frame interval is set after the
    // hook has run, while its time base is kept.
    EXPECT_EQ(encoder.codecContext()->gop_size, 120);
    EXPECT_EQ(encoder.codecContext()->keyint_min, 60);
    EXPECT_EQ(av_cmp_q(encoder.codecContext()->time_base, AVRational{1, 1000}), 0);
    EXPECT_EQ(encoder.kind(), EncoderKind::Video);
}

TEST(Encoder, VideoFramesAreCountedAndEncodeAtLeavesTheCounter) {
    // rawvideo hands every frame out at once with the frame's own pts, and checks no order.
    Encoder encoder(
        video(AV_CODEC_ID_RAWVIDEO, AV_PIX_FMT_NONE),
        [](AVCodecContext* context) {
            context->pix_fmt = AV_PIX_FMT_YUV420P;
            return true;
        },
        {}, false);
    ASSERT_TRUE(encoder.isOpen());
    PacketList packets;
    test::CaptureFd capture;
    // An empty frame is reported and must not use up a number: the first real picture below still
    // gets pts 0.
    append(packets, encoder.encode({}));
    EXPECT_EQ(capture.text(), "<tessara>[encoder]invalid frame.\n");
    append(packets, encoder.encode(picture()));
    append(packets, encoder.encode(picture()));
    append(packets, encoder.encodeAt(picture(), 40));
    append(packets, encoder.encode(picture()));
    encoder.resetTimestamps();
    append(packets, encoder.encode(picture()));
    append(packets, encoder.flush());
    // The explicit 40 leaves the counter at 2 for the next picture, and the reset sends it back to
    // 0.
    EXPECT_EQ(ptsOf(packets), (std::vector<int64_t>{0, 1, 40, 2, 0}));
}

TEST(Encoder, VideoPacketsLastOneFrame) {
    // A 1/50 time base at 25 fps: each picture lasts 2 ticks, also those held until the flush.
    Encoder encoder(video(AV_CODEC_ID_H264),
                    [](AVCodecContext* context) {
                        context->time_base = {1, 50};
                        return true;
                    },
                    {}, false);
    ASSERT_TRUE(encoder.isOpen());
    PacketList packets;
    // Pictures are placed at 0, 2, 4, 6 and 8, one frame apart in the 1/50 time base.
    for (int i = 0; i < 5; ++i) append(packets, encoder.encodeAt(picture(), 2 * i));
    append(packets, encoder.flush());
    ASSERT_EQ(packets.size(), 5u);
    for (const PacketPtr& packet : packets) EXPECT_EQ(packet->duration, 2);
}

TEST(Encoder, AudioFramesAreCountedInSamples) {
    for (int64_t offset : {0, 500}) {
        SCOPED_TRACE(offset);
        Encoder encoder(audio(AV_CODEC_ID_PCM_S16LE, AV_SAMPLE_FMT_S16), {}, {});
        ASSERT_TRUE(encoder.isOpen());
        EXPECT_EQ(encoder.kind(), EncoderKind::Audio);
        EXPECT_EQ(av_cmp_q(encoder.codecContext()->time_base, AVRational{1, 48000}), 0);
        PacketList packets;
        for (int i = 0; i < 3; ++i) {
            append(packets, offset == 0 ? encoder.encode(samples(1024))
                                        : encoder.encodeShifted(samples(1024), offset));
        }
        append(packets, encoder.encodeAt(samples(1024), 7));
        append(packets, encoder.encode(samples(1024)));
        append(packets, encoder.flush());
        // The counter advances by the 1024 samples of each frame, and the shift is added only to
        // the packet's pts. With offset 500 the pts are 500, 1524 and 2548; the plain encode() at
        // the end gives 3 x 1024 = 3072, untouched by the shift or the explicit 7.
        EXPECT_EQ(ptsOf(packets),
                  (std::vector<int64_t>{offset, 1024 + offset, 2048 + offset, 7, 3072}));
    }
}

TEST(Encoder, SecondFlushReportsEndOfFile) {
    Encoder encoder(video(AV_CODEC_ID_MPEG4), {}, {}, false);
    ASSERT_TRUE(encoder.isOpen());
    PacketList packets = encoder.encode(picture());
    append(packets, encoder.flush());
    EXPECT_EQ(packets.size(), 1u);
    test::CaptureFd capture;
    // The first flush puts the codec into its end state, so a second one has nothing to return and
    // logs the end-of-file error.
    EXPECT_TRUE(encoder.flush().empty());
    EXPECT_EQ(capture.text(), "<tessara>[encoder]" + errorText(AVERROR_EOF) + "\n");
}

TEST(Encoder, UnopenedEncoderAnswersInvalidInstance) {
    // Captures what the constructors log, apart from the messages of the later calls. The encoders
    // below fail by a zero width, by being closed and by a codec id that has no encoder.
    test::CaptureFd openLog;
    Encoder badSize(
        video(AV_CODEC_ID_MPEG4),
        [](AVCodecContext* context) {
            context->width = 0;
            return true;
        },
        {}, false);
    Encoder closed(video(AV_CODEC_ID_MPEG4), {}, {}, false);
    closed.close();
    Encoder noEncoder(video(AV_CODEC_ID_NONE), {}, {}, false);
    const std::string log = openLog.text();
    EXPECT_TRUE(hasLine(log, "<tessara>[encoder]" + errorText(AVERROR_ENCODER_NOT_FOUND))) << log;

    Encoder unset;
    for (Encoder* encoder : {&unset, &badSize, &closed, &noEncoder}) {
        EXPECT_FALSE(encoder->isOpen());
        EXPECT_EQ(encoder->codecContext(), nullptr);
        EXPECT_EQ(encoder->pixelFormat(), AV_PIX_FMT_NONE);
        test::CaptureFd capture;
        EXPECT_TRUE(encoder->encode(picture()).empty());
        EXPECT_TRUE(encoder->encodeAt(picture(), 3).empty());
        EXPECT_TRUE(encoder->flush().empty());
        // The empty frame is reported as such even without an open codec, so the frame check comes
        // before the instance check. The other three calls each log "invalid instance".
        EXPECT_TRUE(encoder->encode({}).empty());
        EXPECT_EQ(capture.text(),
                  "<tessara>[encoder]invalid instance.\n<tessara>[encoder]invalid instance.\n"
                  "<tessara>[encoder]invalid instance.\n<tessara>[encoder]invalid frame.\n");
    }
}

TEST(Encoder, ExposesTheNegotiatedPixelFormat) {
    test::CaptureFd capture;
    Encoder encoder(video(AV_CODEC_ID_MJPEG, AV_PIX_FMT_NONE), {}, {}, false);
    ASSERT_TRUE(encoder.isOpen());
    // No format was requested, so the encoder has to choose one that MJPEG supports and make it
    // known to callers, who must convert their pictures to it.
    EXPECT_EQ(encoder.pixelFormat(), AV_PIX_FMT_YUVJ420P);
    EXPECT_TRUE(
        hasLine(capture.text(),
                "<tessara>[get_valid_encode_pixcel_format]change pixel format to yuvj420p"));
}

TEST(Encoder, MoveCarriesCodecAndCounter) {
    Encoder source(video(AV_CODEC_ID_MPEG4), {}, {}, false);
    // Uses up pts 0; its packet is dropped here.
    source.encode(picture());
    Encoder moved(std::move(source));
    EXPECT_FALSE(source.isOpen());
    EXPECT_EQ(source.kind(), EncoderKind::None);
    ASSERT_TRUE(moved.isOpen());
    Encoder assigned;
    assigned = std::move(moved);
    PacketList packets = assigned.encode(picture());
    append(packets, assigned.flush());
    // After a move construction and a move assignment the next picture gets pts 1, so the counter
    // travelled with the codec and did not restart.
    EXPECT_EQ(ptsOf(packets), std::vector<int64_t>{1});
}

}  // namespace
}  // namespace tessara
