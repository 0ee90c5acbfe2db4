/*
 * Checks what MediaInfo_getInfo writes into a record and what it leaves alone, for video,
 * audio-only, unreadable and null input. Where that difference matters, the record is first filled
 * with a fixed byte, so a field set to zero can be told from one that was skipped. Some calls go
 * through tessara_c_info, the wrapper compiled as C, so the C side of the interface is linked and
 * run too.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <tessara2.h>

#include "support/test_support.h"

// Without C linkage the C++ compiler would mangle the name and the linker would not find the C
// function.
extern "C" int tessara_c_info(const char* path, MediaInfoRecord* info);

namespace {

using tessara::test::fixture;

// Each 32-bit integer field then reads 0xABABABAB, a negative number that none of the expected
// values equals.
MediaInfoRecord poisoned() {
    MediaInfoRecord info;
    std::memset(&info, 0xAB, sizeof(info));
    return info;
}

TEST(MediaInfoGetInfo, FillsTheRecordOfAVideoFile) {
    MediaInfoRecord info = poisoned();
    ASSERT_EQ(tessara_c_info(fixture("av.mp4").c_str(), &info), 0);
    EXPECT_EQ(info.hasVideo, 1);
    EXPECT_EQ(info.hasAudio, 1);
    EXPECT_EQ(info.mediaKind, TESSARA_MEDIA_OTHER_FILE);
    EXPECT_EQ(info.reserved, static_cast<int32_t>(0xABABABAB));  // never written
    EXPECT_GT(info.fileSize, 100000);
    // Durations are in milliseconds: a clip of about 3 s, give or take 60 ms.
    EXPECT_NEAR(info.duration, 3000, 60);
    EXPECT_EQ(info.videoCodec, TESSARA_CODEC_H264);
    EXPECT_EQ(info.width, 320);
    EXPECT_EQ(info.height, 240);
    EXPECT_FLOAT_EQ(info.frameRate, 30000.0f / 1001.0f);  // the exact rate, not 29
    EXPECT_EQ(info.audioCodec, TESSARA_CODEC_AAC);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.sampleRate, 44100);
}

// The grey track beside the pictures holds their transparency, not the video itself.
TEST(MediaInfoGetInfo, AGreyTrackBesideTheColourOneIsNotTheVideo) {
    MediaInfoRecord info = poisoned();
    ASSERT_EQ(tessara_c_info(fixture("alpha_beside.mkv").c_str(), &info), 0);
    EXPECT_EQ(info.videoCodec, TESSARA_CODEC_H264);
    EXPECT_EQ(info.width, 160);
}

// Since the record starts poisoned, each zero below is one that the call had to write.
TEST(MediaInfoGetInfo, AudioOnlyFileHasZeroVideoFields) {
    MediaInfoRecord info = poisoned();
    ASSERT_EQ(MediaInfo_getInfo(fixture("tone.flac").c_str(), &info), 0);
    EXPECT_EQ(info.hasVideo, 0);
    EXPECT_EQ(info.videoCodec, 0);
    EXPECT_EQ(info.width, 0);
    EXPECT_EQ(info.height, 0);
    EXPECT_EQ(info.videoBitRate, 0);
    EXPECT_EQ(info.frameRate, 0.0f);
    EXPECT_EQ(info.mediaKind, TESSARA_MEDIA_AUDIO_FILE);
    EXPECT_EQ(info.audioCodec, TESSARA_CODEC_FLAC);
}

TEST(MediaInfoGetInfo, FailureLeavesRecordUntouched) {
    tessara::test::ScratchDir scratch;
    // The braced list keeps its strings alive until the loop ends, so binding them by reference is
    // fine.
    for (const std::string& path : {fixture("missing.mp4"), fixture("not_media.bin"), fixture("empty.mp4"),
                                   fixture("truncated.mp4"), scratch.dir(), std::string()}) {
        SCOPED_TRACE(path);
        MediaInfoRecord info = poisoned();
        const MediaInfoRecord before = info;
        tessara::test::CaptureFd quiet;
        EXPECT_EQ(MediaInfo_getInfo(path.c_str(), &info), -1);
        // Comparing the whole record also catches a failure that comes after some fields were
        // already filled.
        EXPECT_EQ(std::memcmp(&info, &before, sizeof(info)), 0);
    }
}

TEST(MediaInfoGetInfo, NullArgumentsGiveMinusOne) {
    MediaInfoRecord info = poisoned();
    const MediaInfoRecord before = info;
    EXPECT_EQ(MediaInfo_getInfo(nullptr, &info), -1);
    EXPECT_EQ(std::memcmp(&info, &before, sizeof(info)), 0);
    EXPECT_EQ(MediaInfo_getInfo(fixture("av.mp4").c_str(), nullptr), -1);
}

TEST(MediaInfoGetInfo, ReadsPathsWithSpacesAndNonAscii) {
    tessara::test::ScratchDir scratch;
    // A hex escape swallows each hex digit that follows it, so the text right after one must begin
    // with another character, as the p and the dot do here.
    const std::string copy = scratch.path("cl\xC3\xADp \xE4\xBD\xA0.mp4");
    ASSERT_EQ(std::system(("cp '" + fixture("av.mp4") + "' '" + copy + "'").c_str()), 0);
    MediaInfoRecord info{};
    ASSERT_EQ(MediaInfo_getInfo(copy.c_str(), &info), 0);
    EXPECT_EQ(info.videoCodec, TESSARA_CODEC_H264);
    EXPECT_GT(info.fileSize, 100000);
}

}  // namespace
