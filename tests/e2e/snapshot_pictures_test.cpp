// Which picture a snapshot gives: the last key frame at or before the time on every
// container (fast), the picture shown at the time where pictures are sparse or the stream
// ends (accurate), inputs that can be read only once, and a size given on one side only.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <tessara2.h>

#include "support/test_support.h"

namespace {

using tessara::test::fixture;
using tessara::test::ScratchDir;

// Adjacent pictures of the test pattern differ by about 25 dB; the same picture coded twice
// differs by far less.
constexpr double kSamePicture = 35.0;

std::string run(const std::string& command) {
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    char buffer[512];
    while (pipe && fgets(buffer, sizeof(buffer), pipe.get())) out += buffer;
    return out;
}

int capture(const std::string& input, const std::string& output, int32_t timeMs, bool fast,
            int32_t width = 160, int32_t height = 120) {
    tessara::test::CaptureFd quiet;
    SnapshotRequest request{};
    request.time = timeMs;
    request.inputPath = input.c_str();
    request.outputPath = output.c_str();
    request.width = width;
    request.height = height;
    return fast ? Snapshot_fast(&request) : Snapshot_accurate(&request);
}

// The command line's picture at -ss `seconds`.
std::string pictureAt(const ScratchDir& dir, const std::string& input, const std::string& seconds) {
    const std::string out = dir.path("at_" + seconds + ".png");
    run("ffmpeg -nostdin -v error -y -ss " + seconds + " -i '" + input +
        "' -frames:v 1 -s 160x120 '" + out + "'");
    return out;
}

// The command line's picture number `n` in display order, every picture decoded.
std::string pictureNumber(const ScratchDir& dir, const std::string& input, int n) {
    const std::string out = dir.path("n" + std::to_string(n) + ".png");
    run("ffmpeg -nostdin -v error -y -i '" + input + "' -vf 'select=eq(n\\," + std::to_string(n) +
        "),scale=160:120' -fps_mode passthrough -frames:v 1 '" + out + "'");
    return out;
}

// Mean PSNR of two pictures in dB (1000 for identical ones).
double psnr(const std::string& a, const std::string& b) {
    const std::string text = run("ffmpeg -nostdin -i '" + a + "' -i '" + b +
                                 "' -filter_complex psnr -f null - 2>&1");
    const auto at = text.find("average:");
    if (at == std::string::npos) return 0.0;
    const std::string value = text.substr(at + 8, text.find(' ', at) - at - 8);
    return value == "inf" ? 1000.0 : std::stod(value);
}

// -- fast: the last key frame at or before the time -------------------------------------------

struct KeyFrameCase {
    const char* file;
    int32_t timeMs;
    const char* reference;  // the file whose picture at `keySeconds` is the one expected
    const char* keySeconds;
};

class FastSnapshot : public ::testing::TestWithParam<KeyFrameCase> {};

TEST_P(FastSnapshot, TakesTheLastKeyFrameAtOrBeforeTheTime) {
    const KeyFrameCase& c = GetParam();
    ScratchDir dir;
    const std::string out = dir.path("fast.jpg");
    ASSERT_EQ(capture(fixture(c.file), out, c.timeMs, true), TESSARA_SNAPSHOT_OK);
    EXPECT_GT(psnr(out, pictureAt(dir, fixture(c.reference), c.keySeconds)), kSamePicture);
}

// Every picture of the Motion JPEG file is a key frame; the others have one each 0.44 s
// (0, 0.44, ... 1.76, 2.2 s). MPEG-TS and AVI hold the MP4's stream, whose times the command
// line seeks exactly.
INSTANTIATE_TEST_SUITE_P(
    Containers, FastSnapshot,
    ::testing::Values(KeyFrameCase{"snap_mjpeg.avi", 1000, "snap_mjpeg.avi", "1"},
                      KeyFrameCase{"snap_mjpeg.avi", 6520, "snap_mjpeg.avi", "6.52"},
                      KeyFrameCase{"snap_g11.mp4", 2000, "snap_g11.mp4", "1.76"},
                      KeyFrameCase{"snap_g11.ts", 2000, "snap_g11.mp4", "1.76"},
                      KeyFrameCase{"snap_g11.ts", 1000, "snap_g11.mp4", "0.88"},
                      KeyFrameCase{"snap_g11.avi", 2000, "snap_g11.mp4", "1.76"},
                      KeyFrameCase{"snap_g11.avi", 3000, "snap_g11.mp4", "2.64"},
                      KeyFrameCase{"snap_g11.mpg", 2000, "snap_g11.mpg", "1.76"}));

// -- accurate: the picture shown at the time ----------------------------------------------------

struct ShownCase {
    const char* file;
    int32_t timeMs;
    int picture;  // display-order number of the picture expected; -1 for none
};

class AccurateSnapshot : public ::testing::TestWithParam<ShownCase> {};

TEST_P(AccurateSnapshot, GivesThePictureShownAtTheTime) {
    const ShownCase& c = GetParam();
    ScratchDir dir;
    const std::string out = dir.path("exact.jpg");
    const int result = capture(fixture(c.file), out, c.timeMs, false);
    if (c.picture < 0) {
        EXPECT_EQ(result, TESSARA_SNAPSHOT_NOT_FOUND);
        return;
    }
    ASSERT_EQ(result, TESSARA_SNAPSHOT_OK);
    EXPECT_GT(psnr(out, pictureNumber(dir, fixture(c.file), c.picture)), kSamePicture);
}

// The raw MPEG-1 stream's first picture is timed at 0 and the next one at 80 ms (its B-frames
// get their decoding times): the first stands for the frame at 40 ms as well. The DV file's one
// picture lasts 1/29.97 s. The ASF file's two pictures, at 0 and 1 s, come at its measured
// rate of one a second, so 500 ms gives the one at 1 s (as `ffmpeg -ss 0.5` does), which lasts
// until the stated end of the media, 2 s.
INSTANTIATE_TEST_SUITE_P(
    Pictures, AccurateSnapshot,
    ::testing::Values(ShownCase{"snap_bframes.m1v", 0, 0}, ShownCase{"snap_bframes.m1v", 7, 0},
                      ShownCase{"snap_bframes.m1v", 40, 0}, ShownCase{"snap_bframes.m1v", 41, 1},
                      ShownCase{"snap_bframes.m1v", 90, 2}, ShownCase{"snap_g11.mp4", 7, 1},
                      ShownCase{"snap_one.dv", 0, 0}, ShownCase{"snap_one.dv", 20, 0},
                      ShownCase{"snap_one.dv", 40, -1}, ShownCase{"snap_two.wmv", 500, 1},
                      ShownCase{"snap_two.wmv", 1000, 1}, ShownCase{"snap_two.wmv", 1800, 1},
                      ShownCase{"snap_two.wmv", 2100, -1}));

// The first key frame of snap_theora_badkey.mkv does not decode, and the two pictures after
// it are painted on nothing: the capture gives the next key frame's picture (0.12 s), clean.
TEST(SnapshotDamage, PicturesOnAKeyFrameThatDidNotDecodeGiveWayToTheNextCleanOne) {
    for (const int32_t timeMs : {0, 40, 80}) {
        SCOPED_TRACE(timeMs);
        ScratchDir dir;
        const std::string out = dir.path("out.jpg");
        ASSERT_EQ(capture(fixture("snap_theora_badkey.mkv"), out, timeMs, false),
                  TESSARA_SNAPSHOT_OK);
        EXPECT_GT(psnr(out, pictureNumber(dir, fixture("snap_theora.mkv"), 3)), kSamePicture);
    }
}

// -- inputs read once -----------------------------------------------------------------------

// Writes `source` into the named pipe `fifo` on its own thread while the capture reads it; a
// capture that opened the pipe again would wait for a writer for ever, so the test gives it
// one, empty, after a while and fails.
int captureThroughPipe(const std::string& source, const std::string& fifo,
                       const std::string& output, int32_t timeMs, bool fast) {
    std::thread writer([&] {
        std::ifstream in(source, std::ios::binary);
        std::ofstream pipe(fifo, std::ios::binary);
        pipe << in.rdbuf();
    });
    auto result = std::async(std::launch::async,
                             [&] { return capture(fifo, output, timeMs, fast); });
    writer.join();
    if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the capture opened the pipe again";
        const int unblock = open(fifo.c_str(), O_WRONLY);
        if (unblock >= 0) close(unblock);
    }
    return result.get();
}

TEST(SnapshotPipe, IsReadOnceInBothModes) {
    for (const bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "fast" : "accurate");
        ScratchDir dir;
        const std::string fifo = dir.path("pipe.ts");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        const std::string piped = dir.path("piped.jpg");
        const std::string direct = dir.path("direct.jpg");
        ASSERT_EQ(captureThroughPipe(fixture("snap_g11.ts"), fifo, piped, 2000, fast),
                  TESSARA_SNAPSHOT_OK);
        ASSERT_EQ(capture(fixture("snap_g11.ts"), direct, 2000, fast), TESSARA_SNAPSHOT_OK);
        EXPECT_EQ(psnr(piped, direct), 1000.0);
    }
}

// -- one side given ---------------------------------------------------------------------------

struct SideCase {
    const char* file;
    int32_t width, height;
    int expectedWidth, expectedHeight;
};

class SnapshotOneSide : public ::testing::TestWithParam<SideCase> {};

TEST_P(SnapshotOneSide, TakesTheOtherFromTheDisplayShape) {
    const SideCase& c = GetParam();
    ScratchDir dir;
    const std::string out = dir.path("side.jpg");
    ASSERT_EQ(capture(fixture(c.file), out, 500, false, c.width, c.height), TESSARA_SNAPSHOT_OK);
    MediaInfoRecord info{};
    ASSERT_EQ(MediaInfo_getInfo(out.c_str(), &info), 0);
    EXPECT_EQ(info.width, c.expectedWidth);
    EXPECT_EQ(info.height, c.expectedHeight);
    // Square pixels: the command line's picture at the display shape is the same picture (at
    // odd sizes, JPEG's halved colour planes leave it under 30 dB).
    const std::string reference = dir.path("ref.png");
    run("ffmpeg -nostdin -v error -y -ss 0.5 -i '" + fixture(c.file) + "' -frames:v 1 -vf scale=" +
        std::to_string(c.expectedWidth) + ":" + std::to_string(c.expectedHeight) +
        ",setsar=1 '" + reference + "'");
    EXPECT_GT(psnr(out, reference), 28.0);
}

// anamorphic.mp4 is 720x576 stored with pixels 64:45 wide (shown as 1024x576); portrait.mp4 is
// 320x240 shown turned a quarter turn. -2 gives an even side, -1 the nearest.
INSTANTIATE_TEST_SUITE_P(
    Shapes, SnapshotOneSide,
    ::testing::Values(SideCase{"anamorphic.mp4", 320, -2, 320, 180},
                      SideCase{"anamorphic.mp4", -2, 180, 320, 180},
                      SideCase{"anamorphic.mp4", 176, -1, 176, 99},
                      SideCase{"anamorphic.mp4", 176, -2, 176, 100},
                      SideCase{"av.mp4", -1, 90, 120, 90},
                      SideCase{"portrait.mp4", 120, -2, 120, 160}));

TEST(SnapshotOneSide, BothSidesOrOtherValuesAreRefused) {
    ScratchDir dir;
    for (const auto& size : {std::pair{-2, -2}, std::pair{-1, -2}, std::pair{0, -2},
                             std::pair{-3, 120}, std::pair{160, 0}}) {
        SCOPED_TRACE(std::to_string(size.first) + "x" + std::to_string(size.second));
        EXPECT_EQ(
            capture(fixture("av.mp4"), dir.path("out.jpg"), 0, false, size.first, size.second),
            TESSARA_SNAPSHOT_BAD_REQUEST);
    }
}

}  // namespace
