/*
 * Runs frames through a chain of FFmpeg filter graphs, cut from one stage list at its breaks. The
 * constructor builds the pieces in order, because each source is described by what the sink before
 * it gives. Frames then pass from part to part, and a null frame drains the parts one after
 * another. If the first break is an independent one, the head piece's stages are kept, so that
 * copyHead() can build more graphs from them for filterHead() to use.
 */
#include "media/video_filter.h"

#include <algorithm>
#include <string>
#include <utility>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include "media/colour.h"
#include "exec/log.h"

namespace tessara {
namespace {

constexpr std::string_view kTag = LogTag::videoFilter;
constexpr const char* kSourceName = "input";
constexpr const char* kSinkName = "output";

std::string ratioText(AVRational value) {
    return std::to_string(value.num) + "/" + std::to_string(value.den);
}

std::string pixelFormatName(AVPixelFormat format) {
    const char* name = av_get_pix_fmt_name(format);
    return name != nullptr ? name : "none";
}

// The sample aspect ratio is fixed at 1, as VideoParams carries none; a frame rate left at its
// default goes in as "1/0".
FilterStage sourceStage(const VideoParams& input) {
    return {kSourceName,
            "buffer",
            {{"width", std::to_string(static_cast<unsigned>(input.width))},
             {"height", std::to_string(static_cast<unsigned>(input.height))},
             {"pix_fmt", pixelFormatName(input.pixelFormat)},
             {"time_base", ratioText(input.timeBase)},
             {"frame_rate", ratioText(input.frameRate)},
             {"sar", "1"}}};
}

// The chain cut at its breaks, each piece between a source and a sink of its own.
std::vector<FilterStageList> splitAtBreaks(FilterStageList stages) {
    // Starting with one piece makes n breaks give n + 1 pieces: A, break, B, C becomes {A} and {B,
    // C}. A break at either end leaves an empty piece, which becomes a graph of source and sink
    // alone.
    std::vector<FilterStageList> pieces(1);
    for (FilterStage& stage : stages) {
        if (is_graph_break(stage)) {
            pieces.emplace_back();
        } else {
            pieces.back().push_back(std::move(stage));
        }
    }
    return pieces;
}

// What the next graph's source is to expect: the frames this sink gives.
VideoParams sinkParams(const AVFilterContext* sink) {
    VideoParams params;
    params.width = av_buffersink_get_w(sink);
    params.height = av_buffersink_get_h(sink);
    params.pixelFormat = static_cast<AVPixelFormat>(av_buffersink_get_format(sink));
    params.timeBase = av_buffersink_get_time_base(sink);
    params.frameRate = av_buffersink_get_frame_rate(sink);
    return params;
}

}  // namespace

VideoFilter::VideoFilter(const VideoParams& input, FilterStageList stages) : input_(input) {
    // The first break must be examined here, since splitAtBreaks() takes the stages over and drops
    // the breaks.
    const auto firstBreak = std::find_if(stages.begin(), stages.end(), is_graph_break);
    const bool independentHead = firstBreak != stages.end() && is_independent_break(*firstBreak);
    std::vector<Part> parts;
    VideoParams partInput = input;
    for (FilterStageList& piece : splitAtBreaks(std::move(stages))) {
        piece.insert(piece.begin(), sourceStage(partInput));
        piece.push_back({kSinkName, "buffersink", {}});
        // Copied with its source and sink stages before buildPart() takes the piece; parts is
        // empty only on the first pass, so this is the head.
        if (parts.empty() && independentHead) headPiece_ = piece;
        Part part;
        if (!buildPart(std::move(piece), part)) {
            // The parts built so far go with the local vector, so a failed chain leaves neither
            // graphs nor a head to copy.
            headPiece_.clear();
            return;
        }
        partInput = sinkParams(part.sink);
        parts.push_back(std::move(part));
    }
    // Set only once the last piece is built; partInput then describes what the last sink gives,
    // which is the output of the whole chain.
    parts_ = std::move(parts);
    output_ = partInput;
    log(kTag, "open success.");
}

// Finds both ends by the names the constructor gave them. The graph owns source and sink, so these
// pointers are valid only as long as part.graph lives.
bool VideoFilter::buildPart(FilterStageList piece, Part& part) {
    part.graph = make_filter_graph(std::move(piece));
    if (!part.graph) {
        log(kTag, "make failed.");
        return false;
    }
    part.source = avfilter_graph_get_filter(part.graph.get(), kSourceName);
    if (part.source == nullptr) {
        log(kTag, "query input failed.");
        return false;
    }
    part.sink = avfilter_graph_get_filter(part.graph.get(), kSinkName);
    if (part.sink == nullptr) {
        log(kTag, "query output failed.");
        return false;
    }
    return true;
}

// The containers are left empty in `other`, so the graphs have one owner; its input_ and output_
// keep their values.
VideoFilter::VideoFilter(VideoFilter&& other) noexcept
    : input_(other.input_),
      output_(other.output_),
      parts_(std::exchange(other.parts_, {})),
      headPiece_(std::exchange(other.headPiece_, {})),
      headCopies_(std::exchange(other.headCopies_, {})) {}

VideoFilter& VideoFilter::operator=(VideoFilter&& other) noexcept {
    if (this != &other) {
        input_ = other.input_;
        output_ = other.output_;
        headCopies_ = std::exchange(other.headCopies_, {});
        parts_ = std::exchange(other.parts_, {});
        headPiece_ = std::exchange(other.headPiece_, {});
    }
    return *this;
}

bool VideoFilter::copyHead(size_t count) {
    // Without an independent head no graph can be added, so the call succeeds only if enough
    // copies are there already.
    if (!headIndependent()) return count <= headCopies();
    while (headCopies() < count) {
        Part copy;
        // headPiece_ is passed as a copy and stays whole for the next round. After a failure the
        // copies already built remain.
        if (!buildPart(headPiece_, copy)) return false;
        headCopies_.push_back(std::move(copy));
    }
    return true;
}

FrameList VideoFilter::filterHead(size_t copy, FramePtr frame) {
    if (!isValid() || copy >= headCopies()) {
        log(kTag, "invalid instance.");
        return {};
    }
    // Copy 0 is the chain's own head and the others are stored from index 0, so copy 3 is
    // headCopies_[2].
    const Part& part = copy == 0 ? parts_[0] : headCopies_[copy - 1];
    return filterThrough(part, parts_.size() == 1, std::move(frame));
}

FrameList VideoFilter::filter(FramePtr frame) {
    return filterParts(0, parts_.size(), std::move(frame));
}

FrameList VideoFilter::filterParts(size_t first, size_t last, FramePtr frame) {
    if (!isValid()) {
        log(kTag, "invalid instance.");
        return {};
    }
    // With three parts, a range of 1 to 9 runs parts 1 and 2; an empty range drops the frame and
    // returns nothing.
    last = std::min(last, parts_.size());
    if (first >= last) return {};
    // Noted before the frame is moved away, because the pointer is null afterwards in either case.
    const bool end = !frame;
    FrameList frames = filterPart(first, std::move(frame));
    for (size_t index = first + 1; index < last; ++index) {
        FrameList next;
        for (FramePtr& passed : frames) {
            next.splice(next.end(), filterPart(index, std::move(passed)));
        }
        // The end mark must follow the frames that draining the previous part released, since a
        // source takes no more after it. If part 0 gives up two last frames, part 1 filters both,
        // then gets the null and adds what it still held.
        if (end) next.splice(next.end(), filterPart(index, FramePtr()));
        frames = std::move(next);
    }
    return frames;
}

FrameList VideoFilter::filterPart(size_t index, FramePtr frame) {
    return filterThrough(parts_[index], index + 1 == parts_.size(), std::move(frame));
}

FrameList VideoFilter::filterThrough(const Part& part, bool leaving, FramePtr frame) {
    // The source takes the frame's data over and leaves the frame blank; a null frame marks
    // the end of input so that the frames still held by the graph come out.
    const int result = av_buffersrc_add_frame(part.source, frame.get());
    // The caller gets an empty list, just as when the graph needs more input; only the log tells
    // the two apart.
    if (result < 0) {
        logError(kTag, result);
        return {};
    }
    // The light levels matter to the tone-mapping until the last part; the pictures leaving
    // the chain keep them only while they are still HDR.
    FrameList frames;
    for (;;) {
        // Each pull needs a new frame, as the last one now belongs to the list. One input may give
        // no frame or several, so the loop runs until the sink has none ready.
        FramePtr ready = allocFrame();
        if (!ready) break;
        // EAGAIN (needs more input) and EOF (drained) both end the pull silently.
        if (av_buffersink_get_frame(part.sink, ready.get()) < 0) break;
        if (leaving) drop_hdr_light_levels(ready.get());
        frames.push_back(std::move(ready));
    }
    return frames;
}

// Frees the graphs without draining them, so frames they still hold are lost; input_ keeps its
// value.
void VideoFilter::reset() {
    headCopies_.clear();
    parts_.clear();
    headPiece_.clear();
    output_ = VideoParams();
}

}  // namespace tessara
