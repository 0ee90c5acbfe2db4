#include "media/video_filter.h"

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

}  // namespace

VideoFilter::VideoFilter(const VideoParams& input, FilterStageList stages) : input_(input) {
    stages.insert(stages.begin(), sourceStage(input));
    stages.push_back({kSinkName, "buffersink", {}});
    FilterGraphPtr graph = make_filter_graph(std::move(stages));
    if (!graph) {
        log(kTag, "make failed.");
        return;
    }
    AVFilterContext* source = avfilter_graph_get_filter(graph.get(), kSourceName);
    if (source == nullptr) {
        log(kTag, "query input failed.");
        return;
    }
    AVFilterContext* sink = avfilter_graph_get_filter(graph.get(), kSinkName);
    if (sink == nullptr) {
        log(kTag, "query output failed.");
        return;
    }
    graph_ = std::move(graph);
    source_ = source;
    sink_ = sink;
    log(kTag, "open success.");
}

VideoFilter::VideoFilter(VideoFilter&& other) noexcept
    : input_(other.input_),
      graph_(std::move(other.graph_)),
      source_(std::exchange(other.source_, nullptr)),
      sink_(std::exchange(other.sink_, nullptr)) {}

VideoFilter& VideoFilter::operator=(VideoFilter&& other) noexcept {
    if (this != &other) {
        input_ = other.input_;
        graph_ = std::move(other.graph_);
        source_ = std::exchange(other.source_, nullptr);
        sink_ = std::exchange(other.sink_, nullptr);
    }
    return *this;
}

FrameList VideoFilter::filter(FramePtr frame) {
    if (!isValid()) {
        log(kTag, "invalid instance.");
        return {};
    }
    // The source takes the frame's data over and leaves the frame blank; a null frame marks
    // the end of input so that the frames still held by the graph come out.
    const int result = av_buffersrc_add_frame(source_, frame.get());
    if (result < 0) {
        logError(kTag, result);
        return {};
    }
    return pullReady();
}

FrameList VideoFilter::pullReady() {
    FrameList frames;
    for (;;) {
        FramePtr frame = allocFrame();
        if (!frame) break;
        // EAGAIN (needs more input) and EOF (drained) both end the pull silently.
        if (av_buffersink_get_frame(sink_, frame.get()) < 0) break;
        drop_hdr_light_levels(frame.get());
        frames.push_back(std::move(frame));
    }
    return frames;
}

void VideoFilter::reset() {
    source_ = nullptr;
    sink_ = nullptr;
    graph_.reset();
}

}  // namespace tessara
