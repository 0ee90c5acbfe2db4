// Owning handles for FFmpeg objects.
//
// Every FFmpeg object the library holds lives in one of these handles. A handle carries the
// release function next to the pointer, is move-only, and calls the release function exactly
// once when a non-empty handle is reset, re-assigned or destroyed. Component headers include
// only this file and never FFmpeg's own headers.
#pragma once

#include <list>
#include <memory>

struct AVFrame;
struct AVPacket;
struct AVCodecContext;
struct AVFormatContext;
struct AVFilterGraph;
struct AVFilterContext;
struct SwrContext;

namespace tessara {

// Deleter holding the release function chosen where the handle is filled. A default one
// releases nothing, so an empty handle can be built without naming a release.
template <class T>
struct Release {
    void (*fn)(T*) = nullptr;
    void operator()(T* p) const {
        if (fn != nullptr) fn(p);
    }
};

template <class T>
using Handle = std::unique_ptr<T, Release<T>>;

using FramePtr = Handle<AVFrame>;
using PacketPtr = Handle<AVPacket>;
using CodecContextPtr = Handle<AVCodecContext>;
using FormatContextPtr = Handle<AVFormatContext>;
using FilterGraphPtr = Handle<AVFilterGraph>;
using FilterContextPtr = Handle<AVFilterContext>;
using SwrContextPtr = Handle<SwrContext>;

using FrameList = std::list<FramePtr>;
using PacketList = std::list<PacketPtr>;

// Release functions, one per kind of object.
void releaseFrame(AVFrame* p);
void releasePacket(AVPacket* p);
void releaseCodecContext(AVCodecContext* p);
void releaseInputContext(AVFormatContext* p);   // avformat_close_input
void releaseOutputContext(AVFormatContext* p);  // avformat_free_context; I/O closed before
void releaseFilterGraph(AVFilterGraph* p);
void releaseFilterContext(AVFilterContext* p);
void releaseSwrContext(SwrContext* p);

inline FramePtr ownFrame(AVFrame* p) { return FramePtr(p, {releaseFrame}); }
inline PacketPtr ownPacket(AVPacket* p) { return PacketPtr(p, {releasePacket}); }
inline CodecContextPtr ownCodecContext(AVCodecContext* p) {
    return CodecContextPtr(p, {releaseCodecContext});
}
inline FormatContextPtr ownInputContext(AVFormatContext* p) {
    return FormatContextPtr(p, {releaseInputContext});
}
inline FormatContextPtr ownOutputContext(AVFormatContext* p) {
    return FormatContextPtr(p, {releaseOutputContext});
}
inline FilterGraphPtr ownFilterGraph(AVFilterGraph* p) {
    return FilterGraphPtr(p, {releaseFilterGraph});
}
inline FilterContextPtr ownFilterContext(AVFilterContext* p) {
    return FilterContextPtr(p, {releaseFilterContext});
}
inline SwrContextPtr ownSwrContext(SwrContext* p) { return SwrContextPtr(p, {releaseSwrContext}); }

// av_frame_alloc / av_packet_alloc in a handle; empty on allocation failure.
[[nodiscard]] FramePtr allocFrame();
[[nodiscard]] PacketPtr allocPacket();

}  // namespace tessara
