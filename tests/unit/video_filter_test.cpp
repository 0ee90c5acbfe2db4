/*
 * Drives filterArguments, make_filter and VideoFilter with real FFmpeg filters and checks both the
 * pictures that come out and the diagnostic text. A typical test builds a filter from picture
 * parameters and a list of stages and pushes made pictures one at a time. An empty FramePtr stands
 * for the end of input and makes the graph give up what it still holds. Where text matters, a
 * CaptureFd is opened just before the step under test, so its position decides which messages the
 * test sees.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/filter_graph.h"
#include "exec/log.h"
#include "media/video_filter.h"
#include "support/test_support.h"
#include "unit/test_pictures.h"

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavutil/error.h>
}

namespace tessara {
namespace {

using test::hasLine;
using test::makePicture;
using test::pictureParams;

// The size is repeated as literal text in the log that EmptyChainLinksSourceToSink expects, so a
// change to either constant needs a change there too.
constexpr int kWidth = 64;
constexpr int kHeight = 48;

// The last case gives w before h and gets h first: the pairs come out in key order, not as
// written. The log texts expected further down, such as "h=8:w=8", rest on the same order.
TEST(FilterArguments, JoinsEveryPairWithoutTrailingSeparator) {
    EXPECT_EQ(filterArguments({}), "");
    EXPECT_EQ(filterArguments({{"w", "1280"}}), "w=1280");
    EXPECT_EQ(filterArguments({{"w", "1280"}, {"h", "720"}}), "h=720:w=1280");
}

TEST(VideoFilter, EmptyChainLinksSourceToSink) {
    // Opened before the constructor, because the argument lines and the success message are
    // written while the graph is built.
    test::CaptureFd capture;
    VideoFilter filter(pictureParams(kWidth, kHeight), {});
    ASSERT_TRUE(filter.isValid());
    // The pushed picture is moved away, so a second one made from the same values serves as the
    // reference.
    FramePtr original = makePicture(kWidth, kHeight, 7);
    FramePtr pushed = makePicture(kWidth, kHeight, 7);
    FrameList out = filter.filter(std::move(pushed));
    const std::string log = capture.text();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(test::samePicture(out.front().get(), original.get()));
    EXPECT_EQ(out.front()->pts, 7);
    // One argument line per filter: the source's, then an empty one for the sink.
    EXPECT_NE(log.find("frame_rate=25/1:height=48:pix_fmt=yuv420p:sar=1:time_base=1/25:width=64\n"
                       "\n<tessara>[video_filter]open success.\n"),
              std::string::npos)
        << log;
}

// 64x48 is 4:3 and 32x16 is 2:1, so the result fits only when both options reached the filter and
// no aspect ratio was kept.
TEST(VideoFilter, ScaleStageResizesPictures) {
    VideoFilter filter(pictureParams(kWidth, kHeight), {{"Scale", "scale", {{"w", "32"}, {"h", "16"}}}});
    ASSERT_TRUE(filter.isValid());
    FrameList out = filter.filter(makePicture(kWidth, kHeight, 0));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.front()->width, 32);
    EXPECT_EQ(out.front()->height, 16);
}

// A chain that cannot be built and the messages it must log. The test moves `stages` out and
// appends to `lines`, so an entry serves for one run.
struct BuildFailure {
    const char* what;
    FilterStageList stages;
    std::vector<std::string> lines;  // in this order
};

// The cases fail at later and later steps. The first three fail while a filter is made. The fourth
// makes both filters but cannot link them, since scale puts out video and anull takes audio. The
// last one links, and fails when the graph is configured, because a 10x10 pad cannot hold a 64x48
// picture.
std::vector<BuildFailure> buildFailures() {
    return {
        {"unknown filter",
         {{"Odd", "no_such_filter", {}}},
         {"<tessara>[make_filter]find filter failed: no_such_filter",
          "<tessara>[make_filter_graph]make filter failed: Odd"}},
        {"rejected option value",
         {{"Format", "format", {{"pix_fmts", "no_such_format"}}}},
         {"<tessara>[make_filter]" + errorText(AVERROR(EINVAL)),
          "<tessara>[make_filter_graph]make filter failed: Format"}},
        {"unknown option",
         {{"Scale", "scale", {{"bogus", "1"}}}},
         {"<tessara>[make_filter]" + errorText(AVERROR_OPTION_NOT_FOUND),
          "<tessara>[make_filter_graph]make filter failed: Scale"}},
        {"audio filter in a video chain",
         {{"Scale", "scale", {{"w", "32"}, {"h", "16"}}}, {"Pad", "anull", {}}},
         {"<tessara>[make_filter_graph]" + errorText(AVERROR(EINVAL)),
          "<tessara>[make_filter_graph]link filter failed: Scale->Pad"}},
        {"pad smaller than the picture",
         {{"Pad", "pad", {{"w", "10"}, {"h", "10"}}}},
         {"<tessara>[make_filter_graph]avfilter_graph_config"}},
    };
}

TEST(VideoFilter, FailedBuildLeavesNoGraphAndAnswersInvalidInstance) {
    for (BuildFailure& failure : buildFailures()) {
        SCOPED_TRACE(failure.what);
        test::CaptureFd capture;
        VideoFilter filter(pictureParams(kWidth, kHeight), std::move(failure.stages));
        EXPECT_FALSE(filter.isValid());
        EXPECT_TRUE(filter.filter(makePicture(kWidth, kHeight, 0)).empty());
        const std::string log = capture.text();
        // Common to every case: the constructor's message after the failed build, then the answer
        // to the picture pushed into the invalid filter.
        failure.lines.push_back("<tessara>[video_filter]make failed.");
        failure.lines.push_back("<tessara>[video_filter]invalid instance.");
        size_t at = 0;
        for (const std::string& line : failure.lines) {
            const size_t found = log.find(line + "\n", at);
            ASSERT_NE(found, std::string::npos) << line << "\nin:\n" << log;
            // Searching on from the end of the last match enforces the order, yet allows other
            // output, such as argument lines, in between.
            at = found + line.size();
        }
        EXPECT_EQ(log.find("open success."), std::string::npos);
    }
}

TEST(VideoFilter, UnsetTimeBaseReachesTheSourceAndFailsIt) {
    VideoParams params = pictureParams(kWidth, kHeight);
    // Just the time base goes back to its default, which prints as 1/0. The other parameters stay
    // usable, so the failure to make "input", the source, comes from it.
    params.timeBase = VideoParams{}.timeBase;
    test::CaptureFd capture;
    VideoFilter filter(params, {});
    EXPECT_FALSE(filter.isValid());
    const std::string log = capture.text();
    EXPECT_NE(log.find("time_base=1/0"), std::string::npos);
    EXPECT_TRUE(hasLine(log, "<tessara>[make_filter_graph]make filter failed: input"));
}

TEST(VideoFilter, LowerFrameRateGivesEmptyPushesWithoutMessages) {
    VideoFilter filter(pictureParams(kWidth, kHeight, {1, 30}), {{"Fps", "fps", {{"fps", "10"}}}});
    ASSERT_TRUE(filter.isValid());
    // Opened after the build, whose argument lines would otherwise break the check for an empty
    // log.
    test::CaptureFd capture;
    int emptyPushes = 0;
    std::vector<int64_t> pts;
    for (int i = 0; i < 30; ++i) {
        const FrameList out = filter.filter(makePicture(kWidth, kHeight, i));
        if (out.empty()) ++emptyPushes;
        for (const FramePtr& frame : out) pts.push_back(frame->pts);
    }
    // 30 pictures of 1/30 s cover one second, which fps turns into 10 pictures with pts counted in
    // tenths of a second. With 20 empty pushes, the other 10 gave one picture each.
    EXPECT_EQ(emptyPushes, 20);
    EXPECT_EQ(pts, (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(capture.text(), "");
}

TEST(VideoFilter, EndOfInputReleasesThePicturesTheGraphHeld) {
    // "reverse" keeps every picture until it has seen the last one.
    VideoFilter filter(pictureParams(kWidth, kHeight), {{"Back", "reverse", {}}});
    ASSERT_TRUE(filter.isValid());
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(filter.filter(makePicture(kWidth, kHeight, i)).empty());
    const FrameList rest = filter.filter(FramePtr{});
    ASSERT_EQ(rest.size(), 4u);
    FramePtr first = makePicture(kWidth, kHeight, 0);
    // The order is reversed, so the picture pushed first comes back last.
    EXPECT_TRUE(test::samePicture(rest.back().get(), first.get()));
}

// The second graph's source takes the first graph's pictures as they leave it, and the end of
// input goes through every graph, whether the parts run in one call or one by one: the
// pictures are those of the same chain in one graph.
TEST(VideoFilter, BreakSplitsTheChainIntoGraphsInTurn) {
    auto chain = [](bool split) {
        FilterStageList stages{{"Scale", "scale", {{"w", "32"}, {"h", "16"}}}};
        if (split) stages.push_back(graph_break_stage());
        stages.push_back({"Back", "reverse", {}});
        return VideoFilter(pictureParams(kWidth, kHeight), std::move(stages));
    };
    VideoFilter one = chain(false);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(one.filter(makePicture(kWidth, kHeight, i)).empty());
    const FrameList expected = one.filter(FramePtr{});
    ASSERT_EQ(expected.size(), 4u);
    // The sizes are compared first because the loop steps through `expected` alongside `out` and
    // would run past its end if `out` were longer.
    auto expectSame = [&](const FrameList& out) {
        ASSERT_EQ(out.size(), expected.size());
        auto want = expected.begin();
        for (const FramePtr& frame : out) {
            EXPECT_EQ(frame->pts, (*want)->pts);
            EXPECT_TRUE(test::samePicture(frame.get(), want->get()));
            ++want;
        }
    };

    VideoFilter whole = chain(true);
    ASSERT_TRUE(whole.isValid());
    EXPECT_EQ(whole.partCount(), 2u);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(whole.filter(makePicture(kWidth, kHeight, i)).empty());
    expectSame(whole.filter(FramePtr{}));

    VideoFilter parts = chain(true);
    for (int i = 0; i < 4; ++i) {
        // The two numbers are a half-open range of parts: (0, 1) runs the scale graph alone, (1,
        // 2) the reverse graph. The caller carries the scaled picture from one to the other.
        FrameList half = parts.filterParts(0, 1, makePicture(kWidth, kHeight, i));
        ASSERT_EQ(half.size(), 1u);
        EXPECT_EQ(half.front()->width, 32);
        EXPECT_TRUE(parts.filterParts(1, 2, std::move(half.front())).empty());
    }
    // The end of input must be sent to each part when they run separately. The scale graph holds
    // nothing back and answers with no pictures; the reverse graph releases its four once it gets
    // its own empty picture.
    EXPECT_TRUE(parts.filterParts(0, 1, FramePtr{}).empty());
    expectSame(parts.filterParts(1, 2, FramePtr{}));
}

TEST(VideoFilter, PushAfterTheEndIsRefusedAndLogged) {
    VideoFilter filter(pictureParams(kWidth, kHeight), {});
    ASSERT_TRUE(filter.isValid());
    EXPECT_EQ(filter.filter(makePicture(kWidth, kHeight, 0)).size(), 1u);
    EXPECT_TRUE(filter.filter(FramePtr{}).empty());
    test::CaptureFd capture;
    EXPECT_TRUE(filter.filter(makePicture(kWidth, kHeight, 1)).empty());
    // The refusal and its text are FFmpeg's: EINVAL in 5.1, end of file in 7.1.
    const std::string text = capture.text();
    EXPECT_TRUE(hasLine(text, "<tessara>[video_filter]" + errorText(AVERROR(EINVAL))) ||
                hasLine(text, "<tessara>[video_filter]" + errorText(AVERROR_EOF)))
        << text;
    // A refused push is an error of that push alone: the filter keeps its graph, unlike after
    // reset().
    EXPECT_TRUE(filter.isValid());
}

TEST(VideoFilter, MovesWithItsGraphAndResetDropsIt) {
    VideoFilter target;
    EXPECT_FALSE(target.isValid());
    VideoFilter built(pictureParams(kWidth, kHeight), {});
    target = std::move(built);
    // Reading `built` after the move is intended: a moved-from filter must report itself invalid,
    // as a default-constructed one does.
    EXPECT_FALSE(built.isValid());
    ASSERT_TRUE(target.isValid());
    EXPECT_EQ(target.input().width, kWidth);
    VideoFilter moved(std::move(target));
    EXPECT_EQ(moved.filter(makePicture(kWidth, kHeight, 0)).size(), 1u);

    moved.reset();
    EXPECT_FALSE(moved.isValid());
    test::CaptureFd capture;
    EXPECT_TRUE(moved.filter(makePicture(kWidth, kHeight, 1)).empty());
    EXPECT_TRUE(built.filter(FramePtr{}).empty());
    const std::string log = capture.text();
    // One line comes from the filter that was reset and one from the moved-from filter, which
    // answers the same way to an end of input.
    EXPECT_EQ(log, "<tessara>[video_filter]invalid instance.\n<tessara>[video_filter]invalid instance.\n");
}

// A filter that rejects its options must not stay listed in the graph. The count is 0 after the
// failure, 1 after the success and 0 again once the owning pointer lets go.
TEST(MakeFilter, FailureFreesTheInstanceFromTheGraph) {
    FilterGraphPtr graph = ownFilterGraph(avfilter_graph_alloc());
    ASSERT_TRUE(graph);
    test::CaptureFd capture;
    EXPECT_FALSE(make_filter(graph.get(), {"Scale", "scale", {{"bogus", "1"}}}));
    EXPECT_EQ(graph->nb_filters, 0u);
    FilterContextPtr made = make_filter(graph.get(), {"Scale", "scale", {{"w", "8"}, {"h", "8"}}});
    ASSERT_TRUE(made);
    EXPECT_STREQ(made->name, "Scale");
    EXPECT_EQ(graph->nb_filters, 1u);
    // The pointer owns the filter although the graph lists it, and freeing it takes it off that
    // list. `graph` is declared first and so outlives `made`.
    made.reset();
    EXPECT_EQ(graph->nb_filters, 0u);
    EXPECT_TRUE(hasLine(capture.text(), "h=8:w=8"));
}

}  // namespace
}  // namespace tessara
