/*
 * Exercises the library's two snapshot calls, Snapshot_accurate and Snapshot_fast, end to end on
 * fixture media and judges the JPEG files they write. A test fills a Request, accurate() or fast()
 * turns it into the C record and makes the call, and psnr() compares the output with a picture
 * that reference() gets from the ffmpeg command line, or with a second snapshot. The ffmpeg and
 * ffprobe programs must therefore be on the path. Output goes into a ScratchDir that belongs to
 * the test or to one loop pass.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>

#include <tessara2.h>

#include "support/test_support.h"

namespace {

using tessara::test::fixture;

// Owns the path strings that the C record only points to. The defaults make a valid size and time,
// so a test names just the fields it cares about.
struct Request {
    std::string input;
    std::string output;
    int32_t time = 0;
    int32_t width = 160;
    int32_t height = 120;

    // The record borrows c_str() pointers, so it is valid only while this Request lives and its
    // strings stay unchanged.
    SnapshotRequest record() const {
        SnapshotRequest r{};
        r.time = time;
        r.inputPath = input.c_str();
        r.outputPath = output.c_str();
        r.width = width;
        r.height = height;
        return r;
    }
};

int accurate(const Request& request) {
    // Held until the call has returned, so what the library prints meanwhile is captured.
    tessara::test::CaptureFd quiet;
    const SnapshotRequest r = request.record();
    return Snapshot_accurate(&r);
}

int fast(const Request& request) {
    tessara::test::CaptureFd quiet;
    const SnapshotRequest r = request.record();
    return Snapshot_fast(&r);
}

// Returns standard output only; a command whose text goes to standard error needs 2>&1. The exit
// status is dropped, and a pipe that fails to open gives an empty string.
std::string run(const std::string& command) {
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    char buffer[512];
    while (pipe && fgets(buffer, sizeof(buffer), pipe.get())) out += buffer;
    return out;
}

// The picture that the ffmpeg command line gives for -ss seconds at that size (it turns
// rotated video upright by itself).
std::string reference(const tessara::test::ScratchDir& dir, const std::string& input, const char* seconds,
                      int width, int height) {
    // The time is part of the name, so references for different times can stand side by side in
    // one folder.
    const std::string out = dir.path(std::string("ref_") + seconds + ".jpg");
    // Placed before -i, -ss seeks in the input. An empty string leaves the option out and gives
    // the first picture.
    const std::string seek = *seconds ? std::string(" -ss ") + seconds : std::string();
    run("ffmpeg -nostdin -v error -y" + seek + " -i '" + input + "' -frames:v 1 -s " +
        std::to_string(width) + "x" + std::to_string(height) + " '" + out + "'");
    return out;
}

// Mean PSNR of two pictures in dB (1000 for identical ones).
double psnr(const std::string& a, const std::string& b) {
    // ffmpeg logs the PSNR summary to standard error. The filter needs both pictures at the same
    // size, which is why references are made at the requested one.
    const std::string text = run("ffmpeg -nostdin -i '" + a + "' -i '" + b +
                                 "' -filter_complex psnr -f null - 2>&1");
    const auto at = text.find("average:");
    // No summary, as when a picture is missing, counts as no likeness and so misses the lower
    // bounds below.
    if (at == std::string::npos) return 0.0;
    // Skips the 8 characters of "average:" and stops at the next space: in "average:38.25 min:"
    // the space is at 13, so 13 - 0 - 8 = 5 characters, "38.25".
    const std::string value = text.substr(at + 8, text.find(' ', at) - at - 8);
    return value == "inf" ? 1000.0 : std::stod(value);
}

// Adjacent pictures of the test pattern differ by about 25 dB; the same picture coded twice
// differs by far less.
constexpr double kSamePicture = 35.0;

TEST(Snapshot, AccuratePictureIsTheOneAtTheTime) {
    tessara::test::ScratchDir dir;
    Request request{fixture("av.mp4"), dir.path("out.jpg"), 1500};
    ASSERT_EQ(accurate(request), TESSARA_SNAPSHOT_OK);
    EXPECT_GT(psnr(request.output, reference(dir, request.input, "1.5", 160, 120)), kSamePicture);
    // Pictures are about 33.4 ms apart (30 in 1.001 s), so 1.533 s asks for the next one. It must
    // fall below the bound, or the check above could not tell neighbours apart.
    EXPECT_LT(psnr(request.output, reference(dir, request.input, "1.533", 160, 120)), kSamePicture);

    MediaInfoRecord info{};
    ASSERT_EQ(MediaInfo_getInfo(request.output.c_str(), &info), 0);
    EXPECT_EQ(info.videoCodec, TESSARA_CODEC_MJPEG);
    EXPECT_EQ(info.width, 160);
    EXPECT_EQ(info.height, 120);
}

TEST(Snapshot, FastPictureIsTheKeyFrameAtOrBeforeTheTime) {
    // Key frames every 30 pictures (1.001 s): a fast capture at 1.5 s takes the one at 1.001 s.
    tessara::test::ScratchDir dir;
    Request request{fixture("av.mp4"), dir.path("fast.jpg"), 1500};
    ASSERT_EQ(fast(request), TESSARA_SNAPSHOT_OK);
    EXPECT_GT(psnr(request.output, reference(dir, request.input, "1.001", 160, 120)), kSamePicture);
}

TEST(Snapshot, FastCaptureInTheLastGroupOfPicturesTakesThePreviousKeyFrame) {
    // The last key frame is at 2.002 s: nothing follows 2.5 s to seek forward to.
    tessara::test::ScratchDir dir;
    Request request{fixture("av.mp4"), dir.path("fast.jpg"), 2500};
    ASSERT_EQ(fast(request), TESSARA_SNAPSHOT_OK);
    EXPECT_GT(psnr(request.output, reference(dir, request.input, "2.002", 160, 120)), kSamePicture);
}

TEST(Snapshot, FastCaptureGivesTheKeyFramesOwnPicture) {
    // B-frames after the key frame in decoding order, in closed groups (av.mp4, key frames at
    // 0, 1.001 and 2.002 s) and in open ones whose first B-frames are shown before it
    // (open_gop.mp4, each second): the picture is the accurate capture's at the key frame.
    struct Case {
        const char* file;
        int32_t time;
        // Time in ms of the key frame that a fast capture at `time` has to take.
        int32_t keyTime;
    };
    // 2002 lies exactly on a key frame, which must count as "at or before"; 3999 is one
    // millisecond short of the next whole second and must still give 3000.
    for (const Case& c : {Case{"av.mp4", 1500, 1001}, Case{"av.mp4", 2002, 2002},
                          Case{"av.mp4", 900, 0}, Case{"open_gop.mp4", 1500, 1000},
                          Case{"open_gop.mp4", 3999, 3000}, Case{"open_gop.mp4", 400, 0}}) {
        SCOPED_TRACE(std::string(c.file) + " at " + std::to_string(c.time));
        tessara::test::ScratchDir dir;
        Request quick{fixture(c.file), dir.path("fast.jpg"), c.time};
        Request exact{fixture(c.file), dir.path("key.jpg"), c.keyTime};
        ASSERT_EQ(fast(quick), TESSARA_SNAPSHOT_OK);
        ASSERT_EQ(accurate(exact), TESSARA_SNAPSHOT_OK);
        // Both files come from the same scaler and JPEG encoder, so the same source picture must
        // match exactly; merely being close is not enough here.
        EXPECT_EQ(psnr(quick.output, exact.output), 1000.0);
    }
}

TEST(Snapshot, MoreThanAMillionPixelsForcesFastMode) {
    tessara::test::ScratchDir dir;
    // 1000 x 1000 is exactly a million pixels and still accurate. One more column makes 1,001,000,
    // and the same call then returns the key frame at 1.001 s instead of the picture at 1.5 s.
    Request exact{fixture("av.mp4"), dir.path("exact.jpg"), 1500, 1000, 1000};
    ASSERT_EQ(accurate(exact), TESSARA_SNAPSHOT_OK);
    EXPECT_GT(psnr(exact.output, reference(dir, exact.input, "1.5", 1000, 1000)), kSamePicture);
    Request over{fixture("av.mp4"), dir.path("over.jpg"), 1500, 1001, 1000};
    ASSERT_EQ(accurate(over), TESSARA_SNAPSHOT_OK);
    EXPECT_GT(psnr(over.output, reference(dir, over.input, "1.001", 1001, 1000)), kSamePicture);
}

TEST(Snapshot, LastPicturesComeOutOfTheDecoder) {
    tessara::test::ScratchDir dir;
    // So near the end, the picture may still be held in the decoder when the packets run out, and
    // appears only once the decoder is drained.
    Request last{fixture("av.mp4"), dir.path("last.jpg"), 2960};
    ASSERT_EQ(accurate(last), TESSARA_SNAPSHOT_OK);
    EXPECT_GT(psnr(last.output, reference(dir, last.input, "2.96", 160, 120)), kSamePicture);
    // A time after the last picture is reported as not found rather than answered with the last
    // one.
    Request past{fixture("av.mp4"), dir.path("past.jpg"), 3500};
    EXPECT_EQ(accurate(past), TESSARA_SNAPSHOT_NOT_FOUND);
}

TEST(Snapshot, RotatedVideoComesOutUpright) {
    struct Case {
        const char* name;
        int width, height;
    };
    // Sizes are those of the upright picture, so the portrait case asks for 120 wide and 160 high.
    for (const Case& c : {Case{"portrait.mp4", 120, 160}, Case{"upside_down.mp4", 160, 120}}) {
        SCOPED_TRACE(c.name);
        tessara::test::ScratchDir dir;
        Request request{fixture(c.name), dir.path("out.jpg"), 1000, c.width, c.height};
        ASSERT_EQ(accurate(request), TESSARA_SNAPSHOT_OK);
        EXPECT_GT(psnr(request.output, reference(dir, request.input, "1", c.width, c.height)), kSamePicture);
    }
}

TEST(Snapshot, AudioFileGivesItsCoverOrNothing) {
    tessara::test::ScratchDir dir;
    Request cover{fixture("cover.mp3"), dir.path("cover.jpg"), 1000};
    ASSERT_EQ(accurate(cover), TESSARA_SNAPSHOT_OK);
    // The cover is a single still, so the reference is taken without a seek although the request
    // names 1000 ms.
    EXPECT_GT(psnr(cover.output, reference(dir, fixture("cover.mp3"), "", 160, 120)), kSamePicture);
    Request flac{fixture("tone.flac"), dir.path("flac.jpg"), 0};
    EXPECT_EQ(accurate(flac), TESSARA_SNAPSHOT_NO_VIDEO);
}

TEST(Snapshot, PngNameStillGetsAJpegPicture) {
    tessara::test::ScratchDir dir;
    Request request{fixture("av.mp4"), dir.path("out.png"), 0};
    ASSERT_EQ(accurate(request), TESSARA_SNAPSHOT_OK);
    // ffprobe names the codec from the content, so the .png ending cannot mislead the check.
    EXPECT_NE(run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + request.output + "'")
                  .find("mjpeg"),
              std::string::npos);
}

TEST(Snapshot, BadRequestsGiveMinusOne) {
    tessara::test::ScratchDir dir;
    const std::string in = fixture("av.mp4");
    const std::string out = dir.path("out.jpg");
    EXPECT_EQ(Snapshot_accurate(nullptr), TESSARA_SNAPSHOT_BAD_REQUEST);
    EXPECT_EQ(Snapshot_fast(nullptr), TESSARA_SNAPSHOT_BAD_REQUEST);
    // Each request spoils one thing and keeps the defaults elsewhere, so a refusal can be traced
    // to that field or file.
    for (const Request& r : {Request{"", out}, Request{in, ""}, Request{in, out, -1}, Request{in, out, 0, 0, 120},
                             Request{in, out, 0, 160, -5}, Request{fixture("missing.mp4"), out},
                             Request{fixture("not_media.bin"), out}}) {
        SCOPED_TRACE(r.input + " -> " + r.output);
        EXPECT_EQ(accurate(r), TESSARA_SNAPSHOT_BAD_REQUEST);
    }
    // The requests that name an output share this path, so one look after the loop covers them
    // together.
    struct stat info {};
    EXPECT_NE(stat(out.c_str(), &info), 0) << "no output for a refused request";
}

TEST(Snapshot, OutputNamingTheInputLeavesItUntouched) {
    tessara::test::ScratchDir dir;
    const std::string copy = dir.path("in.mp4");
    // Works on a copy, since a failure here could overwrite the fixture that other tests read.
    ASSERT_EQ(std::system(("cp '" + fixture("av.mp4") + "' '" + copy + "'").c_str()), 0);
    struct stat before {};
    ASSERT_EQ(stat(copy.c_str(), &before), 0);
    // Three spellings of one file: comparing the path strings alone would catch only the first.
    for (const std::string& out : {copy, dir.dir() + "/./in.mp4", dir.dir() + "//in.mp4"}) {
        SCOPED_TRACE(out);
        EXPECT_EQ(accurate(Request{copy, out}), TESSARA_SNAPSHOT_BAD_REQUEST);
        struct stat after {};
        ASSERT_EQ(stat(copy.c_str(), &after), 0);
        // Opening the file for output would truncate it, which the size reveals.
        EXPECT_EQ(after.st_size, before.st_size);
    }
}

TEST(Snapshot, UnwritableOutputIsAFailure) {
    tessara::test::ScratchDir dir;
    // The input and the size are valid, so the failure comes from the missing folder and has its
    // own code, apart from a bad request.
    Request request{fixture("av.mp4"), dir.path("no/such/dir/out.jpg"), 0};
    EXPECT_EQ(accurate(request), TESSARA_SNAPSHOT_WRITE_FAILED);
}

TEST(Snapshot, PathWithoutDotIsReadWithoutSeeking) {
    tessara::test::ScratchDir dir;
    const std::string copy = dir.path("clip_without_extension");
    ASSERT_EQ(std::system(("cp '" + fixture("av.mp4") + "' '" + copy + "'").c_str()), 0);
    // Asks for 2000 ms, yet the picture expected below is the one at 0: for such a path the time
    // does not select the picture. The reference reads the fixture, which has the same bytes under
    // a name with a dot.
    Request request{copy, dir.path("first.jpg"), 2000};
    ASSERT_EQ(accurate(request), TESSARA_SNAPSHOT_OK);
    EXPECT_GT(psnr(request.output, reference(dir, fixture("av.mp4"), "0", 160, 120)), kSamePicture);
}

}  // namespace
