// VideoLane: a video stream's decoder and filter chain, each on a serial thread of its own once
// the chain is built, so that the decoder's threads, the filter and the encoder work at once.
//
// The lane borrows a decoder and a filter for one source. Until the first picture is filtered
// the decoder runs on the caller's thread: the chain is built from that picture, reading the
// decoder's context, and nothing else touches the context while it is built. From the first
// filtered picture on, decoding and filtering go to their stages, each behind a queue counted
// in pictures (a filter in several parts gets a stage for its first part and one for the
// rest, fed by the first; an independent first part works on consecutive pictures on several
// threads at once, each with a copy of it), and the caller gets what they return in the
// order it would have had from calls of its own. Decoded pictures come with the decoder's time base and frame
// rate as they were right after the call that gave them, so that the caller never reads the
// context while the decoding thread uses it.
//
// close() drains nothing: it drops what the stages hold and gives decoder and filter back to
// the caller; open() then starts the lane over the next source. One caller thread uses a lane.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <utility>

extern "C" {
#include <libavutil/rational.h>
}

#include "media/handles.h"
#include "media/ordered_stage.h"
#include "media/serial_stage.h"

struct AVCodecContext;
struct AVFrame;

namespace tessara {

class VideoFilter;

class VideoLane {
public:
    // The decoder's context after the call that gave a picture.
    struct Timing {
        AVRational timeBase{1, 1};
        AVRational frameRate{0, 1};
    };
    struct Decoded {
        FramePtr picture;
        Timing timing;
    };
    using DecodedList = std::list<Decoded>;

    // `headCopies`: how many copies of an independent first part of the filter work at once
    // (one: the part works on a stage of its own, as any other first part); one for pictures
    // so large that a float picture of their size would not fit a queue's bytes.
    explicit VideoLane(size_t headCopies = defaultHeadCopies()) : headCopies_(headCopies) {}
    // A quarter of the codec threads, at most two: each copy at work holds a picture of its
    // own, in float RGB for a tone-mapping chain.
    static size_t defaultHeadCopies();
    VideoLane(const VideoLane&) = delete;
    VideoLane& operator=(const VideoLane&) = delete;
    ~VideoLane();

    // Starts a run over `decoder` (a VideoDecoder or a Decoder) and `filter`, which must
    // outlive it (until close() or the lane's end). `what` names the stages in their log
    // lines; without it they log nothing.
    template <class AnyDecoder>
    void open(AnyDecoder& decoder, VideoFilter& filter, std::string what = {}) {
        openWith(
            [&decoder](PacketPtr packet) {
                return packet ? decoder.decode(std::move(packet)) : decoder.flush();
            },
            [&decoder] { return static_cast<const AVCodecContext*>(decoder.codecContext()); },
            filter, std::move(what));
    }
    // Opens the lane as open() does unless it is open already.
    template <class AnyDecoder>
    void ensureOpen(AnyDecoder& decoder, VideoFilter& filter, std::string what = {}) {
        if (!isOpen()) open(decoder, filter, std::move(what));
    }
    // Ends the stages, dropping what they hold; decoder and filter are the caller's again.
    void close();
    bool isOpen() const { return filter_ != nullptr; }
    // Whether the stages run: from the first filtered picture until close().
    bool overlapped() const { return decodeStage_ != nullptr; }

    // Decodes the packet; an empty one drains the decoder (it accepts packets afterwards if
    // it did before). Blocks while the decoding queue is full.
    void decode(PacketPtr packet);
    // The pictures decoded so far, in order; does not wait.
    DecodedList decoded();
    // Drains the decoder and returns every picture not taken yet.
    DecodedList drainDecoder();

    // Filters the picture (an empty one marks the end of input); the filter must be built.
    // Blocks while the filtering queue is full.
    void filter(FramePtr picture);
    // The filtered pictures so far, in order; does not wait.
    FrameList filtered();
    // Waits for every picture given to filter() and returns every filtered one not taken yet.
    FrameList drainFilter();
    // Marks the end of input to the filter, then drains it as drainFilter() does.
    FrameList finishFilter();

    // Logs, once per run, where the stages' time went:
    // "<what> decode stage: decoding S s, waiting for input S s, input held back S s." and the
    // same for "<what> filter stage: filtering ..." (and "<what> filter tail stage: ..." for
    // the second part of a filter in two).
    void logTimes();

private:
    // Decodes a packet, or drains the decoder for an empty one.
    using DecodeCall = std::function<FrameList(PacketPtr)>;
    using ContextCall = std::function<const AVCodecContext*()>;

    void openWith(DecodeCall decode, ContextCall context, VideoFilter& filter, std::string what);
    void overlap(const AVFrame& first);
    DecodedList decodeHere(PacketPtr packet);
    FrameList filterHead(FramePtr picture);
    void endHeadCopies();

    size_t headCopies_;
    DecodeCall decode_;
    ContextCall context_;
    VideoFilter* filter_ = nullptr;
    std::string what_;
    DecodedList pending_;  // decoded on the caller's thread, not taken yet
    FrameList filtered_;   // filtered on the caller's thread, not taken yet
    // Declared last: they end before anything they use.
    std::unique_ptr<SerialStage<PacketPtr, Decoded>> decodeStage_;
    // Set when the filter has parts after the first; filterStage_'s work pushes here, so it
    // ends after filterStage_.
    std::unique_ptr<SerialStage<FramePtr, FramePtr>> filterTailStage_;
    std::unique_ptr<SerialStage<FramePtr, FramePtr>> filterStage_;
    // In place of filterStage_ for an independent first part; hands on to filterTailStage_.
    std::unique_ptr<OrderedStage<FramePtr, FramePtr>> filterHeads_;
};

}  // namespace tessara
