// Whole jobs through AVTranscoder on the generated fixtures: report sequences, outputs read
// back and decoded, and the control calls.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "media/decoder.h"
#include "exec/log.h"
#include "support/test_support.h"
#include "unit/transcoder_test_support.h"

namespace tessara::test {
namespace {

// Outline lines hold a kind and its numbers; for a state these are the state and the sub-state.
// State 1 is running and 0 idle, and the sub-state of the last line tells how the job ended: 100
// completed, 101 stopped, 102 failed. Progress below 100 is left out of the outline, because how
// many such reports arrive depends on the run.
const std::vector<std::string> kCompleted = {"state 1 0", "progress 100", "finish 1",
                                             "state 0 100"};
const std::vector<std::string> kStopped = {"state 1 0", "finish 0", "state 0 101"};
// A job that fails in its setup never reaches state 1 and sends no finish line. A failure after
// that point does send both, as the test with the file size limit expects.
const std::vector<std::string> kSetupFailed = {"error 0 errFileOpen_", "state 0 102"};

// One frame at 25 frames per second, 0.04 s; many time tolerances below are multiples of it.
constexpr double kFrame = 1.0 / 25;

// Runs one job to its end on a fresh transcoder; the log outlives it.
struct Job {
    // Declared before log, whose initialiser dereferences it: members are built in this order. The
    // pointer also lets a test destroy the transcoder with reset and still read the log.
    std::unique_ptr<AVTranscoder> transcoder = std::make_unique<AVTranscoder>();
    ReportLog log{*transcoder};
    int start(const TranscodeSettings& settings) { return transcoder->start(settings); }
    // The final sub-state; the end line has been written too when this returns.
    int run(const TranscodeSettings& settings) {
        const int result = start(settings);
        if (result != 0) return result;
        const int end = log.waitForEnd();
        // The end sub-state is already in hand, so this call cannot change the result; it waits
        // until the worker is done with the job and its last log line.
        transcoder->stopAndWait();
        return end;
    }
};

bool exists(const std::string& path) { return std::filesystem::exists(path); }

// The luma plane of the first picture of the file's video stream, row by row.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> luma;
    // Rows lie one after the other without padding: in a picture 320 wide, (10, 2) is element 650.
    // The coordinates are not checked, so they must lie inside the picture.
    int at(int x, int y) const { return luma[static_cast<size_t>(y * width + x)]; }
};

// Feeds the packets of the best video stream to a decoder until it returns frames. Without a video
// stream or a decoded frame the result stays empty, with size 0x0, so check the size before
// reading pixels.
Picture firstPicture(const std::string& path) {
    Picture picture;
    FileInput input(path, {});
    const int index = input.bestVideoStream();
    if (index < 0) return picture;
    Decoder decoder(input.stream(static_cast<unsigned>(index)), {}, {});
    FrameList frames;
    while (frames.empty()) {
        PacketPtr packet = input.read();
        if (!packet) {
            // End of the input: a decoder that reorders frames may still hold them all for a short
            // file, and only a flush brings them out.
            frames = decoder.flush();
            break;
        }
        if (packet->stream_index == index) frames = decoder.decode(std::move(packet));
    }
    if (frames.empty()) return picture;
    const AVFrame* frame = frames.front().get();
    picture.width = frame->width;
    picture.height = frame->height;
    for (int y = 0; y < frame->height; ++y) {
        // FFmpeg may pad each row, so linesize can exceed the width. Stepping by linesize and
        // copying width bytes drops the padding and keeps at() right. One byte per sample is
        // assumed.
        const uint8_t* row = frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0];
        picture.luma.insert(picture.luma.end(), row, row + frame->width);
    }
    return picture;
}

// Mean over columns x0 to x1 - 1 and rows y0 to y1 - 1, on the 0 to 255 scale. The rectangle must
// hold at least one pixel, since its area is the divisor.
double meanLuma(const Picture& p, int x0, int y0, int x1, int y1) {
    double sum = 0;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) sum += p.at(x, y);
    }
    return sum / ((x1 - x0) * (y1 - y0));
}

// --- report sequences

TEST(TranscoderJob, CompletedJobReportsProgressFinishAndIdleInOrder) {
    ScratchDir dir;
    Job job;
    const std::string out = dir.path("out.mp4");
    CaptureFd capture;
    ASSERT_EQ(job.run(basicSettings(fixture("av.mp4"), out)), 100);
    const std::string text = capture.text();
    EXPECT_EQ(job.log.outline(), kCompleted);
    const std::string handle = std::to_string(job.log.handle());
    EXPECT_TRUE(hasLine(text, "[SDK]AVTranscoder state:1 subState:0 userData:" + handle));
    EXPECT_TRUE(hasLine(text, "[SDK]AVTranscoder state:0 subState:100 userData:" + handle));
    EXPECT_TRUE(hasLine(text, "transcode end...")) << text;

    // The plain state relay sees every state; progress below 100 never goes backwards.
    std::vector<int> states;
    float last = 0.0f;
    for (const Report& r : job.log.reports()) {
        if (r.kind == Report::State) states.push_back(r.first);
        if (r.kind == Report::Progress) {
            EXPECT_GE(r.percent, last);
            last = r.percent;
        }
    }
    EXPECT_EQ(states, (std::vector<int>{1, 0}));
}

struct FailedSetupCase {
    const char* name;
    std::function<void(TranscodeSettings&, const ScratchDir&)> change;
};

// Each row breaks the setup in its own way. The start itself succeeds, so the failure must arrive
// as reports and end in 102, and no file may be left at the output path.
TEST(TranscoderJob, FailedSetupReportsErrorThenIdleAndWritesNothing) {
    const std::vector<FailedSetupCase> cases = {
        {"missing input",
         [](TranscodeSettings& s, const ScratchDir& d) { s.inputPath = d.path("missing.mp4"); }},
        {"not media",
         [](TranscodeSettings& s, const ScratchDir&) { s.inputPath = fixture("not_media.bin"); }},
        {"MXF without video",
         [](TranscodeSettings& s, const ScratchDir& d) {
             s.inputPath = fixture("audio_only.mp4");
             s.outputPath = d.path("out.mxf");
             s.audioSettings = {AV_CODEC_ID_PCM_S16LE, 2, 48000, 1536000};
         }},
        {"no encoder opens",
         [](TranscodeSettings& s, const ScratchDir&) {
             s.audio = false;
             s.videoSettings.codecId = AV_CODEC_ID_WMV2;
             s.videoSettings.width = 321;  // the WMV2 encoder takes even widths only
         }},
        {"output cannot be created",
         [](TranscodeSettings& s, const ScratchDir& d) {
             s.outputPath = d.path("no/such/dir/out.mp4");
         }},
    };
    for (const FailedSetupCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        TranscodeSettings settings = basicSettings(fixture("av.mp4"), dir.path("out.mp4"));
        c.change(settings, dir);
        Job job;
        EXPECT_EQ(job.run(settings), 102);
        EXPECT_EQ(job.log.outline(), kSetupFailed);
        EXPECT_FALSE(exists(settings.outputPath));
        // The instance takes the next job.
        job.log.onReport({});
        const std::string again = dir.path("again.mp4");
        TranscodeSettings next = basicSettings(fixture("av.mp4"), again);
        next.clip = true;
        next.end = 500;
        ASSERT_EQ(job.start(next), 0);
        // Waits for sub-state 100 by name, which the failed run before cannot have sent.
        EXPECT_TRUE(job.log.waitForState(0, 100));
    }
}

// A stream the job was asked for and cannot make fails the job: the video alone is not what
// was asked. The encoder's refusal is the job's last word in the log.
TEST(TranscoderJob, StreamWhoseEncoderDoesNotOpenFailsTheJob) {
    // Nine channels pass the checks at the start, so the refusal comes from the encoder when it
    // opens, and run returns 102 instead of a start code.
    ScratchDir dir;
    const std::string out = dir.path("out.mkv");
    TranscodeSettings settings = basicSettings(fixture("av.mp4"), out);
    settings.audioSettings = {AV_CODEC_ID_FLAC, 9, 44100, 128000};  // FLAC has at most 8
    Job job;
    CaptureFd capture;
    EXPECT_EQ(job.run(settings), 102);
    EXPECT_EQ(job.log.outline(), kSetupFailed);
    const std::string log = capture.text();
    EXPECT_TRUE(hasLine(log, "<tessara>[avtranscoder]the audio encoder (flac, 9 channels, 44100 Hz, "
                             "128000 bit/s) did not open: " +
                                 tessara::errorText(AVERROR(EINVAL)) + "; the job fails."))
        << log;
    EXPECT_FALSE(exists(out));
}

// --- outputs in every container

struct ContainerCase {
    // The name does three jobs: its extension picks the container, it labels the case in failure
    // output, and the part after the dot becomes the test's name.
    const char* file;
    bool video;
    VideoSettings videoSettings;
    AudioSettings audioSettings;
    const char* format;  // as the demuxer names it
};

// GoogleTest finds this through the namespace of its argument and prints the file name; without it
// a failing parameter would appear as raw bytes.
void PrintTo(const ContainerCase& c, std::ostream* out) { *out << c.file; }

class TranscoderContainers : public ::testing::TestWithParam<ContainerCase> {};

// The source lasts 3 s. Whatever the container, the output must decode without errors and carry
// the codec, size, channels and sample rate of its row. A case without video must have no video
// stream at all, and returns before the picture checks.
TEST_P(TranscoderContainers, OutputDecodesCleanlyWithTheRequestedStreams) {
    const ContainerCase& c = GetParam();
    ScratchDir dir;
    const std::string out = dir.path(c.file);
    TranscodeSettings settings = basicSettings(fixture("av.mp4"), out);
    settings.video = c.video;
    settings.videoSettings = c.videoSettings;
    settings.audioSettings = c.audioSettings;
    Job job;
    ASSERT_EQ(job.run(settings), 100);
    EXPECT_EQ(decodeErrors(out), "");
    const MediaSummary media = summarize(out);
    ASSERT_TRUE(media.open);
    // FFmpeg's demuxers can name a whole family, such as mov,mp4,m4a,3gp,3g2,mj2 or matroska,webm,
    // so the case only has to be part of the name. That also lets the webm row expect matroska.
    EXPECT_NE(media.format.find(c.format), std::string::npos) << media.format;
    const StreamSummary* audio = media.find(AVMEDIA_TYPE_AUDIO);
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(audio->codec, c.audioSettings.codecId);
    EXPECT_EQ(audio->channels, c.audioSettings.channels);
    EXPECT_EQ(audio->sampleRate, c.audioSettings.sampleRate);
    EXPECT_NEAR(audio->length(), 3.0, 0.1);
    const StreamSummary* video = media.find(AVMEDIA_TYPE_VIDEO);
    if (!c.video) {
        EXPECT_EQ(video, nullptr);
        return;
    }
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(video->codec, c.videoSettings.codecId);
    EXPECT_EQ(video->width, c.videoSettings.width);
    EXPECT_EQ(video->height, c.videoSettings.height);
    EXPECT_NEAR(video->length(), 3.0, 2 * kFrame);
    // 3 s at 25 frames per second make 75 packets; 73 to 77 pass.
    EXPECT_NEAR(video->packets, 3.0 * c.videoSettings.frameRate, 2);
    // Sound and picture start together (encoder priming aside) and last as long.
    EXPECT_NEAR(audio->first, video->first, 0.05);
    EXPECT_NEAR(audio->end, video->end, 0.1);
}

// validate replaces settings a container refuses, and the test compares the output with the row as
// written, so a row must hold settings its container accepts.
INSTANTIATE_TEST_SUITE_P(
    Formats, TranscoderContainers,
    ::testing::Values(
        ContainerCase{"out.mp4", true, {AV_CODEC_ID_H264, 320, 240, 800000, 25.0f, 25, 1},
                      {AV_CODEC_ID_AAC, 2, 44100, 128000}, "mp4"},
        ContainerCase{"out.mkv", true, {AV_CODEC_ID_H264, 240, 160, 500000, 25.0f, 25, 1},
                      {AV_CODEC_ID_AAC, 1, 48000, 96000}, "matroska"},
        ContainerCase{"out.mov", true, {AV_CODEC_ID_MPEG4, 320, 240, 800000, 25.0f, 25, 1},
                      {AV_CODEC_ID_AAC, 2, 44100, 128000}, "mov"},
        ContainerCase{"out.avi", true, {AV_CODEC_ID_MPEG4, 320, 240, 800000, 25.0f, 25, 1},
                      {AV_CODEC_ID_MP3, 2, 44100, 128000}, "avi"},
        ContainerCase{"out.flv", true, {AV_CODEC_ID_FLV1, 540, 960, 500000, 25.0f, 25, 1},
                      {AV_CODEC_ID_MP3, 2, 44100, 128000}, "flv"},
        ContainerCase{"out.webm", true, {AV_CODEC_ID_VP8, 320, 240, 800000, 25.0f, 25, 1},
                      {AV_CODEC_ID_VORBIS, 2, 44100, 128000}, "matroska"},
        ContainerCase{"out.trp", true, {AV_CODEC_ID_H264, 320, 240, 800000, 25.0f, 25, 1},
                      {AV_CODEC_ID_AAC, 2, 44100, 128000}, "mpegts"},
        ContainerCase{"out.m4a", false, {}, {AV_CODEC_ID_AAC, 2, 44100, 128000}, "mp4"},
        ContainerCase{"out.mp3", false, {}, {AV_CODEC_ID_MP3, 2, 44100, 128000}, "mp3"},
        ContainerCase{"out.flac", false, {}, {AV_CODEC_ID_FLAC, 2, 48000, 128000}, "flac"},
        ContainerCase{"out.wav", false, {}, {AV_CODEC_ID_PCM_S16LE, 1, 22050, 352800}, "wav"}),
    [](const ::testing::TestParamInfo<ContainerCase>& info) {
        std::string name = info.param.file;
        // out.mp4 becomes mp4. GoogleTest takes only letters, digits and underscores here and each
        // name once, so two rows cannot share an extension.
        return name.substr(name.find('.') + 1);
    });

// The first job asks for 960x720 at 60000000, a DNxHD profile without a rate of its own, so one
// second at the configured 25 gives 25 packets. The second asks for 320x240 at 30, finds no
// profile and becomes H.264 at 24, so the same second gives 24 packets.
TEST(TranscoderJob, MxfGetsDnxhdForAProfileSizeAndH264At24Otherwise) {
    ScratchDir dir;
    const std::string dnxhd = dir.path("dnxhd.mxf");
    TranscodeSettings settings = basicSettings(fixture("av.mp4"), dnxhd);
    settings.clip = true;
    settings.end = 1000;
    settings.videoSettings = {AV_CODEC_ID_H264, 960, 720, 60000000, 25.0f, 25, 1};
    settings.audioSettings = {AV_CODEC_ID_PCM_S16LE, 2, 48000, 1536000};
    Job job;
    ASSERT_EQ(job.run(settings), 100);
    EXPECT_EQ(decodeErrors(dnxhd), "");
    MediaSummary media = summarize(dnxhd);
    ASSERT_NE(media.find(AVMEDIA_TYPE_VIDEO), nullptr);
    EXPECT_EQ(media.find(AVMEDIA_TYPE_VIDEO)->codec, AV_CODEC_ID_DNXHD);
    EXPECT_EQ(media.find(AVMEDIA_TYPE_VIDEO)->width, 960);
    EXPECT_NEAR(media.find(AVMEDIA_TYPE_VIDEO)->packets, 25, 2);  // the configured rate stays

    const std::string h264 = dir.path("h264.mxf");
    settings.outputPath = h264;
    settings.videoSettings = {AV_CODEC_ID_H264, 320, 240, 800000, 30.0f, 30, 1};
    Job second;
    ASSERT_EQ(second.run(settings), 100);
    EXPECT_EQ(decodeErrors(h264), "");
    media = summarize(h264);
    const StreamSummary* video = media.find(AVMEDIA_TYPE_VIDEO);
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(video->codec, AV_CODEC_ID_H264);
    EXPECT_NEAR(video->packets, 24, 2);
    EXPECT_NEAR(video->length(), 1.0, 2.0 / 24);
}

// --- audio sources

TEST(TranscoderJob, MonoSourcesBecomeStereo) {
    for (const char* source : {"tone.flac", "mono.wav"}) {
        SCOPED_TRACE(source);
        ScratchDir dir;
        const std::string out = dir.path("out.m4a");
        TranscodeSettings settings = basicSettings(fixture(source), out);
        settings.video = false;
        Job job;
        ASSERT_EQ(job.run(settings), 100);
        EXPECT_EQ(decodeErrors(out), "");
        const MediaSummary media = summarize(out);
        ASSERT_EQ(media.streams.size(), 1u);
        EXPECT_EQ(media.streams[0].channels, 2);
        EXPECT_EQ(media.streams[0].sampleRate, 44100);
        EXPECT_NEAR(media.streams[0].length(), 2.0, 0.1);
    }
}

// The settings still ask for video, but a source without any is no failure: the job completes with
// the sound alone. This differs from a stream whose encoder refuses to open, which fails the job.
TEST(TranscoderJob, AudioOnlySourcesGiveOneAudioStreamAtIndex0) {
    // The cover picture of an MP3 is no video to produce.
    for (const char* source : {"cover.mp3", "audio_only.mp4"}) {
        SCOPED_TRACE(source);
        ScratchDir dir;
        const std::string out = dir.path("out.mp4");
        Job job;
        ASSERT_EQ(job.run(basicSettings(fixture(source), out)), 100);
        const MediaSummary media = summarize(out);
        ASSERT_EQ(media.streams.size(), 1u);
        EXPECT_EQ(media.streams[0].type, AVMEDIA_TYPE_AUDIO);
        EXPECT_EQ(decodeErrors(out), "");
    }
}

// --- time line

TEST(TranscoderJob, ClipOutputBeginsAtItsStartInEveryTranscodingMode) {
    // Key frames lie at 0, 1.001 and 2.002 s: the seek lands half a second early.
    for (int mode : {0, 2}) {
        SCOPED_TRACE(mode);
        ScratchDir dir;
        const std::string out = dir.path("clip.mp4");
        TranscodeSettings settings = basicSettings(fixture("av.mp4"), out);
        settings.mode = mode;
        settings.clip = true;
        // 1500 to 2500 asks for one second. The frames decoded between the key frame at 1.001 s
        // and 1.5 s must be thrown away; kept, they would make the output about 1.5 s long.
        settings.start = 1500;
        settings.end = 2500;
        Job job;
        ASSERT_EQ(job.run(settings), 100);
        EXPECT_EQ(decodeErrors(out), "");
        const MediaSummary media = summarize(out);
        const StreamSummary* video = media.find(AVMEDIA_TYPE_VIDEO);
        const StreamSummary* audio = media.find(AVMEDIA_TYPE_AUDIO);
        ASSERT_TRUE(video && audio);
        EXPECT_NEAR(video->first, 0.0, 0.001);
        EXPECT_NEAR(video->length(), 1.0, 2 * kFrame);
        EXPECT_NEAR(audio->first, video->first, 0.05);
        EXPECT_NEAR(audio->length(), video->length(), 0.06);
    }
}

TEST(TranscoderJob, ClipStartMovesThePictureWithTheSound) {
    // The picture at 1.5 s of the source (a moving test pattern) opens the clip.
    ScratchDir dir;
    const std::string clip = dir.path("clip.mp4");
    const std::string reference = dir.path("reference.mp4");
    TranscodeSettings settings = basicSettings(fixture("av.mp4"), clip);
    settings.clip = true;
    settings.start = 1500;
    settings.end = 2000;
    Job job;
    ASSERT_EQ(job.run(settings), 100);
    settings.outputPath = reference;
    // The reference begins at 1.0 s. Had the first job failed to skip ahead from its key frame,
    // both files would open with almost the same picture.
    settings.start = 1000;
    Job later;
    ASSERT_EQ(later.run(settings), 100);
    const Picture a = firstPicture(clip);
    const Picture b = firstPicture(reference);
    ASSERT_EQ(a.luma.size(), b.luma.size());
    ASSERT_FALSE(a.luma.empty());
    // Different first pictures: the clip from 1.5 s does not begin at the key frame of 1.0 s.
    double difference = 0;
    // The bytes are promoted to int before the subtraction, so 10 - 20 gives -10 and not 246.
    for (size_t i = 0; i < a.luma.size(); ++i) difference += std::abs(a.luma[i] - b.luma[i]);
    EXPECT_GT(difference / static_cast<double>(a.luma.size()), 1.0);
}

TEST(TranscoderJob, LateStartingSourcesBeginAtZeroWithSoundAndPictureTogether) {
    ScratchDir dir;
    const std::string out = dir.path("out.mp4");
    Job job;
    ASSERT_EQ(job.run(basicSettings(fixture("av_late.ts"), out)), 100);
    EXPECT_EQ(decodeErrors(out), "");
    const MediaSummary media = summarize(out);
    const StreamSummary* video = media.find(AVMEDIA_TYPE_VIDEO);
    const StreamSummary* audio = media.find(AVMEDIA_TYPE_AUDIO);
    ASSERT_TRUE(video && audio);
    // The sound begins 21 ms before the picture, which lands on the nearest frame time; the
    // AAC encoder's priming comes on top.
    EXPECT_LT(video->first, kFrame + 0.001);
    // 0.07 s covers the worst sum: 21 ms between the streams of the source, up to 20 ms from
    // moving the picture to a frame time, and 1024 samples of priming, about 23 ms at 44100 Hz.
    EXPECT_NEAR(audio->first, video->first, kFrame + 0.03);
    EXPECT_NEAR(video->length(), 2.0, 2 * kFrame);
    EXPECT_NEAR(audio->end, video->end, 0.1);

    const std::string videoOnly = dir.path("video_only.mkv");
    Job second;
    ASSERT_EQ(second.run(basicSettings(fixture("late_start.ts"), videoOnly)), 100);
    const MediaSummary late = summarize(videoOnly);
    ASSERT_NE(late.find(AVMEDIA_TYPE_VIDEO), nullptr);
    EXPECT_NEAR(late.find(AVMEDIA_TYPE_VIDEO)->first, 0.0, 0.001);
    EXPECT_NEAR(late.find(AVMEDIA_TYPE_VIDEO)->length(), 3.0, 2 * kFrame);
}

TEST(TranscoderJob, SoundStartingAfterThePictureKeepsItsDistanceAndEveryPacket) {
    // The sound decoded before the first picture is encoded while the origin is still open.
    ScratchDir dir;
    const std::string out = dir.path("out.mp4");
    Job job;
    ASSERT_EQ(job.run(basicSettings(fixture("audio_later.mp4"), out)), 100);
    EXPECT_EQ(decodeErrors(out), "");
    const MediaSummary media = summarize(out);
    const StreamSummary* video = media.find(AVMEDIA_TYPE_VIDEO);
    const StreamSummary* audio = media.find(AVMEDIA_TYPE_AUDIO);
    ASSERT_TRUE(video && audio);
    // The picture sets the origin. The sound then begins near 0.1 - 0.0427 = 0.057 s, because both
    // priming blocks of 1024 samples lie before its true start.
    EXPECT_NEAR(video->first, 0.0, 0.001);
    // 0.1 s after the picture, less the priming of the source's and of our AAC encoder.
    EXPECT_NEAR(audio->first, 0.1 - 2 * 1024.0 / 48000, 0.005);
    // No packet is missing between the first and the last: every packet but the last holds
    // 1024 samples, and the last one lasts 1024 or, where the demuxer reads the length the
    // file gives its end (FFmpeg 9.0), only the samples it really holds.
    const double frame = 1024.0 / audio->sampleRate;
    // With n packets the length must lie between n - 1 and n packet durations, each 1024 samples
    // or 23.2 ms at 44100 Hz. A packet lost in the middle would leave the end where it is and
    // lower n, which pushes the length over the upper bound.
    EXPECT_GT(audio->length(), (audio->packets - 1) * frame + 0.001);
    EXPECT_LT(audio->length(), audio->packets * frame + 0.001);
}

// --- fast copy

TEST(TranscoderJob, FastCopyKeepsRotationAndTheDistanceBetweenStreams) {
    ScratchDir dir;
    const std::string out = dir.path("copy.mp4");
    TranscodeSettings settings = basicSettings(fixture("portrait.mp4"), out);
    // Mode 1 copies the packets without encoding them again, so the packet count and the rotation
    // must match the source.
    settings.mode = 1;
    Job job;
    CaptureFd capture;
    ASSERT_EQ(job.run(settings), 100);
    EXPECT_TRUE(hasLine(capture.text(), "transcode fast end..."));
    EXPECT_EQ(job.log.outline(), kCompleted);
    EXPECT_EQ(decodeErrors(out), "");
    const MediaSummary source = summarize(fixture("portrait.mp4"));
    const MediaSummary copy = summarize(out);
    const StreamSummary* video = copy.find(AVMEDIA_TYPE_VIDEO);
    const StreamSummary* audio = copy.find(AVMEDIA_TYPE_AUDIO);
    ASSERT_TRUE(video && audio);
    // The turn stays a tag of the stream here. A transcoding job turns the pixels instead and
    // leaves a rotation of 0.
    EXPECT_EQ(video->rotation, 90);
    EXPECT_EQ(video->packets, source.find(AVMEDIA_TYPE_VIDEO)->packets);
    // The earliest presentation time of all streams becomes 0, as with ffmpeg; the B-frames'
    // first dts lie two frames before it (MP4 keeps them there with an edit list).
    EXPECT_NEAR(video->first, 0.0, 0.001);
    EXPECT_NEAR(video->firstDts, -2.0 / 30, 0.01);
    const double sourceGap =
        source.find(AVMEDIA_TYPE_AUDIO)->first - source.find(AVMEDIA_TYPE_VIDEO)->first;
    // Both streams are shifted by one common amount; rebasing each to 0 on its own would lose the
    // gap and the lip sync.
    EXPECT_NEAR(audio->first - video->first, sourceGap, 0.001);
}

// A copied stream has to begin at a key frame, since the frames after it cannot be decoded without
// it. A start of 1.5 s therefore falls back to 1.001 s, and the output runs about 1.6 s where a
// transcoding job gives 1.0 s.
TEST(TranscoderJob, FastCopyClipStartsAtTheKeyFrameBeforeTheStart) {
    ScratchDir dir;
    const std::string out = dir.path("copy.mp4");
    TranscodeSettings settings = basicSettings(fixture("av.mp4"), out);
    settings.mode = 1;
    settings.clip = true;
    settings.start = 1500;
    settings.end = 2500;
    Job job;
    ASSERT_EQ(job.run(settings), 100);
    EXPECT_EQ(decodeErrors(out), "");
    const MediaSummary media = summarize(out);
    const StreamSummary* video = media.find(AVMEDIA_TYPE_VIDEO);
    const StreamSummary* audio = media.find(AVMEDIA_TYPE_AUDIO);
    ASSERT_TRUE(video && audio);
    // One origin for both: the earlier of the two first decoding times.
    EXPECT_NEAR(std::min(video->firstDts, audio->firstDts), 0.0, 0.001);
    EXPECT_LT(std::max(video->firstDts, audio->firstDts), kFrame);
    // From the key frame at 1.001 s up to the end at 2.5 s by decoding time: the last
    // reference picture decoded before it, which the B-frames shown before it need, is shown
    // three frames later (as with ffmpeg -ss -to -c copy).
    EXPECT_NEAR(video->length(), 1.5 + 3.0 / 30, 1.0 / 30);
}

// --- pictures

TEST(TranscoderJob, PicturesAreFittedWithBarsAndTurnedUpright) {
    ScratchDir dir;
    // 4:3 into 8:3: black bars left and right of a 320x240 picture.
    const std::string wide = dir.path("wide.mp4");
    TranscodeSettings settings = basicSettings(fixture("av.mp4"), wide);
    settings.videoSettings.width = 640;
    settings.audio = false;
    Job job;
    ASSERT_EQ(job.run(settings), 100);
    const Picture bars = firstPicture(wide);
    ASSERT_EQ(bars.width, 640);
    // The 320 wide picture sits in the middle of 640, from column 160 to 480, with 160 black
    // columns on each side. The areas stay 10 columns away from those edges, where scaling and
    // compression blur. Black is 16 in limited range video, hence the limit of 20.
    EXPECT_LT(meanLuma(bars, 0, 0, 150, 240), 20);
    EXPECT_LT(meanLuma(bars, 490, 0, 640, 240), 20);
    EXPECT_GT(meanLuma(bars, 170, 0, 470, 240), 40);

    // A portrait phone video into a portrait frame fills it when turned upright.
    const std::string upright = dir.path("upright.mp4");
    settings = basicSettings(fixture("portrait.mp4"), upright);
    // Left lying, a 4:3 picture would be fitted to 240x180 with 70 black rows above and below, and
    // both bands of 60 rows checked at the end would be dark.
    settings.videoSettings.width = 240;
    settings.videoSettings.height = 320;
    Job portrait;
    ASSERT_EQ(portrait.run(settings), 100);
    const MediaSummary media = summarize(upright);
    ASSERT_NE(media.find(AVMEDIA_TYPE_VIDEO), nullptr);
    // The pixels are upright now, so a rotation left in the file would make players turn them
    // again.
    EXPECT_EQ(media.find(AVMEDIA_TYPE_VIDEO)->rotation, 0);
    const Picture turned = firstPicture(upright);
    ASSERT_EQ(turned.height, 320);
    EXPECT_GT(meanLuma(turned, 0, 0, 240, 60), 40);  // no bar at the top
    EXPECT_GT(meanLuma(turned, 0, 260, 240, 320), 40);
}

TEST(TranscoderJob, CaptionIsDrawnIntoThePicture) {
    ScratchDir dir;
    const std::string plain = dir.path("plain.mp4");
    const std::string captioned = dir.path("captioned.mp4");
    TranscodeSettings settings = basicSettings(fixture("av.mp4"), plain);
    settings.audio = false;
    settings.clip = true;
    settings.end = 400;
    Job first;
    ASSERT_EQ(first.run(settings), 100);
    settings.outputPath = captioned;
    settings.caption = true;
    Job second;
    ASSERT_EQ(second.run(settings), 100);
    EXPECT_EQ(decodeErrors(captioned), "");
    const Picture a = firstPicture(plain);
    const Picture b = firstPicture(captioned);
    ASSERT_EQ(a.luma.size(), b.luma.size());
    // The white caption sits across the middle of the picture.
    EXPECT_GT(meanLuma(b, 40, 110, 280, 130) - meanLuma(a, 40, 110, 280, 130), 10);
    EXPECT_NEAR(meanLuma(b, 0, 0, 320, 60), meanLuma(a, 0, 0, 320, 60), 2);
}

// --- control

// Calls `action` once, on the job's thread, at the first report that `when` accepts.
void once(ReportLog& log, std::function<bool(const Report&)> when, std::function<void()> action) {
    // A std::function must be copyable and an atomic is not, so the flag is shared: all copies of
    // the callback see the same one.
    auto done = std::make_shared<std::atomic<bool>>(false);
    log.onReport([when = std::move(when), action = std::move(action), done](const Report& r) {
        // The condition comes first, so a report it rejects does not use up the one call. The flag
        // is set before the action runs, so a report sent from within the action cannot start it
        // again.
        if (when(r) && !done->exchange(true)) action();
    });
}

// Matches CommonState alone: the plain relay reports the same change as Report::State and would
// otherwise match a second time.
bool isState(const Report& r, int state) {
    return r.kind == Report::CommonState && r.first == state;
}

TEST(TranscoderJob, StopMidRunLeavesAValidShorterFile) {
    ScratchDir dir;
    const std::string out = dir.path("stopped.mp4");
    TranscodeSettings settings = basicSettings(fixture("av.mp4"), out);
    settings.videoSettings.width = 1280;  // slow enough for a progress report to come
    settings.videoSettings.height = 720;
    Job job;
    AVTranscoder* transcoder = job.transcoder.get();
    // Installed before the job starts, so the first progress report cannot slip by. The stop is
    // then asked for while the job is surely running.
    once(job.log, [](const Report& r) { return r.kind == Report::Progress; },
         [transcoder] { transcoder->stop(); });
    ASSERT_EQ(job.run(settings), 101);
    EXPECT_EQ(job.log.outline(), kStopped);
    EXPECT_EQ(decodeErrors(out), "");
    const MediaSummary media = summarize(out);
    const StreamSummary* video = media.find(AVMEDIA_TYPE_VIDEO);
    ASSERT_NE(video, nullptr);
    EXPECT_GT(video->packets, 0);
    EXPECT_LT(video->length(), 2.9);
}

TEST(TranscoderJob, PauseAndResumeThenComplete) {
    ScratchDir dir;
    const std::string out = dir.path("paused.mp4");
    Job job;
    AVTranscoder* transcoder = job.transcoder.get();
    // Asked for on the job's thread as soon as it runs; a pause from the test's thread could come
    // after so short a job has ended.
    once(job.log, [](const Report& r) { return isState(r, 1); },
         [transcoder] { transcoder->pause(true); });
    ASSERT_EQ(job.start(basicSettings(fixture("av.mp4"), out)), 0);
    ASSERT_TRUE(job.log.waitForState(2, 0));
    EXPECT_EQ(transcoder->pause(true), 0);  // already paused: nothing
    EXPECT_EQ(transcoder->pause(false), 0);
    ASSERT_EQ(job.log.waitForEnd(), 100);
    EXPECT_EQ(job.log.outline(), (std::vector<std::string>{"state 1 0", "state 2 0", "state 1 0",
                                                           "progress 100", "finish 1",
                                                           "state 0 100"}));
    // A pause must leave no gap in the time stamps: the output still lasts 3 s. The summary is a
    // temporary, so the pointer from find is used within the same expression.
    EXPECT_NEAR(summarize(out).find(AVMEDIA_TYPE_VIDEO)->length(), 3.0, 2 * kFrame);
}

// Requests made one after the other, before the first has run, end in the last one's state.
TEST(TranscoderJob, BackToBackPauseAndResumeEndInTheLastRequest) {
    ScratchDir dir;
    {
        SCOPED_TRACE("pause, resume while running");
        Job job;
        AVTranscoder* transcoder = job.transcoder.get();
        // On the job's own thread: neither request can run before both are made.
        once(job.log, [](const Report& r) { return isState(r, 1); }, [transcoder] {
            transcoder->pause(true);
            transcoder->pause(false);
        });
        ASSERT_EQ(job.start(basicSettings(fixture("av.mp4"), dir.path("resumed.mp4"))), 0);
        ASSERT_EQ(job.log.waitForEnd(), 100);
        EXPECT_EQ(job.log.outline(),
                  (std::vector<std::string>{"state 1 0", "state 2 0", "state 1 0", "progress 100",
                                            "finish 1", "state 0 100"}));
    }
    {
        SCOPED_TRACE("resume, pause while paused");
        Job job;
        AVTranscoder* transcoder = job.transcoder.get();
        // States 1 and 2 both come twice in this run. The count lets the handler act on the first
        // of each; without it every resume would be answered by another pause without end.
        auto calls = std::make_shared<std::atomic<int>>(0);
        job.log.onReport([transcoder, calls](const Report& r) {
            if (isState(r, 1) && *calls == 0) {
                ++*calls;
                transcoder->pause(true);
            } else if (isState(r, 2) && *calls == 1) {
                ++*calls;
                transcoder->pause(false);
                transcoder->pause(true);
            }
        });
        ASSERT_EQ(job.start(basicSettings(fixture("av.mp4"), dir.path("paused.mp4"))), 0);
        // The first pause already meets this wait, so the delay below gives the resume and the
        // second pause time to run before the stop.
        ASSERT_TRUE(job.log.waitForState(2, 0));
        // Resumed, then paused again; the job stays paused until stopped.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(transcoder->stop(), 0);
        ASSERT_EQ(job.log.waitForEnd(), 101);
        EXPECT_EQ(job.log.outline(),
                  (std::vector<std::string>{"state 1 0", "state 2 0", "state 1 0", "state 2 0",
                                            "finish 0", "state 0 101"}));
    }
}

TEST(TranscoderJob, StopWhilePausedEndsTheJobAsStopped) {
    ScratchDir dir;
    const std::string out = dir.path("out.mp4");
    Job job;
    AVTranscoder* transcoder = job.transcoder.get();
    once(job.log, [](const Report& r) { return isState(r, 1); },
         [transcoder] { transcoder->pause(true); });
    ASSERT_EQ(job.start(basicSettings(fixture("av.mp4"), out)), 0);
    ASSERT_TRUE(job.log.waitForState(2, 0));
    // Stop has to wake the paused job. It ends without going back to state 1, and the file must
    // still be closed properly, as the decode check shows.
    EXPECT_EQ(transcoder->stop(), 0);
    ASSERT_EQ(job.log.waitForEnd(), 101);
    EXPECT_EQ(job.log.outline(),
              (std::vector<std::string>{"state 1 0", "state 2 0", "finish 0", "state 0 101"}));
    EXPECT_EQ(decodeErrors(out), "");
}

TEST(TranscoderJob, ControlCallsOnAnIdleTranscoderReportNothing) {
    Job job;
    EXPECT_EQ(job.transcoder->pause(true), 0);
    EXPECT_EQ(job.transcoder->pause(false), 0);
    EXPECT_EQ(job.transcoder->stop(), 0);
    job.transcoder->stopAndWait();
    job.transcoder.reset();  // the worker ran whatever was posted
    EXPECT_TRUE(job.log.reports().empty());
}

TEST(TranscoderJob, SecondStartWhileBusyChangesNothingAndTheNextRunStartsAfresh) {
    ScratchDir dir;
    const std::string first = dir.path("first.mp4");
    const std::string intruder = dir.path("intruder.mp4");
    Job job;
    ASSERT_EQ(job.start(basicSettings(fixture("av.mp4"), first)), 0);
    // The setup may still be queued: the state is 0, yet the job is busy.
    EXPECT_EQ(job.start(basicSettings(fixture("av.mp4"), intruder)), 0);
    ASSERT_EQ(job.log.waitForEnd(), 100);
    job.transcoder->stopAndWait();
    EXPECT_EQ(job.log.outline(), kCompleted);
    // The second start returned 0 like the first one; the missing file and the unchanged outline
    // show that it was ignored.
    EXPECT_FALSE(exists(intruder));

    // Same instance, smaller picture: nothing of the first run's chain survives.
    const std::string second = dir.path("second.mp4");
    TranscodeSettings smaller = basicSettings(fixture("av.mp4"), second);
    smaller.videoSettings.width = 160;
    smaller.videoSettings.height = 120;
    // A new log for the same instance holds no reports of the first run, so its wait cannot be met
    // by that run's 100.
    ReportLog secondLog(*job.transcoder);
    ASSERT_EQ(job.start(smaller), 0);
    ASSERT_EQ(secondLog.waitForEnd(), 100);
    EXPECT_EQ(decodeErrors(second), "");
    const MediaSummary media = summarize(second);
    const StreamSummary* video = media.find(AVMEDIA_TYPE_VIDEO);
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(video->width, 160);
    EXPECT_EQ(video->height, 120);
    EXPECT_EQ(firstPicture(second).width, 160);
}

TEST(TranscoderJob, StopAndWaitEndsAJobWhoseSetupIsStillQueued) {
    ScratchDir dir;
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        const std::string out = dir.path("out" + std::to_string(mode) + ".mp4");
        TranscodeSettings settings = basicSettings(fixture("av.mp4"), out);
        settings.mode = mode;
        Job job;
        ASSERT_EQ(job.start(settings), 0);
        job.transcoder->stopAndWait();
        // Its final reports were sent before stopAndWait returned.
        const std::vector<std::string> outline = job.log.outline();
        // Guards the index below: size() - 2 is unsigned and would wrap for a shorter list. Only
        // the last two lines are compared, since the stop may come before or after state 1.
        ASSERT_GE(outline.size(), 2u);
        EXPECT_EQ(outline[outline.size() - 2], "finish 0");
        EXPECT_EQ(outline.back(), "state 0 101");
        job.transcoder->stopAndWait();  // idle now: returns at once
    }
}

TEST(TranscoderJob, DestroyingARunningTranscoderStopsItsJobFirst) {
    ScratchDir dir;
    const std::string out = dir.path("out.mkv");
    Job job;
    ASSERT_EQ(job.start(basicSettings(fixture("av.mp4"), out)), 0);
    ASSERT_TRUE(job.log.waitForState(1, 0));
    job.transcoder.reset();
    const std::vector<std::string> outline = job.log.outline();
    ASSERT_FALSE(outline.empty());
    // A job this short may complete before the destructor's stop reaches it, so both ends are
    // right.
    EXPECT_TRUE(outline.back() == "state 0 101" || outline.back() == "state 0 100");
    EXPECT_EQ(decodeErrors(out), "");
}

TEST(TranscoderJob, FailingOutputWritesNeverReportCompleted) {
    ScratchDir dir;
    const std::string out = dir.path("full.mkv");
    // Writes past the limit fail with EFBIG, as on a full disk.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit limit = saved;
    // Only the soft limit is lowered, to 49152 bytes, because a process may raise it again up to
    // the hard limit it keeps.
    limit.rlim_cur = 48 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    TranscodeSettings settings = basicSettings(fixture("av.mp4"), out);
    // 3 s at 4000000 bit/s is about 1.5 MB, far past the limit.
    settings.videoSettings.bitRate = 4000000;
    Job job;
    const int end = job.run(settings);
    // The limit holds for the whole process, so it is restored before the checks and before any
    // later test writes a file.
    setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_EQ(end, 102);
    EXPECT_EQ(job.log.outline(), (std::vector<std::string>{"state 1 0", "error 0 errFileOpen_",
                                                           "finish 0", "state 0 102"}));
}

}  // namespace
}  // namespace tessara::test
