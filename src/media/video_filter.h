// VideoFilter: a chain of configured filter graphs, each between a "buffer" source and a
// "buffersink" sink, the frames of one graph's sink going into the next graph's source.
//
// Built in the constructor from the description of the frames that will enter and the chain
// of stages between source and sink; a graph_break_stage() in the chain ends one graph and
// starts the next, so that the parts can run on threads of their own (the pictures are the
// same as from one graph: the frames cross unchanged). When the first break is an independent
// one, copyHead() adds copies of the first part, which make the same pictures from the same
// input and can work on consecutive pictures at once. A failed build leaves an instance
// without graph whose filter() answers "invalid instance." and an empty list. Each part, and
// each copy, is used by one thread at a time.
#pragma once

#include <cstddef>
#include <vector>

#include "media/filter_graph.h"
#include "media/handles.h"
#include "media/utils.h"

namespace tessara {

class VideoFilter {
public:
    VideoFilter() = default;
    // `input` must carry the pixel format, size and time base of the frames pushed later.
    VideoFilter(const VideoParams& input, FilterStageList stages);
    VideoFilter(VideoFilter&& other) noexcept;
    VideoFilter& operator=(VideoFilter&& other) noexcept;
    VideoFilter(const VideoFilter&) = delete;
    VideoFilter& operator=(const VideoFilter&) = delete;
    ~VideoFilter() = default;

    // Pushes the frame (taken over; an empty handle marks the end of input) and returns every
    // frame the graph has ready, in output order. Empty when the graph wants more input.
    FrameList filter(FramePtr frame);
    // The same for the parts [first, last) only: the frames returned are those part `last - 1`
    // has ready, for part `last` (when there is one). An empty frame ends the input of every
    // part of the range.
    FrameList filterParts(size_t first, size_t last, FramePtr frame);
    size_t partCount() const { return parts_.size(); }
    // Whether the first of several parts makes each picture from that picture alone.
    bool headIndependent() const { return parts_.size() > 1 && !headPiece_.empty(); }
    // Builds copies of the first part until there are `count` in all (the part itself is the
    // first); false when one fails to build, keeping those built.
    bool copyHead(size_t count);
    size_t headCopies() const { return parts_.empty() ? 0 : 1 + headCopies_.size(); }
    // Pushes the frame through copy `copy` of the first part only and returns what that copy
    // has ready, for the second part; an empty frame ends that copy's input.
    FrameList filterHead(size_t copy, FramePtr frame);
    // Drops the graph; isValid() is false afterwards.
    void reset();
    bool isValid() const { return !parts_.empty(); }
    const VideoParams& input() const { return input_; }
    // The frames the last part gives: their size, format and time base. Empty without graph.
    const VideoParams& output() const { return output_; }

private:
    struct Part {
        FilterGraphPtr graph;
        AVFilterContext* source = nullptr;  // owned by graph
        AVFilterContext* sink = nullptr;    // owned by graph
    };

    static bool buildPart(FilterStageList piece, Part& part);
    FrameList filterPart(size_t index, FramePtr frame);
    static FrameList filterThrough(const Part& part, bool leaving, FramePtr frame);

    VideoParams input_;
    VideoParams output_;
    std::vector<Part> parts_;
    FilterStageList headPiece_;     // the first part's stages, kept to copy an independent one
    std::vector<Part> headCopies_;  // copies of the first part after the part itself
};

}  // namespace tessara
