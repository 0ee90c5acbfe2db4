// VideoFilter: one configured filter graph between a "buffer" source and a "buffersink" sink.
//
// Built in the constructor from the description of the frames that will enter and the chain
// of stages between source and sink; a failed build leaves an instance without graph whose
// filter() answers "invalid instance." and an empty list. Used on one job's thread only.
#pragma once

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
    // Drops the graph; isValid() is false afterwards.
    void reset();
    bool isValid() const { return graph_ != nullptr; }
    const VideoParams& input() const { return input_; }

private:
    FrameList pullReady();

    VideoParams input_;
    FilterGraphPtr graph_;
    AVFilterContext* source_ = nullptr;  // owned by graph_
    AVFilterContext* sink_ = nullptr;    // owned by graph_
};

}  // namespace tessara
