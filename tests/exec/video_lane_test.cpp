#include "media/video_lane.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/md5.h>
#include <libavutil/mem.h>
}

#include "media/file_input.h"
#include "media/filter_stages.h"
#include "media/ordered_stage.h"
#include "media/serial_stage.h"
#include "media/video_decoder.h"
#include "media/video_filter.h"
#include "support/test_support.h"

namespace tessara {
namespace {

// A picture's time and a digest of its samples.
struct Seen {
    int64_t pts;
    std::string md5;
    bool operator==(const Seen&) const = default;
};

Seen seen(const AVFrame& frame) {
    uint8_t digest[16];
    AVMD5* md5 = av_md5_alloc();
    av_md5_init(md5);
    for (int plane = 0; plane < 3 && frame.data[plane] != nullptr; ++plane) {
        const int rows = plane == 0 ? frame.height : (frame.height + 1) / 2;
        const int bytes = plane == 0 ? frame.width : (frame.width + 1) / 2;
        for (int y = 0; y < rows; ++y) {
            av_md5_update(md5, frame.data[plane] + y * frame.linesize[plane], bytes);
        }
    }
    av_md5_final(md5, digest);
    av_free(md5);
    return {frame.pts, std::string(reinterpret_cast<char*>(digest), sizeof(digest))};
}

// The input's video: a decoder and the packets of its stream, in file order.
struct Source {
    explicit Source(const std::string& name) : input(test::fixture(name), OptionMap{}) {
        index = input.bestVideoStream();
        decoder.emplace(input.stream(static_cast<unsigned>(index)), nullptr, OptionMap{}, false);
        for (;;) {
            PacketPtr packet = input.read();
            if (!packet && input.afterEmptyRead() == ReadOutcome::Retry) continue;
            if (!packet) break;
            if (packet->stream_index == index) packets.push_back(std::move(packet));
        }
    }
    FileInput input;
    int index = -1;
    std::optional<VideoDecoder> decoder;
    std::vector<PacketPtr> packets;
};

// The chain as one graph, as two (each on a stage of its own in the lane), or as two whose
// first works on each picture alone (its copies on several threads at once).
enum class Chain { OneGraph, TwoGraphs, IndependentHead };

FilterStageList halfSize(Chain chain) {
    FilterStageList stages{{"Scale", "scale", {{"w", "160"}, {"h", "90"}}}};
    if (chain != Chain::OneGraph) {
        stages.push_back(graph_break_stage(chain == Chain::IndependentHead));
    }
    stages.push_back({"Fps", "fps", {{"fps", "13"}}});
    return stages;
}

VideoFilter chainFor(const VideoDecoder& decoder, const AVFrame& first,
                     Chain chain = Chain::OneGraph) {
    VideoParams params = filter_source_params(decoder.codecContext());
    params.width = first.width;
    params.height = first.height;
    params.pixelFormat = static_cast<AVPixelFormat>(first.format);
    params.timeBase = decoder.codecContext()->time_base;
    return VideoFilter(params, halfSize(chain));
}

// What the decoder and the filter give when called one after the other on this thread.
std::vector<Seen> inLine(const std::string& name) {
    Source source(name);
    VideoFilter filter;
    std::vector<Seen> out;
    auto take = [&](FrameList pictures) {
        for (FramePtr& picture : pictures) {
            if (!filter.isValid()) filter = chainFor(*source.decoder, *picture);
            for (FramePtr& filtered : filter.filter(std::move(picture))) {
                out.push_back(seen(*filtered));
            }
        }
    };
    for (PacketPtr& packet : source.packets) take(source.decoder->decode(std::move(packet)));
    take(source.decoder->flush());
    for (FramePtr& filtered : filter.filter(FramePtr())) out.push_back(seen(*filtered));
    return out;
}

class VideoLaneTaking : public ::testing::TestWithParam<std::tuple<size_t, Chain>> {};

// Whether the caller takes what is ready after every packet or only now and then, and whether
// the chain is one graph, two, or two whose first has three copies at work, the lane gives
// the pictures of in-line calls through one graph, in their order, with the decoder's time
// base.
TEST_P(VideoLaneTaking, GivesThePicturesOfInLineCalls) {
    const auto [every, chain] = GetParam();
    const std::string name = "av.mp4";
    const std::vector<Seen> expected = inLine(name);
    ASSERT_GT(expected.size(), 10u);

    Source source(name);
    ASSERT_TRUE(source.decoder->isOpen());
    const AVRational timeBase = source.decoder->codecContext()->time_base;
    VideoFilter filter;
    std::vector<Seen> out;
    bool overlapped = false;
    {
        VideoLane lane(3);
        lane.open(*source.decoder, filter, "test");
        auto takeFiltered = [&](FrameList pictures) {
            for (FramePtr& filtered : pictures) out.push_back(seen(*filtered));
        };
        auto takeDecoded = [&](VideoLane::DecodedList pictures) {
            for (VideoLane::Decoded& decoded : pictures) {
                EXPECT_EQ(av_cmp_q(decoded.timing.timeBase, timeBase), 0);
                if (!filter.isValid()) {
                    filter = chainFor(*source.decoder, *decoded.picture, chain);
                    EXPECT_EQ(filter.partCount(), chain == Chain::OneGraph ? 1u : 2u);
                }
                lane.filter(std::move(decoded.picture));
                overlapped = overlapped || lane.overlapped();
            }
        };
        size_t count = 0;
        for (PacketPtr& packet : source.packets) {
            lane.decode(std::move(packet));
            if (++count % every == 0) {
                takeDecoded(lane.decoded());
                takeFiltered(lane.filtered());
            }
        }
        takeDecoded(lane.drainDecoder());
        lane.filter(FramePtr());
        takeFiltered(lane.drainFilter());
    }
    EXPECT_TRUE(overlapped);
    EXPECT_EQ(out, expected);
    EXPECT_EQ(filter.headCopies(), chain == Chain::IndependentHead ? 3u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Every, VideoLaneTaking,
                         ::testing::Combine(::testing::Values(1, 7, 1000),
                                            ::testing::Values(Chain::OneGraph, Chain::TwoGraphs,
                                                              Chain::IndependentHead)));

// A job ended while it runs closes its lane with packets still queued: the stages end without
// working them, and the decoder is the caller's again.
TEST(VideoLane, ClosesWithPacketsStillQueued) {
    for (const Chain chain : {Chain::OneGraph, Chain::TwoGraphs, Chain::IndependentHead}) {
        SCOPED_TRACE(static_cast<int>(chain));
        Source source("av.mp4");
        VideoFilter filter;
        VideoLane lane(2);
        lane.open(*source.decoder, filter);
        size_t fed = 0;
        while (fed < source.packets.size() && !lane.overlapped()) {
            lane.decode(std::move(source.packets[fed++]));
            for (VideoLane::Decoded& decoded : lane.decoded()) {
                if (!filter.isValid()) filter = chainFor(*source.decoder, *decoded.picture, chain);
                lane.filter(std::move(decoded.picture));
            }
        }
        ASSERT_TRUE(lane.overlapped());
        while (fed < source.packets.size()) lane.decode(std::move(source.packets[fed++]));
        lane.close();
        EXPECT_FALSE(lane.isOpen());
        // The lane's threads have ended: this thread may use the decoder and the filter.
        source.decoder->flush();
        filter.reset();
        source.decoder.reset();
    }
}

// The stage's queue holds at most its capacity: the caller waits, and drain() waits for the
// item being worked.
TEST(SerialStage, BoundsItsQueueAndDrainsInOrder) {
    std::atomic<int> started{0};
    std::atomic<bool> release{false};
    SerialStage<int, int> stage(2, [&](int item) {
        ++started;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return std::list<int>{item, -item};
    });
    stage.push(1);
    while (started == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stage.push(2);
    stage.push(3);
    std::atomic<bool> fourthIn{false};
    std::thread caller([&] {
        stage.push(4);
        fourthIn = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(fourthIn);
    release = true;
    caller.join();
    EXPECT_EQ(stage.drain(), (std::list<int>{1, -1, 2, -2, 3, -3, 4, -4}));
    EXPECT_TRUE(stage.ready().empty());
    stage.push(5);
    EXPECT_EQ(stage.drain(), (std::list<int>{5, -5}));
    EXPECT_GT(stage.times().heldBack, 0.0);
}

// Items worked on three threads, the earlier ones slower: what they give is handed on in the
// order they came, each worker keeps its own index, and drain() waits for all of it.
TEST(OrderedStage, HandsResultsOnInTheOrderPushed) {
    std::mutex seenMutex;
    std::vector<size_t> workersSeen;
    std::vector<int> handedOn;
    OrderedStage<int, int> stage(
        3, 2,
        [&](size_t worker, int item) {
            std::this_thread::sleep_for(std::chrono::milliseconds(item % 3 == 0 ? 20 : 1));
            std::lock_guard<std::mutex> lock(seenMutex);
            workersSeen.push_back(worker);
            return std::list<int>{item, -item};
        },
        [&](std::list<int> results) {
            handedOn.insert(handedOn.end(), results.begin(), results.end());
        });
    std::vector<int> expected;
    for (int item = 0; item < 30; ++item) {
        stage.push(item);
        expected.push_back(item);
        expected.push_back(-item);
    }
    stage.drain();
    EXPECT_EQ(handedOn, expected);
    for (size_t worker : workersSeen) EXPECT_LT(worker, 3u);
    stage.push(30);
    stage.drain();
    EXPECT_EQ(handedOn.back(), -30);
}

TEST(OrderedStage, HandsAFailureOfTheWorkToTheCaller) {
    std::vector<int> handedOn;
    OrderedStage<int, int> stage(
        2, 4,
        [](size_t, int item) {
            if (item == 2) throw std::runtime_error("no memory");
            return std::list<int>{item};
        },
        [&](std::list<int> results) {
            handedOn.insert(handedOn.end(), results.begin(), results.end());
        });
    // Pushed last, the failing item's failure comes out of the drain.
    stage.push(1);
    stage.push(3);
    stage.push(2);
    EXPECT_THROW(stage.drain(), std::runtime_error);
    // The stage goes on.
    stage.push(4);
    stage.drain();
    EXPECT_EQ(handedOn, (std::vector<int>{1, 3, 4}));
}

// A failure of the work reaches the caller's thread, where the job's own guard ends the job,
// instead of ending the process on the stage's thread.
TEST(SerialStage, HandsAFailureOfTheWorkToTheCaller) {
    SerialStage<int, int> stage(4, [](int item) {
        if (item == 2) throw std::runtime_error("no memory");
        return std::list<int>{item};
    });
    // The failure comes out of the first call after it: pushing the failing item last makes
    // that call the drain, however fast the stage's thread works.
    stage.push(1);
    stage.push(2);
    EXPECT_THROW(stage.drain(), std::runtime_error);
    // The stage goes on: what was worked before the failure and what comes after it.
    stage.push(3);
    EXPECT_EQ(stage.drain(), (std::list<int>{1, 3}));
}

}  // namespace
}  // namespace tessara
