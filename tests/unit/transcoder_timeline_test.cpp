#include <gtest/gtest.h>

#include <cstdint>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include "media/compat.h"
#include "media/file_input.h"
#include "support/test_support.h"
#include "transcoder/transcode_chain.h"
#include "transcoder/transcode_timeline.h"

namespace tessara::test {
namespace {

// --- the fitted chain

struct FitCase {
    PictureSize source;
    PictureSize target;
    PictureFit expected;
};

TEST(TranscoderChain, FitKeepsTheAspectAndCentresTheBars) {
    const std::vector<FitCase> cases = {
        {{1920, 1080}, {1280, 1024}, {0, 152, 1280, 720}},
        {{1080, 1920}, {1920, 1080}, {656, 0, 607, 1080}},
        {{320, 240}, {640, 480}, {0, 0, 640, 480}},
        {{320, 240}, {640, 240}, {160, 0, 320, 240}},
        {{320, 0}, {640, 480}, {0, 0, 640, 480}},  // no height: fill the frame
        {{0, 240}, {640, 480}, {0, 0, 640, 480}},
    };
    for (const FitCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.source.width) + "x" + std::to_string(c.source.height) +
                     " into " + std::to_string(c.target.width) + "x" +
                     std::to_string(c.target.height));
        const PictureFit fit = fitPicture(c.source, c.target);
        EXPECT_EQ(fit.x, c.expected.x);
        EXPECT_EQ(fit.y, c.expected.y);
        EXPECT_EQ(fit.width, c.expected.width);
        EXPECT_EQ(fit.height, c.expected.height);
    }
}

std::vector<std::string> stageNames(const FilterStageList& stages) {
    std::vector<std::string> names;
    for (const FilterStage& stage : stages) names.push_back(stage.name);
    return names;
}

const FilterStage* findStage(const FilterStageList& stages, const std::string& name) {
    for (const FilterStage& stage : stages) {
        if (stage.name == name) return &stage;
    }
    return nullptr;
}

TEST(TranscoderChain, QuarterTurnsSwapTheSourceHalfTurnsDoNot) {
    TranscodeChainSettings settings;
    settings.source = {1920, 1080};
    settings.target = {1920, 1080};
    settings.frameRateNum = 30;

    settings.rotation = 90;
    CaptureFd capture;
    const FilterStageList quarter = transcoder_chain(settings);
    EXPECT_TRUE(hasLine(capture.text(), "xxxxxxx:1.570796"));
    ASSERT_EQ(stageNames(quarter), (std::vector<std::string>{"Rotate", "Scale", "Pad", "Fps"}));
    EXPECT_EQ(quarter[0].options.at("ow"), "1080");
    EXPECT_EQ(quarter[0].options.at("oh"), "1920");
    EXPECT_EQ(quarter[1].options.at("w"), "607");  // the upright picture fitted into 1920x1080
    EXPECT_EQ(quarter[2].options.at("x"), "656");

    settings.rotation = 180;
    const FilterStageList half = transcoder_chain(settings);
    ASSERT_EQ(half[0].name, "Rotate");
    EXPECT_EQ(half[0].options.at("a"), "3.141593");
    EXPECT_EQ(half[0].options.at("ow"), "1920");
    EXPECT_EQ(half[1].options.at("w"), "1920");
    EXPECT_EQ(half[2].options.at("y"), "0");

    settings.rotation = -90;  // a tag that reads negative adds no stage
    EXPECT_EQ(findStage(transcoder_chain(settings), "Rotate"), nullptr);
}

TEST(TranscoderChain, CaptionRateAndFormatStages) {
    TranscodeChainSettings settings;
    settings.source = {320, 240};
    settings.target = {640, 480};
    settings.caption = true;
    settings.frameRateNum = 30000;
    settings.frameRateDen = 1001;
    settings.outputFormat = AV_PIX_FMT_YUV422P;
    const FilterStageList stages = transcoder_chain(settings);
    EXPECT_EQ(stageNames(stages),
              (std::vector<std::string>{"Scale", "Pad", "Drawtext", "Fps", "Format"}));
    EXPECT_EQ(findStage(stages, "Drawtext")->options.at("text"), kCaptionText);
    EXPECT_EQ(findStage(stages, "Drawtext")->options.at("fontsize"), "24");
    EXPECT_EQ(findStage(stages, "Fps")->options.at("fps"), "29.970030");
    EXPECT_EQ(findStage(stages, "Format")->options.at("pix_fmts"), "yuv422p");

    settings.caption = false;
    settings.outputFormat = AV_PIX_FMT_NONE;
    EXPECT_EQ(stageNames(transcoder_chain(settings)),
              (std::vector<std::string>{"Scale", "Pad", "Fps"}));
}

// --- the time origin

TEST(TranscoderTimeline, OriginIsTheEarliestFirstTimestampOverAllStreams) {
    TimeOrigin origin;
    origin.reset(2);
    EXPECT_FALSE(origin.complete());
    origin.note(0, AV_NOPTS_VALUE, {1, 90000});  // no timestamp: does not count
    EXPECT_FALSE(origin.hasFirst(0));
    EXPECT_EQ(origin.firstMicroseconds(0), std::nullopt);
    origin.note(0, 576000, {1, 90000});  // 6.4 s
    origin.note(0, 1000, {1, 90000});    // later notes of a stream do not count
    EXPECT_EQ(origin.firstMicroseconds(0), 6400000);
    EXPECT_FALSE(origin.complete());
    origin.note(1, 306176, {1, 48000});  // 6.378667 s
    EXPECT_TRUE(origin.complete());
    EXPECT_EQ(origin.in({1, 48000}), 0);  // nothing before it is fixed
    origin.fix();
    EXPECT_EQ(origin.in({1, 48000}), 306176);
    EXPECT_EQ(origin.in({1, 90000}), 574080);
    EXPECT_EQ(origin.microseconds(), 6378667);
    origin.note(1, 0, {1, 48000});  // a fixed origin stays
    EXPECT_EQ(origin.in({1, 48000}), 306176);
}

TEST(TranscoderTimeline, OriginWithoutTimestampsIsZeroAndResetForgets) {
    TimeOrigin origin;
    origin.reset(1);
    origin.fix();
    EXPECT_TRUE(origin.isFixed());
    EXPECT_EQ(origin.microseconds(), 0);
    origin.reset(1);
    EXPECT_FALSE(origin.isFixed());
    origin.note(0, -2002, {1, 30000});
    origin.fix();
    EXPECT_EQ(origin.in({1, 30000}), -2002);
}

// What waits comes back in its order once every stream has a first time; the audio begins
// where the first audio encoded ahead began, whatever is placed later.
TEST(TranscoderTimeline, HeldItemsWaitForTheOriginAndAudioIsPlacedOnIt) {
    constexpr AVRational kMs{1, 1000};
    SourceTimeline timeline;
    timeline.reset(2);
    timeline.origin().note(0, 500, kMs);
    timeline.arrive();
    timeline.wait({0, allocFrame(), {}});
    timeline.arrive();
    timeline.wait({1, {}, allocPacket(), true});
    timeline.audioAhead(std::nullopt);
    timeline.audioAhead(700000);
    EXPECT_TRUE(timeline.frameWaiting(0));
    EXPECT_FALSE(timeline.frameWaiting(1));
    EXPECT_FALSE(timeline.due());
    timeline.origin().note(1, 600, kMs);
    ASSERT_TRUE(timeline.due());
    const std::list<SourceTimeline::Held> waiting = timeline.fix({1, 48000});
    ASSERT_EQ(waiting.size(), 2u);
    EXPECT_EQ(waiting.front().outputIndex, 0);
    EXPECT_TRUE(waiting.back().encoded);
    EXPECT_EQ(timeline.origin().microseconds(), 500000);
    EXPECT_EQ(timeline.audioOffset(), 9600);  // 200 ms at 48 kHz
    timeline.placeAudio(900000, {1, 48000});
    EXPECT_EQ(timeline.audioOffset(), 9600);

    // Without a first time for every stream, 64 arrivals are as long as the origin waits.
    timeline.reset(2);
    EXPECT_EQ(timeline.audioOffset(), 0);
    for (int i = 0; i < 63; ++i) timeline.arrive();
    EXPECT_FALSE(timeline.due());
    timeline.arrive();
    EXPECT_TRUE(timeline.due());
    timeline.fix({1, 48000});
    timeline.placeAudio(std::nullopt, {1, 48000});  // unknown: the audio starts at the origin
    EXPECT_EQ(timeline.audioOffset(), 0);
}

// 1000 mono s16 samples at 1000 Hz holding their own index, starting at `pts` ms.
FramePtr rampFrame(int64_t pts) {
    FramePtr frame = allocFrame();
    frame->format = AV_SAMPLE_FMT_S16;
    frame->sample_rate = 1000;
    frame->nb_samples = 1000;
    compat::setChannelMask(frame.get(), AV_CH_LAYOUT_MONO);
    EXPECT_EQ(av_frame_get_buffer(frame.get(), 0), 0);
    auto* samples = reinterpret_cast<int16_t*>(frame->data[0]);
    for (int i = 0; i < 1000; ++i) samples[i] = static_cast<int16_t>(i);
    frame->pts = pts;
    return frame;
}

int16_t sampleAt(const FramePtr& frame, int index) {
    return reinterpret_cast<const int16_t*>(frame->data[0])[index];
}

TEST(TranscoderTimeline, AudioIsTrimmedToTheSample) {
    const AVRational ms{1, 1000};
    FramePtr head = trimAudioFrame(rampFrame(0), ms, 250000, kUnboundedEnd);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->nb_samples, 750);
    EXPECT_EQ(head->pts, 250);
    EXPECT_EQ(sampleAt(head, 0), 250);
    EXPECT_EQ(sampleAt(head, 749), 999);
    EXPECT_EQ(compat::channelCount(head.get()), 1);

    FramePtr tail = trimAudioFrame(rampFrame(0), ms, kUnboundedStart, 600000);
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->nb_samples, 600);
    EXPECT_EQ(tail->pts, 0);

    FramePtr both = trimAudioFrame(rampFrame(2000), ms, 2100000, 2200000);
    ASSERT_TRUE(both);
    EXPECT_EQ(both->nb_samples, 100);
    EXPECT_EQ(sampleAt(both, 0), 100);
    EXPECT_EQ(both->pts, 2100);

    EXPECT_FALSE(trimAudioFrame(rampFrame(0), ms, 1000000, kUnboundedEnd));  // all before
    EXPECT_FALSE(trimAudioFrame(rampFrame(0), ms, kUnboundedStart, 0));      // all after
    FramePtr whole = trimAudioFrame(rampFrame(500), ms, 500000, 1500000);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->nb_samples, 1000);
    FramePtr untimed = rampFrame(AV_NOPTS_VALUE);
    EXPECT_EQ(trimAudioFrame(std::move(untimed), ms, 250000, 600000)->nb_samples, 1000);
}

TEST(TranscoderTimeline, FailedReadsAreRetriedUntilTheBound) {
    EXPECT_EQ(readOutcome(true, 0), ReadOutcome::EndOfInput);
    EXPECT_EQ(readOutcome(true, FileInput::kMaxConsecutiveReadErrors), ReadOutcome::EndOfInput);
    EXPECT_EQ(readOutcome(false, 1), ReadOutcome::Retry);
    EXPECT_EQ(readOutcome(false, FileInput::kMaxConsecutiveReadErrors - 1), ReadOutcome::Retry);
    EXPECT_EQ(readOutcome(false, FileInput::kMaxConsecutiveReadErrors), ReadOutcome::GiveUp);
}

}  // namespace
}  // namespace tessara::test
