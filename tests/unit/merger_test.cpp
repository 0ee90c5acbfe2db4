// The merger's time arithmetic (the copy route's placement of packets on the joined time line,
// source lengths and percentages) and AVMerger driven directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

#include "media/handles.h"
#include "merger/av_merger.h"
#include "merger/merge_timing.h"
#include "support/test_support.h"

namespace tessara {
namespace {

using test::CaptureFd;
using test::fixture;
using test::hasLine;
using test::ScratchDir;

constexpr int64_t kNone = AV_NOPTS_VALUE;

// ---- placement of copied packets -------------------------------------------------------------

struct PlaceCase {
    const char* name;
    AVRational source;
    AVRational target;
    int64_t offsetMs;
    int64_t lastDts;
    int64_t pts, dts, duration;                    // in
    int64_t wantPts, wantDts, wantDuration;        // out, in the target time base
};

TEST(PlaceCopiedPacket, RescalesShiftsThenRepairs) {
    const PlaceCase cases[] = {
        // The first packet of a stream never has a dts below 1.
        {"first_packet", {1, 12800}, {1, 12800}, 0, 0, 0, 0, 512, 1, 1, 512},
        // B-frame start: a negative dts is raised, pts with it.
        {"negative_start", {1, 12800}, {1, 12800}, 0, 0, 0, -1024, 512, 1, 1, 512},
        // A second source in Matroska's 1/1000 behind a 1/12800 template: read in its own unit,
        // then shifted by 2 s in the template's.
        {"other_time_base", {1, 1000}, {1, 12800}, 2000, 25000, 40, 0, 40, 26112, 25600, 512},
        {"other_time_base_90k", {1, 90000}, {1, 12800}, 2000, 25000, 3600, 0, 3600, 26112, 25600, 512},
        // A dts past its pts comes down to it, or to the tick after the last dts: raising the
        // pts instead would show the picture where the next one is.
        {"pts_below_dts", {1, 1000}, {1, 1000}, 0, 10, 15, 20, 0, 15, 15, 0},
        {"pts_below_dts_and_last", {1, 1000}, {1, 1000}, 0, 18, 15, 20, 0, 19, 19, 0},
        {"pts_below_dts_first", {1, 1000}, {1, 1000}, 0, kNoDts, 15, 20, 0, 15, 15, 0},
        {"dts_not_rising", {1, 1000}, {1, 1000}, 0, 50, 60, 50, 0, 60, 51, 0},
        {"both_below_last", {1, 1000}, {1, 1000}, 0, 50, 40, 40, 0, 51, 51, 0},
        // Missing timestamps are not shifted; the repair fills them.
        {"no_pts", {1, 1000}, {1, 1000}, 100, 0, kNone, 20, 0, 120, 120, 0},
        {"no_dts", {1, 1000}, {1, 1000}, 100, 50, 40, kNone, 0, 140, 51, 0},
        {"no_timestamps", {1, 1000}, {1, 1000}, 100, 50, kNone, kNone, 0, 51, 51, 0},
    };
    for (const PlaceCase& c : cases) {
        SCOPED_TRACE(c.name);
        PacketPtr packet = allocPacket();
        packet->pts = c.pts;
        packet->dts = c.dts;
        packet->duration = c.duration;
        int64_t lastDts = c.lastDts;
        placeCopiedPacket(packet.get(), c.source, c.target, c.offsetMs * 1000, lastDts);
        EXPECT_EQ(packet->pts, c.wantPts);
        EXPECT_EQ(packet->dts, c.wantDts);
        EXPECT_EQ(packet->duration, c.wantDuration);
        EXPECT_EQ(lastDts, c.wantDts);
    }
}

TEST(PlaceCopiedPacket, DtsRisesStrictlyOverAJoin) {
    // The end of one source and the start of the next overlap by a frame.
    int64_t lastDts = 0;
    std::vector<int64_t> written;
    for (const int64_t dts : {0, 512, 1024, 1536}) {
        PacketPtr packet = allocPacket();
        packet->pts = packet->dts = dts;
        placeCopiedPacket(packet.get(), {1, 12800}, {1, 12800}, 0, lastDts);
        written.push_back(packet->dts);
    }
    for (const int64_t dts : {-512, 0, 512}) {
        PacketPtr packet = allocPacket();
        packet->pts = packet->dts = dts;
        placeCopiedPacket(packet.get(), {1, 1000}, {1, 12800}, 120000, lastDts);  // 120 ms = 1536
        written.push_back(packet->dts);
    }
    EXPECT_TRUE(std::is_sorted(written.begin(), written.end()));
    EXPECT_EQ(std::adjacent_find(written.begin(), written.end()), written.end());
}

// ---- durations and percentages ---------------------------------------------------------------

TEST(SourceTiming, ContainerDurationUnknownWhenNotStated) {
    OutputContextPtr context = ownOutputContext(avformat_alloc_context());
    context->duration = AV_NOPTS_VALUE;
    EXPECT_EQ(containerDurationMs(context.get()), std::nullopt);
    context->duration = 0;
    EXPECT_EQ(containerDurationMs(context.get()), std::nullopt);
    context->duration = 2023456;
    EXPECT_EQ(containerDurationMs(context.get()), 2023);
    EXPECT_EQ(containerDurationMs(nullptr), std::nullopt);
    context->start_time = AV_NOPTS_VALUE;
    EXPECT_EQ(containerStartMs(context.get()), 0);
    context->start_time = 1456778;
    EXPECT_EQ(containerStartMs(context.get()), 1456);
}

TEST(SourceTiming, LengthIsTheEndOfThePacketsRead) {
    SourceExtent extent;
    PacketPtr packet = allocPacket();
    const std::vector<std::array<int64_t, 3>> packets = {
        {0, kNone, 40}, {80, 40, 40}, {40, 80, 40}, {kNone, kNone, 40}};
    for (const auto& [pts, dts, duration] : packets) {
        packet->pts = pts;
        packet->dts = dts;
        packet->duration = duration;
        extent.see(*packet, {1, 1000});
    }
    EXPECT_EQ(extent.endMs(), 120);
    OutputContextPtr context = ownOutputContext(avformat_alloc_context());
    context->duration = AV_NOPTS_VALUE;
    EXPECT_EQ(sourceLengthMs(context.get(), extent), 120);
    context->duration = 2000000;  // a header stating more than the file holds
    EXPECT_EQ(sourceLengthMs(context.get(), extent), 120);
    // Without a packet time only the container tells the length.
    SourceExtent untimed;
    EXPECT_EQ(sourceLengthMs(context.get(), untimed), 2000);
    context->duration_estimation_method = AVFMT_DURATION_FROM_BITRATE;
    EXPECT_EQ(sourceLengthMs(context.get(), untimed), 0);
}

TEST(SourceTiming, PacketsOutweighAGuessedOrShortDuration) {
    SourceExtent extent;
    PacketPtr packet = allocPacket();
    packet->pts = packet->dts = 15360;  // 15.36 s on a clock that starts at 10 s
    packet->duration = 40;
    extent.see(*packet, {1, 1000});
    OutputContextPtr context = ownOutputContext(avformat_alloc_context());
    context->start_time = 10000000;
    context->duration = 18000;  // 18 ms, guessed from the bit rate
    context->duration_estimation_method = AVFMT_DURATION_FROM_BITRATE;
    EXPECT_EQ(sourceLengthMs(context.get(), extent), 5400);
    context->duration = 60000000;
    EXPECT_EQ(sourceLengthMs(context.get(), extent), 5400);  // nor a guess too long
    context->duration_estimation_method = AVFMT_DURATION_FROM_PTS;
    context->duration = 5000000;  // stated, and the packets run past it
    EXPECT_EQ(sourceLengthMs(context.get(), extent), 5400);
    context->duration = 5500000;  // stated, and the packets end before it
    EXPECT_EQ(sourceLengthMs(context.get(), extent), 5400);
}

// Two sources of 1 s: the second begins at 1 s, and audio that the first left over (more
// samples than its packets' length) pushes the second's stamps on instead of overlapping.
TEST(JoinedTimeline, SourcesFollowEachOtherAndAudioNeverGoesBack) {
    constexpr AVRational kRate{1, 1000};  // one sample a millisecond keeps the sums readable
    OutputContextPtr context = ownOutputContext(avformat_alloc_context());
    context->duration = AV_NOPTS_VALUE;
    PacketPtr packet = allocPacket();
    packet->pts = packet->dts = 960;
    packet->duration = 40;
    JoinedTimeline timeline;
    EXPECT_EQ(timeline.see(*packet, kRate), 960);
    EXPECT_EQ(timeline.reachedMs(), 960);
    EXPECT_EQ(timeline.audioOffset(kRate), 0);
    timeline.audioEncoded(0, 1100);
    timeline.endSource(context.get());
    EXPECT_EQ(timeline.sourceStartMs(), 1000);
    EXPECT_EQ(timeline.reachedMs(), 0);
    EXPECT_EQ(timeline.audioOffset(kRate), 1100);
    timeline.audioEncoded(1100, 500);
    EXPECT_EQ(timeline.audioOffset(kRate), 1100);  // the counter goes on from 500
    packet->pts = packet->dts = AV_NOPTS_VALUE;
    EXPECT_EQ(timeline.see(*packet, kRate), std::nullopt);
}

TEST(PlaceCopiedPacket, ReorderedPictureWithoutPtsKeepsNone) {
    PacketPtr packet = allocPacket();
    packet->pts = AV_NOPTS_VALUE;
    packet->dts = 40;
    int64_t lastDts = 0;
    placeCopiedPacket(packet.get(), {1, 1000}, {1, 1000}, 100000, lastDts, 1, true);
    EXPECT_EQ(packet->pts, AV_NOPTS_VALUE);
    EXPECT_EQ(packet->dts, 140);
}

TEST(SourceTiming, PercentOfTheSource) {
    EXPECT_EQ(sourcePercent(500, 0, std::nullopt), 0.0f);  // no duration: never a division
    EXPECT_EQ(sourcePercent(500, 0, 2000), 25.0f);
    EXPECT_EQ(sourcePercent(2456, 1456, 2000), 50.0f);  // counted from the container's start
    EXPECT_EQ(sourcePercent(9000, 0, 2000), 100.0f);
    EXPECT_EQ(sourcePercent(100, 1456, 2000), 0.0f);
}

// ---- AVMerger --------------------------------------------------------------------------------

// The reports of one merger as text, as in the C interface's tests.
class MergerReports {
public:
    explicit MergerReports(AVMerger& merger) {
        current_ = this;
        merger.setCallback(onState, onFinish, onError, onProgress, 7);
    }
    ~MergerReports() { current_ = nullptr; }
    MergerReports(const MergerReports&) = delete;
    MergerReports& operator=(const MergerReports&) = delete;

    // Waits until `item` has come `count` times.
    bool waitFor(const std::string& item, int count = 1) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] {
            return std::count(items_.begin(), items_.end(), item) >= count;
        });
    }
    std::vector<std::string> items() {
        std::lock_guard lock(mutex_);
        return items_;
    }

private:
    void add(std::string item, int userData) {
        EXPECT_EQ(userData, 7);
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(item));
        changed_.notify_all();
    }
    static void onState(int s, int u) { current_->add("s" + std::to_string(s), u); }
    static void onFinish(int c, int u) { current_->add("f" + std::to_string(c), u); }
    static void onError(int no, const char* text, int u) {
        current_->add("e" + std::to_string(no) + ":" + text, u);
    }
    static void onProgress(int source, float p, int u) {
        if (p == 100.0f) current_->add("p" + std::to_string(source) + ":100", u);
    }

    static inline MergerReports* current_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> items_;
};

using Items = std::vector<std::string>;

TEST(AVMergerStart, FlacRouteRefusedByTheTranscoderReturnsMinusOne) {
    ScratchDir dir;
    AVMerger merger;
    MergerReports reports(merger);
    CaptureFd err;
    EXPECT_EQ(merger.start({fixture("raw.h264"), fixture("merge_tone.wav")}, dir.path("out.flac")), -1);
    const std::string text = err.text();
    EXPECT_TRUE(hasLine(text, "<tessara>[AVTranscoder2]audio_config_ error -7")) << text;
    EXPECT_TRUE(hasLine(text, "<tessara>[avmerger]config error")) << text;
    merger.stopAndWait();
    EXPECT_TRUE(reports.items().empty());
    EXPECT_FALSE(std::filesystem::exists(dir.path("out.flac")));
    // Refused, it is idle: a good start goes ahead.
    EXPECT_EQ(merger.start({fixture("merge_tone.wav")}, dir.path("out.flac")), 0);
    EXPECT_TRUE(reports.waitFor("s0"));
}

TEST(AVMergerStart, StopWhileIdleReportsNothing) {
    AVMerger merger;
    MergerReports reports(merger);
    EXPECT_EQ(merger.stop(), 0);
    merger.stopAndWait();
    EXPECT_TRUE(reports.items().empty());
}

// A job of one route keeps the other route from starting.
TEST(AVMergerStart, BusyInEitherRouteRefusesTheOther) {
    ScratchDir dir;
    AVMerger merger;
    MergerReports reports(merger);
    ASSERT_EQ(merger.start({fixture("merge_tone.wav")}, dir.path("a.flac")), 0);
    EXPECT_EQ(merger.start({fixture("merge_a.mp4")}, dir.path("b.mp4")), 0);
    ASSERT_TRUE(reports.waitFor("s0"));
    merger.stopAndWait();
    EXPECT_FALSE(std::filesystem::exists(dir.path("b.mp4")));

    ASSERT_EQ(merger.start({fixture("merge_a.mp4")}, dir.path("c.mp4")), 0);
    EXPECT_EQ(merger.start({fixture("merge_tone.wav")}, dir.path("d.flac")), 0);
    ASSERT_TRUE(reports.waitFor("f1", 2));
    merger.stopAndWait();
    EXPECT_FALSE(std::filesystem::exists(dir.path("d.flac")));
    EXPECT_EQ(reports.items(), (Items{"s1", "p1:100", "f1", "s0", "s1", "p1:100", "s0", "f1"}));
}

// Destroying a busy merger stops its job and waits for it; its reports end with the final
// ones and nothing is used after it is gone.
TEST(AVMergerLifetime, DestroyedWhileBusy) {
    for (const char* name : {"out.mp4", "out.flac"}) {
        SCOPED_TRACE(name);
        ScratchDir dir;
        const bool flac = std::string(name) == "out.flac";
        std::vector<std::string> last;
        {
            auto merger = std::make_unique<AVMerger>();
            MergerReports reports(*merger);
            const std::list<std::string> sources =
                flac ? std::list<std::string>{fixture("merge_tone.wav"), fixture("merge_tone.mp3")}
                     : std::list<std::string>{fixture("merge_a.mp4"), fixture("merge_b.mp4")};
            ASSERT_EQ(merger->start(sources, dir.path(name)), 0);
            merger.reset();
            last = reports.items();
        }
        ASSERT_FALSE(last.empty());
        if (flac) {
            EXPECT_EQ(last.back(), "s0");
        } else {
            EXPECT_TRUE(last.back() == "f0" || last.back() == "f1") << last.back();
        }
    }
}

}  // namespace
}  // namespace tessara
