#include "media/video_decoder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "media/decoder.h"
#include "media/file_input.h"
#include "media/hw_platform.h"
#include "exec/log.h"
#include "media/video_decode_hw.h"
#include "support/test_support.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/hwcontext.h>
#include <libavutil/log.h>
}

namespace tessara {

// Reaches the steps of a probe that a machine without a GPU never gets to: FFmpeg's own
// decoder is opened the way a candidate is, with `format` standing for its hardware format.
struct VideoDecodeHWTestPeer {
    static int openWithoutDevice(VideoDecodeHW& decoder, const AVStream* stream,
                                 AVPixelFormat format) {
        const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
        decoder.hardwarePixelFormat_ = format;
        if (!decoder.prepareContext(stream, codec)) return -1;
        return decoder.openContext(codec);
    }
    static void setHardwareFormat(VideoDecodeHW& decoder, AVPixelFormat format) {
        decoder.hardwarePixelFormat_ = format;
    }
    // Makes the decoder treat its pictures as lying in `pool`.
    static void setFramePool(VideoDecodeHW& decoder, AVHWFramesContext* pool) {
        decoder.hardwareFrames_ = pool;
    }
};

namespace {

using Peer = VideoDecodeHWTestPeer;
using test::fixture;
using test::hasLine;

bool gpuPresent() {
    static const bool present = [] {
        for (AVHWDeviceType type :
             {AV_HWDEVICE_TYPE_CUDA, AV_HWDEVICE_TYPE_VAAPI, AV_HWDEVICE_TYPE_QSV}) {
            AVBufferRef* device = nullptr;
            const int result = av_hwdevice_ctx_create(&device, type, nullptr, nullptr, 0);
            av_buffer_unref(&device);
            if (result >= 0) return true;
        }
        return false;
    }();
    return present;
}

// The video stream of a fixture and its packets.
struct VideoInput {
    explicit VideoInput(const std::string& name)
        : input(fixture(name), {}), index(input.bestVideoStream()) {}
    AVStream* stream() const { return input.stream(static_cast<unsigned>(index)); }
    PacketPtr next() {
        while (!input.isEndOfInput()) {
            PacketPtr packet = input.read();
            if (packet && packet->stream_index == index) return packet;
        }
        return {};
    }
    FileInput input;
    int index;
};

// Silences FFmpeg's own log while alive.
struct QuietFFmpeg {
    QuietFFmpeg() { av_log_set_level(AV_LOG_QUIET); }
    ~QuietFFmpeg() { av_log_set_level(level); }
    int level = av_log_get_level();
};

const char* const kProbedClips[] = {"av.mp4", "hevc.mp4", "mpeg4.mp4"};

TEST(HardwarePlatform, DecoderCandidatesInProbingOrder) {
    std::vector<std::string> names;
    std::vector<AVPixelFormat> formats;
    for (const hw::DecoderCandidate& candidate : hw::decoderCandidates()) {
        names.push_back(std::string(hw::decoderBaseName(AV_CODEC_ID_MPEG4)) + candidate.suffix);
        formats.push_back(candidate.hardwareFormat);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"mpeg4_cuvid", "mpeg4", "mpeg4_qsv", "mpeg4_amf"}));
    EXPECT_EQ(formats, (std::vector<AVPixelFormat>{AV_PIX_FMT_CUDA, AV_PIX_FMT_VAAPI,
                                                   AV_PIX_FMT_QSV, AV_PIX_FMT_NV12}));
    EXPECT_EQ(hw::decoderDeviceType(AV_PIX_FMT_VAAPI), AV_HWDEVICE_TYPE_VAAPI);
    EXPECT_EQ(hw::decoderDeviceType(AV_PIX_FMT_QSV), AV_HWDEVICE_TYPE_QSV);
    EXPECT_EQ(hw::decoderDeviceType(AV_PIX_FMT_CUDA), AV_HWDEVICE_TYPE_CUDA);
    EXPECT_EQ(hw::decoderDeviceType(AV_PIX_FMT_NV12), AV_HWDEVICE_TYPE_NONE);
    EXPECT_EQ(hw::decoderBaseName(AV_CODEC_ID_THEORA), nullptr);
    EXPECT_STREQ(hw::decoderBaseName(AV_CODEC_ID_MPEG1VIDEO), "mpeg1");
}

TEST(HardwareConfigs, OnlyThoseInTheCandidatesOwnFormat) {
    // FFmpeg's own H.264 decoder also offers CUDA and VDPAU; a VA-API candidate must not take
    // them, or it would open and then refuse every picture.
    const AVCodec* h264 = avcodec_find_decoder_by_name("h264");
    bool hasOtherFormats = false;
    for (int i = 0; const AVCodecHWConfig* config = avcodec_get_hw_config(h264, i); ++i) {
        hasOtherFormats = hasOtherFormats || config->pix_fmt != AV_PIX_FMT_VAAPI;
    }
    ASSERT_TRUE(hasOtherFormats);

    struct Case {
        const char* decoder;
        AVPixelFormat format;
        size_t expected;
    };
    for (const Case& c :
         {Case{"h264", AV_PIX_FMT_VAAPI, 1}, Case{"hevc", AV_PIX_FMT_VAAPI, 1},
          Case{"h264", AV_PIX_FMT_QSV, 0}, Case{"h264_cuvid", AV_PIX_FMT_CUDA, 1},
          Case{"h264_qsv", AV_PIX_FMT_QSV, 1}, Case{"h264_qsv", AV_PIX_FMT_CUDA, 0}}) {
        SCOPED_TRACE(c.decoder);
        const AVCodec* decoder = avcodec_find_decoder_by_name(c.decoder);
        ASSERT_NE(decoder, nullptr);
        const auto configs = usableHardwareConfigs(decoder, c.format);
        EXPECT_EQ(configs.size(), c.expected);
        for (const AVCodecHWConfig* config : configs) EXPECT_EQ(config->pix_fmt, c.format);
    }
}

TEST(VideoDecodeHW, ProbeFailsWithoutGpuAndHoldsNothing) {
    if (gpuPresent()) GTEST_SKIP() << "a hardware device exists here";
    for (const char* clip : {"av.mp4", "hevc.mp4", "mpeg4.mp4", "late_start.ts", "cover.mp3"}) {
        SCOPED_TRACE(clip);
        VideoInput video(clip);
        VideoDecodeHW decoder;
        test::CaptureFd out(1);
        EXPECT_EQ(decoder.ProbeHardware(video.stream()), -1);
        // No candidate found a device, so none was opened.
        EXPECT_EQ(out.text().find("avcodec_open2"), std::string::npos);
        EXPECT_FALSE(decoder.isOpen());
        EXPECT_EQ(decoder.hardwarePixelFormat(), AV_PIX_FMT_NONE);

        test::CaptureFd err;
        EXPECT_TRUE(decoder.decode(video.next()).empty());
        EXPECT_TRUE(decoder.decode({}).empty());
        EXPECT_TRUE(decoder.reset().empty());
        EXPECT_EQ(err.text(),
                  "<tessara>[decoder]invalid instance.\n<tessara>[decoder]invalid packet.\n"
                  "<tessara>[decoder]invalid instance.\n");
    }
}

TEST(VideoDecodeHW, EachOpenPrintsItsResult) {
    VideoInput video("av.mp4");
    VideoDecodeHW decoder;
    test::CaptureFd out(1);
    ASSERT_EQ(Peer::openWithoutDevice(decoder, video.stream(), AV_PIX_FMT_YUV420P), 0);
    EXPECT_EQ(out.text(), "tessara::VideoDecodeHW::ProbeHardware:267 avcodec_open2:0\n");
}

TEST(VideoDecodeHW, MoveRepointsTheFormatCallback) {
    VideoInput video("av.mp4");
    auto source = std::make_unique<VideoDecodeHW>();
    ASSERT_EQ(Peer::openWithoutDevice(*source, video.stream(), AV_PIX_FMT_YUV420P), 0);
    AVCodecContext* context = source->codecContext();

    VideoDecodeHW assigned;
    assigned = std::move(*source);
    EXPECT_EQ(context->opaque, &assigned);
    EXPECT_FALSE(source->isOpen());
    // The callback must consult the new owner: give it a format that differs from the source's.
    Peer::setHardwareFormat(assigned, AV_PIX_FMT_QSV);
    const AVPixelFormat softwareOnly[] = {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NONE};
    EXPECT_EQ(context->get_format(context, softwareOnly), AV_PIX_FMT_NONE);
    Peer::setHardwareFormat(assigned, AV_PIX_FMT_YUV420P);
    source.reset();

    VideoDecodeHW constructed(std::move(assigned));
    EXPECT_EQ(context->opaque, &constructed);
    EXPECT_EQ(context->get_format(context, softwareOnly), AV_PIX_FMT_YUV420P);
    // Decoding calls back through `opaque`; a stale pointer would reach a freed object.
    for (int i = 0; i < 10; ++i) constructed.decode(video.next());
    EXPECT_EQ(constructed.codecContext()->pix_fmt, AV_PIX_FMT_YUV420P);
}

TEST(VideoDecodeHW, PictureInAFormatNotOfferedIsNotDecoded) {
    // FFmpeg reports every refused picture; those lines are expected here.
    QuietFFmpeg quiet;
    VideoInput video("av.mp4");
    VideoDecodeHW decoder;
    ASSERT_EQ(Peer::openWithoutDevice(decoder, video.stream(), AV_PIX_FMT_QSV), 0);
    size_t frames = 0;
    while (PacketPtr packet = video.next()) frames += decoder.decode(std::move(packet)).size();
    frames += decoder.reset().size();
    EXPECT_EQ(frames, 0u);
}

// A frame pool that was never initialised: nothing can be transferred out of it. CUDA's
// allocation touches no driver until the pool is initialised.
struct UnusablePool {
    UnusablePool()
        : device(ownBufferRef(av_hwdevice_ctx_alloc(AV_HWDEVICE_TYPE_CUDA))),
          frames(device ? ownBufferRef(av_hwframe_ctx_alloc(device.get())) : BufferRefPtr{}) {}
    AVHWFramesContext* context() const {
        return reinterpret_cast<AVHWFramesContext*>(frames->data);
    }
    BufferRefPtr device;
    BufferRefPtr frames;
};

TEST(VideoDecodeHW, PictureThatCannotBeTransferredIsDropped) {
    UnusablePool pool;
    ASSERT_TRUE(pool.frames);
    VideoInput video("av.mp4");
    VideoDecodeHW decoder;
    ASSERT_EQ(Peer::openWithoutDevice(decoder, video.stream(), AV_PIX_FMT_YUV420P), 0);
    // The pictures themselves are decoded in software and lie in no pool.
    Peer::setFramePool(decoder, pool.context());
    size_t frames = 0;
    while (PacketPtr packet = video.next()) frames += decoder.decode(std::move(packet)).size();
    frames += decoder.reset().size();
    EXPECT_EQ(frames, 0u);
    decoder.release();
}

TEST(DownloadFrame, FailedTransferGivesNothing) {
    UnusablePool pool;
    ASSERT_TRUE(pool.frames);
    FramePtr picture = allocFrame();
    picture->format = AV_PIX_FMT_YUV420P;
    picture->width = 64;
    picture->height = 48;
    ASSERT_GE(av_frame_get_buffer(picture.get(), 0), 0);
    EXPECT_FALSE(downloadFrame(picture.get()));
    picture->hw_frames_ctx = newReference(pool.frames).release();
    EXPECT_FALSE(downloadFrame(picture.get()));
}

TEST(VideoDecoder, FallsBackToSoftwareWithItsTimeBase) {
    if (gpuPresent()) GTEST_SKIP() << "a hardware device exists here";
    for (const char* clip : kProbedClips) {
        SCOPED_TRACE(clip);
        VideoInput video(clip);
        int hookCalls = 0;
        VideoDecoder decoder(
            video.stream(),
            [&](AVCodecContext* context) {
                ++hookCalls;
                context->thread_count = 2;
                return true;
            },
            {}, true);
        EXPECT_FALSE(decoder.useHardware());
        ASSERT_TRUE(decoder.isOpen());
        EXPECT_EQ(hookCalls, 1);
        EXPECT_EQ(decoder.codecContext()->thread_count, 2);

        VideoInput reference(clip);
        Decoder software(reference.stream(), {}, {});
        EXPECT_EQ(av_cmp_q(decoder.codecContext()->time_base, software.codecContext()->time_base),
                  0);
        size_t packets = 0;
        size_t frames = 0;
        while (PacketPtr packet = video.next()) {
            ++packets;
            frames += decoder.decode(std::move(packet)).size();
        }
        frames += decoder.flush().size();
        EXPECT_EQ(frames, packets);
    }
}

TEST(VideoDecoder, SoftwareWhenHardwareIsNotPreferred) {
    VideoInput video("av.mp4");
    test::CaptureFd out(1);
    VideoDecoder decoder(video.stream(), {}, {}, false);
    EXPECT_EQ(out.text(), "");
    EXPECT_FALSE(decoder.useHardware());
    ASSERT_TRUE(decoder.isOpen());
    size_t frames = 0;
    for (int i = 0; i < 12; ++i) frames += decoder.decode(video.next()).size();
    frames += decoder.flush().size();
    EXPECT_EQ(frames, 12u);
    // The software side takes packets again after draining.
    ASSERT_TRUE(video.input.seek(video.index, 0, AVSEEK_FLAG_BACKWARD));
    for (int i = 0; i < 12; ++i) frames += decoder.decode(video.next()).size();
    EXPECT_GT(frames, 12u);
}

TEST(VideoDecoder, MovedFromAnswersInvalidInstance) {
    VideoInput video("av.mp4");
    VideoDecoder decoder(video.stream(), {}, {}, false);
    VideoDecoder moved(std::move(decoder));
    EXPECT_TRUE(moved.isOpen());
    test::CaptureFd capture;
    EXPECT_FALSE(decoder.isOpen());
    EXPECT_EQ(decoder.codecContext(), nullptr);
    EXPECT_TRUE(decoder.decode(video.next()).empty());
    EXPECT_TRUE(decoder.flush().empty());
    EXPECT_EQ(capture.text(),
              "<tessara>[decoder]invalid instance.\n<tessara>[decoder]invalid instance.\n");
}

}  // namespace
}  // namespace tessara
