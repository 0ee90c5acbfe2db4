#include <gtest/gtest.h>

#include <fstream>

#include "exec/log.h"
#include "media/utils.h"
#include "mediainfo/codec_table.h"
#include "mediainfo/media_probe.h"
#include "support/test_support.h"

namespace tessara {
namespace {

using test::fixture;

TEST(CodecTable, MapsFormatCodesThroughCodecCodes) {
    const CodecTable& table = CodecTable::instance();
    const auto idOfFormat = [&](int format) { return table.codecIdOf(table.codecCodeOfFormat(format)); };
    EXPECT_EQ(idOfFormat(100), AV_CODEC_ID_H264);
    EXPECT_EQ(idOfFormat(129), AV_CODEC_ID_MPEG4);
    EXPECT_EQ(idOfFormat(102), AV_CODEC_ID_HEVC);
    EXPECT_EQ(idOfFormat(213), AV_CODEC_ID_VORBIS);
    EXPECT_EQ(idOfFormat(219), AV_CODEC_ID_FLAC);
    EXPECT_EQ(table.codecCodeOfFormat(114), 0);
    EXPECT_EQ(idOfFormat(114), AV_CODEC_ID_NONE);
    EXPECT_EQ(table.codecIdOf(304), AV_CODEC_ID_NONE);
    EXPECT_EQ(table.codecCodeOf(AV_CODEC_ID_VORBIS), 404);
    EXPECT_EQ(table.codecCodeOf(AV_CODEC_ID_OPUS), 0);
}

TEST(CodecTable, KnowsExactlyTheListedFormatCodes) {
    const CodecTable& table = CodecTable::instance();
    int known = 0;
    for (int code = 0; code < 1000; ++code) known += table.codecCodeOfFormat(code) != 0;
    EXPECT_EQ(known, 46);
    for (int code : {114, 115, 119, 130, 131, 132, 133, 208, 210, 216, 217, 218}) {
        EXPECT_EQ(table.codecCodeOfFormat(code), 0) << code;
    }
}

TEST(RotationSwaps, OnlyQuarterTurnsSwap) {
    for (int degrees : {90, 270, 46, 134, 226, 314, 450}) EXPECT_TRUE(rotationSwaps(degrees)) << degrees;
    for (int degrees : {0, 45, 135, 180, 225, 315, -90, 360}) EXPECT_FALSE(rotationSwaps(degrees)) << degrees;
}

TEST(AacDuration, CountsAdtsFrames) {
    // 2 s of 44.1 kHz audio: about 87 frames of 1024 samples (+ priming).
    EXPECT_NEAR(aacDuration(fixture("tone.aac")), 2000, 50);
}

TEST(AacDuration, IgnoresPacketsThatAreNotAdts) {
    EXPECT_EQ(aacDuration(fixture("audio_only.mp4")), 0);  // MP4 packets carry no ADTS header
    EXPECT_EQ(aacDuration(fixture("not_media.bin")), 0);
}

// Writes ADTS frames with the given sampling-frequency index.
std::string writeAdts(const test::ScratchDir& dir, const std::string& name, int frames, int rateIndex) {
    const std::string path = dir.path(name);
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < frames; ++i) {
        const int length = 7 + 8;
        unsigned char header[7] = {0xFF, 0xF1, static_cast<unsigned char>((1 << 6) | (rateIndex << 2)),
                                   static_cast<unsigned char>(2 << 6 | ((length >> 11) & 3)),
                                   static_cast<unsigned char>((length >> 3) & 0xFF),
                                   static_cast<unsigned char>(((length & 7) << 5) | 0x1F), 0xFC};
        out.write(reinterpret_cast<char*>(header), 7);
        const char payload[8] = {};
        out.write(payload, 8);
    }
    return path;
}

TEST(AacDuration, InvalidFirstRateGivesZero) {
    test::ScratchDir dir;
    // Index 13 is reserved: FFmpeg's ADTS parser refuses such headers, so the file either
    // fails to demux as ADTS or yields the error line; it never divides by a made-up rate.
    test::CaptureFd capture;
    EXPECT_EQ(aacDuration(writeAdts(dir, "bad.aac", 20, 13)), 0);
}

class ProbeFixture : public ::testing::Test {
protected:
    MediaProbeResult probe(const std::string& name) {
        test::CaptureFd capture;
        MediaProbe probe(fixture(name));
        EXPECT_TRUE(probe.isOpen());
        MediaProbeResult result = probe.getInfo();
        log_ = capture.text();
        return result;
    }
    std::string log_;
};

TEST_F(ProbeFixture, ReadsAnH264AacFile) {
    const MediaProbeResult r = probe("av.mp4");
    EXPECT_EQ(r.hasVideo, 1);
    EXPECT_EQ(r.hasAudio, 1);
    EXPECT_EQ(r.mediaKind, 2);
    EXPECT_EQ(r.videoCodec, AV_CODEC_ID_H264);
    EXPECT_EQ(r.audioCodec, AV_CODEC_ID_AAC);
    EXPECT_EQ(r.width, 320);
    EXPECT_EQ(r.height, 240);
    EXPECT_FLOAT_EQ(r.frameRate, 30000.0f / 1001.0f);
    EXPECT_EQ(r.channels, 2);
    EXPECT_EQ(r.sampleRate, 44100);
    EXPECT_NEAR(r.duration, 3000, 60);
    EXPECT_GT(r.videoBitRate, 1);
    EXPECT_GT(r.audioBitRate, 1);
}

// The stream's own rate, not a count of the packets in the first second: Ogg states only a
// base rate, and a high-speed camera's rate lies above any broadcast one.
TEST_F(ProbeFixture, FrameRateIsTheStreamsOwn) {
    EXPECT_FLOAT_EQ(probe("theora25.ogv").frameRate, 25.0f);
    EXPECT_FLOAT_EQ(probe("fast187.avi").frameRate, 187.5f);
}

TEST_F(ProbeFixture, PortraitMatrixSwapsSizeAndPrintsTag) {
    const MediaProbeResult r = probe("portrait.mp4");
    EXPECT_EQ(r.width, 240);
    EXPECT_EQ(r.height, 320);
    EXPECT_TRUE(test::hasLine(log_, "tag:rotate 90"));
}

TEST_F(ProbeFixture, HalfTurnKeepsSize) {
    const MediaProbeResult r = probe("upside_down.mp4");
    EXPECT_EQ(r.width, 320);
    EXPECT_EQ(r.height, 240);
    EXPECT_TRUE(test::hasLine(log_, "tag:rotate 180"));
}

TEST_F(ProbeFixture, ElementaryStreamDurationComesFromScan) {
    const MediaProbeResult r = probe("raw.h264");
    EXPECT_EQ(r.hasVideo, 1);
    EXPECT_NEAR(r.duration, 2000, 100);
}

TEST_F(ProbeFixture, AdtsFileTakesFrameCount) {
    const MediaProbeResult r = probe("tone.aac");
    EXPECT_EQ(r.mediaKind, 1);
    EXPECT_NEAR(r.duration, 2000, 50);
    EXPECT_EQ(r.sampleRate, 44100);
}

TEST_F(ProbeFixture, AacNamedMp4TakesContainerDuration) {
    const MediaProbeResult r = probe("not_adts.aac");
    EXPECT_EQ(r.mediaKind, 1);
    EXPECT_NEAR(r.duration, 2000, 60);
}

TEST_F(ProbeFixture, Mp3WithoutStreamBitRateUsesEstimate) {
    const MediaProbeResult r = probe("plain.mp3");
    EXPECT_EQ(r.hasVideo, 0);
    EXPECT_EQ(r.audioCodec, AV_CODEC_ID_MP3);
    // A real bit rate, not a byte count: 96 kbit/s within a few percent.
    EXPECT_NEAR(r.audioBitRate, 96000, 8000);
}

TEST_F(ProbeFixture, CoverArtCountsAsVideo) {
    const MediaProbeResult r = probe("cover.mp3");
    EXPECT_EQ(r.hasVideo, 1);
    EXPECT_EQ(r.hasAudio, 1);
    EXPECT_EQ(r.videoCodec, AV_CODEC_ID_MJPEG);
    EXPECT_EQ(r.mediaKind, 1);
}

TEST_F(ProbeFixture, FlacIsAudioKind) {
    const MediaProbeResult r = probe("tone.flac");
    EXPECT_EQ(r.mediaKind, 1);
    EXPECT_EQ(r.channels, 1);
    EXPECT_EQ(r.sampleRate, 48000);
    EXPECT_EQ(r.audioCodec, AV_CODEC_ID_FLAC);
}

TEST(FirstSecondStats, MeasuresFromEachStreamsFirstPacket) {
    test::CaptureFd capture;
    MediaProbe probe(fixture("late_start.ts"));
    ASSERT_TRUE(probe.isOpen());
    const MediaProbeResult stats = probe.firstSecondStats();
    // The stream starts at 10 s: its first second still holds 25 or 26 pictures.
    EXPECT_NEAR(stats.frameRate, 26.0f, 1.5f);
    // Bits per second (the file averages 1.2 Mbit/s), not a byte count.
    EXPECT_GT(stats.videoBitRate, 900000);
    EXPECT_LT(stats.videoBitRate, 2000000);
    // Cached: the second call does not read again.
    EXPECT_EQ(probe.firstSecondStats().frameRate, stats.frameRate);
}

}  // namespace
}  // namespace tessara
