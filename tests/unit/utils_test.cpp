#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

#include "media/handles.h"
#include "exec/log.h"
#include "media/utils.h"
#include "support/test_support.h"

namespace tessara {
namespace {

struct ExtensionCase {
    const char* path;
    const char* extension;
};

class FileExtension : public ::testing::TestWithParam<ExtensionCase> {};

TEST_P(FileExtension, IsLowerCasedTextAfterLastDot) {
    EXPECT_EQ(fileExtension(GetParam().path), GetParam().extension);
}

INSTANTIATE_TEST_SUITE_P(Paths, FileExtension,
                         ::testing::Values(ExtensionCase{"C:/media/Clip.MP4", "mp4"},
                                           ExtensionCase{"noextension", ""},
                                           ExtensionCase{"media.old/file", "old/file"},
                                           ExtensionCase{"ends.with.", ""},
                                           // Bytes above 127 pass through unchanged.
                                           ExtensionCase{"clip.\xC3\x89T\xC3\xA9", "\xC3\x89t\xC3\xA9"}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(IsAudioFile, MatchesWholeLowerCasedExtension) {
    EXPECT_TRUE(isAudioFile("song.FLAC"));
    EXPECT_TRUE(isAudioFile(".m4r"));
    EXPECT_TRUE(isAudioFile("/music/a.b/track.opus"));
    EXPECT_FALSE(isAudioFile("movie.m4v"));
    EXPECT_FALSE(isAudioFile("a.mp3x"));
    EXPECT_FALSE(isAudioFile("mp3"));
}

TEST(FileSize, IsZeroForAnythingButARegularFile) {
    test::ScratchDir scratch;
    EXPECT_EQ(fileSize(scratch.path("missing").c_str()), 0);
    EXPECT_EQ(fileSize(scratch.dir().c_str()), 0);
    EXPECT_EQ(fileSize(nullptr), 0);
    std::ofstream(scratch.path("empty"));
    EXPECT_EQ(fileSize(scratch.path("empty").c_str()), 0);
    std::ofstream(scratch.path("\xE4\xBD\xA0 file")) << "12345";
    EXPECT_EQ(fileSize(scratch.path("\xE4\xBD\xA0 file").c_str()), 5);
}

TEST(SameFile, RecognisesOtherSpellingsOfOnePath) {
    test::ScratchDir scratch;
    const std::string file = scratch.path("a.mp4");
    std::ofstream(file) << "x";
    EXPECT_TRUE(sameFile(file.c_str(), file.c_str()));
    EXPECT_TRUE(sameFile(file.c_str(), (scratch.dir() + "/./a.mp4").c_str()));
    EXPECT_FALSE(sameFile(file.c_str(), scratch.path("b.mp4").c_str()));
}

TEST(ToWide, ConvertsUtf8ToUtf16) {
    EXPECT_EQ(toWide("abc"), u"abc");
    EXPECT_EQ(toWide("\xC3\xA9"), u"\u00E9");
    EXPECT_EQ(toWide("\xE4\xBD\xA0"), u"\u4F60");
    EXPECT_EQ(toWide("\xF0\x9F\x8E\xAC"), u"\U0001F3AC");  // surrogate pair
    EXPECT_EQ(toWide("a\xFF" "b"), u"a\uFFFDb");            // invalid byte
    EXPECT_EQ(toWide("\xC3"), u"\uFFFD");                   // cut sequence
    EXPECT_EQ(toWide("\xC0\x80"), u"\uFFFD");               // overlong
    EXPECT_EQ(toWide(""), u"");
}

TEST(ErrorText, IsFfmpegTextOfAtMost63Characters) {
    EXPECT_EQ(errorText(AVERROR_EOF), "End of file");
    for (int code = -1; code > -20000; code -= 7) EXPECT_LE(errorText(code).size(), 63u);
}

TEST(LogLine, PrefixesAndTerminatesTheMessage) {
    test::CaptureFd capture;
    log(LogTag::fileInput, "open success.");
    logInvalidIndex(LogTag::fileInput, -1);
    const std::string text = capture.text();
    EXPECT_EQ(text,
              "<tessara>[file_input]open success.\n"
              "<tessara>[file_input]invalid stream index: 4294967295\n");
}

TEST(RedactUrl, HidesCredentialsOnly) {
    EXPECT_EQ(redactUrl("https://user:secret@host.example/a@b.mp4"), "https://***@host.example/a@b.mp4");
    EXPECT_EQ(redactUrl("https://host.example/a@b.mp4"), "https://host.example/a@b.mp4");
    EXPECT_EQ(redactUrl("/local/a@b.mp4"), "/local/a@b.mp4");
}

int releases = 0;
struct CountRelease {
    void operator()(int* p) const {
        ++releases;
        delete p;
    }
};
using IntHandle = Handle<int, CountRelease>;

TEST(Handle, ReleasesExactlyOnceAcrossMoves) {
    releases = 0;
    {
        IntHandle a(new int(1));
        IntHandle b(std::move(a));
        EXPECT_FALSE(a);
        IntHandle c;
        c = std::move(b);
    }
    EXPECT_EQ(releases, 1);
    IntHandle empty;
    empty.reset();
    EXPECT_EQ(releases, 1);
    IntHandle reset(new int(2));
    reset.reset();
    EXPECT_EQ(releases, 2);
}

TEST(Handle, AllocatesFramesAndPackets) {
    EXPECT_TRUE(allocFrame());
    EXPECT_TRUE(allocPacket());
}

// The deleter is a type, not a stored function: a handle made from a bare pointer frees it
// (the sanitizer legs see a leak otherwise) and costs no more than the pointer.
TEST(Handle, MadeFromABarePointerReleasesIt) {
    static_assert(sizeof(FramePtr) == sizeof(AVFrame*));
    static_assert(sizeof(InputContextPtr) == sizeof(AVFormatContext*));
    FramePtr frame(av_frame_alloc());
    PacketPtr packet(av_packet_alloc());
    EXPECT_TRUE(frame);
    EXPECT_TRUE(packet);
}

}  // namespace
}  // namespace tessara
