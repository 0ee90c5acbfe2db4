// Damaged and hostile inputs through the C interface: every call ends, within a bound, with
// one of its documented codes, and a failure leaves nothing behind (no record written, no
// picture file). Crashes and leaks are caught by the sanitizer build running the same tests.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <tessara2.h>

#include "support/corrupt_corpus.h"
#include "support/test_support.h"

namespace {

using tessara::test::HostilePaths;
using tessara::test::ScratchDir;

constexpr auto kCallBound = std::chrono::seconds(30);

template <class Call>
int bounded(const std::string& what, Call call) {
    return tessara::test::callWithin(what, kCallBound, call);
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool startsLikeJpeg(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    unsigned char head[2] = {0, 0};
    in.read(reinterpret_cast<char*>(head), 2);
    return in.gcount() == 2 && head[0] == 0xFF && head[1] == 0xD8;
}

// MediaInfo_getInfo: 0 with a plausible record, or -1 with the record untouched.
int checkInfo(const std::string& path) {
    MediaInfoRecord info;
    std::memset(&info, 0xA5, sizeof(info));
    MediaInfoRecord untouched = info;
    const int result = bounded("MediaInfo_getInfo(" + path + ")",
                               [&] { return MediaInfo_getInfo(path.c_str(), &info); });
    EXPECT_TRUE(result == 0 || result == -1) << "MediaInfo_getInfo gave " << result;
    if (result != 0) {
        EXPECT_EQ(std::memcmp(&info, &untouched, sizeof(info)), 0) << "record written on failure";
        return result;
    }
    EXPECT_TRUE(info.hasVideo == 0 || info.hasVideo == 1);
    EXPECT_TRUE(info.hasAudio == 0 || info.hasAudio == 1);
    EXPECT_TRUE(info.mediaKind == TESSARA_MEDIA_AUDIO_FILE || info.mediaKind == TESSARA_MEDIA_OTHER_FILE);
    std::error_code ignored;
    EXPECT_EQ(info.fileSize, static_cast<int64_t>(std::filesystem::file_size(path, ignored)));
    if (!info.hasVideo) {
        EXPECT_EQ(info.width, 0);
        EXPECT_EQ(info.height, 0);
        EXPECT_EQ(info.videoCodec, 0);
    }
    if (!info.hasAudio) {
        EXPECT_EQ(info.channels, 0);
        EXPECT_EQ(info.sampleRate, 0);
    }
    return result;
}

// One snapshot: a documented code, and a JPEG picture exactly when it reports success.
int checkSnapshot(const std::string& input, const std::string& output, bool fast) {
    SnapshotRequest request{};
    request.time = 1000;
    request.inputPath = input.c_str();
    request.outputPath = output.c_str();
    request.width = 96;
    request.height = 72;
    const std::string what = std::string(fast ? "Snapshot_fast(" : "Snapshot_accurate(") + input + ")";
    const int result = bounded(what, [&] { return fast ? Snapshot_fast(&request) : Snapshot_accurate(&request); });
    EXPECT_TRUE(result <= TESSARA_SNAPSHOT_OK && result >= TESSARA_SNAPSHOT_WRITE_FAILED)
        << what << " gave " << result;
    if (result == TESSARA_SNAPSHOT_OK) {
        EXPECT_TRUE(startsLikeJpeg(output)) << what << " reported success without a picture";
    } else {
        EXPECT_FALSE(exists(output)) << what << " failed with " << result << " but left " << output;
    }
    return result;
}

struct Verdicts {
    int info;
    int accurate;
    int fast;
};

Verdicts checkAllCalls(const std::string& input, const ScratchDir& dir) {
    Verdicts v{};
    {
        SCOPED_TRACE("MediaInfo_getInfo");
        v.info = checkInfo(input);
    }
    {
        SCOPED_TRACE("Snapshot_accurate");
        v.accurate = checkSnapshot(input, dir.path("accurate.jpg"), false);
    }
    {
        SCOPED_TRACE("Snapshot_fast");
        v.fast = checkSnapshot(input, dir.path("fast.jpg"), true);
    }
    return v;
}

class CorruptInput : public testing::TestWithParam<std::string> {};

TEST_P(CorruptInput, EveryCallEndsWithADocumentedCode) {
    ScratchDir dir;
    const Verdicts v = checkAllCalls(tessara::test::corruptCorpusPath(GetParam()), dir);
    // A file that cannot be opened for its information cannot give a picture either.
    if (v.info != 0) {
        EXPECT_EQ(v.accurate, TESSARA_SNAPSHOT_BAD_REQUEST);
        EXPECT_EQ(v.fast, TESSARA_SNAPSHOT_BAD_REQUEST);
    }
}

INSTANTIATE_TEST_SUITE_P(Corpus, CorruptInput, testing::ValuesIn(tessara::test::corruptCorpusNames()),
                         [](const testing::TestParamInfo<std::string>& info) {
                             return tessara::test::corpusTestName(info.param);
                         });

TEST(CorruptInputCorpus, IsGeneratedAndCoversEveryKindOfDamage) {
    const auto names = tessara::test::corruptCorpusNames();
    std::set<std::string> prefixes;
    for (const std::string& name : names) {
        EXPECT_TRUE(exists(tessara::test::corruptCorpusPath(name))) << name;
        prefixes.insert(name.substr(0, name.find_last_of('_')));
    }
    for (const char* kind : {"av_cut", "fast_cut", "av_flip", "fast_flip", "av", "fast", "noise", "zero",
                             "plain_cut", "cover_flip", "tone_cut", "tone_flip", "mkv_time"}) {
        EXPECT_TRUE(prefixes.count(kind)) << "no corpus file of kind " << kind;
    }
}

// Inputs that hold no media at all: every call refuses them as unopenable.
TEST(CorruptInput, InputsWithoutMediaAreRefused) {
    ScratchDir dir;
    for (const char* name : {"zero_bytes.mp4", "zero_bytes.aac", "one_byte.mp4", "noise.bin", "av_cut_01.mp4"}) {
        SCOPED_TRACE(name);
        const Verdicts v = checkAllCalls(tessara::test::corruptCorpusPath(name), dir);
        EXPECT_EQ(v.info, -1);
        EXPECT_EQ(v.accurate, TESSARA_SNAPSHOT_BAD_REQUEST);
        EXPECT_EQ(v.fast, TESSARA_SNAPSHOT_BAD_REQUEST);
    }
}

// Damage that leaves the start of the file readable: the picture at 1 s still comes out. A
// cut that keeps the MP4 index, and Matroska timestamps that wrap around the 64-bit range
// half-way through (the probe must neither overflow on them nor give up).
TEST(CorruptInput, DamageAfterTheFirstSecondStillGivesItsPicture) {
    ScratchDir dir;
    for (const char* name : {"fast_cut_16.mp4", "mkv_time_jump.mkv"}) {
        SCOPED_TRACE(name);
        const Verdicts v = checkAllCalls(tessara::test::corruptCorpusPath(name), dir);
        EXPECT_EQ(v.info, 0);
        EXPECT_EQ(v.accurate, TESSARA_SNAPSHOT_OK);
        EXPECT_EQ(v.fast, TESSARA_SNAPSHOT_OK);
    }
}

TEST(CorruptInput, HostilePathsGiveDocumentedCodes) {
    HostilePaths hostile;
    for (const auto& entry : hostile.paths()) {
        SCOPED_TRACE(entry.label);
        ScratchDir dir;
        const Verdicts v = checkAllCalls(entry.path, dir);
        const int expectedInfo = entry.isMedia ? 0 : -1;
        const int expectedPicture = entry.isMedia ? TESSARA_SNAPSHOT_OK : TESSARA_SNAPSHOT_BAD_REQUEST;
        EXPECT_EQ(v.info, expectedInfo);
        EXPECT_EQ(v.accurate, expectedPicture);
        EXPECT_EQ(v.fast, expectedPicture);
    }
}

// The picture may also go to a name that is not UTF-8 or has spaces and non-ASCII characters.
TEST(CorruptInput, PictureIsWrittenUnderAnUnusualName) {
    HostilePaths hostile;
    for (const char* name : {"out\xff\xfe.jpg", "picture \xc3\xa9t\xc3\xa9 \xe8\xa7\x86.jpg"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(checkSnapshot(tessara::test::fixture("av.mp4"), hostile.output(name), false), TESSARA_SNAPSHOT_OK);
    }
}

}  // namespace
