// Owning handles for FFmpeg objects.
//
// Every FFmpeg object the library holds lives in one of these handles. Each kind of object has
// a deleter type of its own that knows its release function, so a handle built straight from
// a raw pointer (`FramePtr p(av_frame_alloc())`) frees what it holds, and a handle cannot be
// given the wrong release. A handle is move-only and releases exactly once when a non-empty
// handle is reset, re-assigned or destroyed. Component headers include only this file and
// never FFmpeg's own headers.
#pragma once

#include <list>
#include <memory>

struct AVBSFContext;
struct AVBufferRef;
struct AVCodecContext;
struct AVCodecParameters;
struct AVDictionary;
struct AVFilterContext;
struct AVFilterGraph;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;

namespace tessara {

struct FrameDeleter {
    void operator()(AVFrame* p) const;  // av_frame_free
};
struct PacketDeleter {
    void operator()(AVPacket* p) const;  // av_packet_free
};
struct CodecContextDeleter {
    void operator()(AVCodecContext* p) const;  // avcodec_free_context
};
struct CodecParametersDeleter {
    void operator()(AVCodecParameters* p) const;  // avcodec_parameters_free
};
struct InputContextDeleter {
    void operator()(AVFormatContext* p) const;  // avformat_close_input
};
struct OutputContextDeleter {
    void operator()(AVFormatContext* p) const;  // avformat_free_context; I/O closed before
};
struct FilterGraphDeleter {
    void operator()(AVFilterGraph* p) const;  // avfilter_graph_free
};
struct FilterContextDeleter {
    void operator()(AVFilterContext* p) const;  // avfilter_free
};
struct SwrContextDeleter {
    void operator()(SwrContext* p) const;  // swr_close, swr_free
};
struct DictionaryDeleter {
    void operator()(AVDictionary* p) const;  // av_dict_free
};
struct BufferRefDeleter {
    void operator()(AVBufferRef* p) const;  // av_buffer_unref
};
struct BitstreamFilterDeleter {
    void operator()(AVBSFContext* p) const;  // av_bsf_free
};

template <class T, class Deleter>
using Handle = std::unique_ptr<T, Deleter>;

using FramePtr = Handle<AVFrame, FrameDeleter>;
using PacketPtr = Handle<AVPacket, PacketDeleter>;
using CodecContextPtr = Handle<AVCodecContext, CodecContextDeleter>;
using CodecParametersPtr = Handle<AVCodecParameters, CodecParametersDeleter>;
using InputContextPtr = Handle<AVFormatContext, InputContextDeleter>;
using OutputContextPtr = Handle<AVFormatContext, OutputContextDeleter>;
using FilterGraphPtr = Handle<AVFilterGraph, FilterGraphDeleter>;
using FilterContextPtr = Handle<AVFilterContext, FilterContextDeleter>;
using SwrContextPtr = Handle<SwrContext, SwrContextDeleter>;
using DictionaryPtr = Handle<AVDictionary, DictionaryDeleter>;
using BufferRefPtr = Handle<AVBufferRef, BufferRefDeleter>;
using BitstreamFilterPtr = Handle<AVBSFContext, BitstreamFilterDeleter>;

using FrameList = std::list<FramePtr>;
using PacketList = std::list<PacketPtr>;

inline FramePtr ownFrame(AVFrame* p) { return FramePtr(p); }
inline PacketPtr ownPacket(AVPacket* p) { return PacketPtr(p); }
inline CodecContextPtr ownCodecContext(AVCodecContext* p) { return CodecContextPtr(p); }
inline InputContextPtr ownInputContext(AVFormatContext* p) { return InputContextPtr(p); }
inline OutputContextPtr ownOutputContext(AVFormatContext* p) { return OutputContextPtr(p); }
inline FilterGraphPtr ownFilterGraph(AVFilterGraph* p) { return FilterGraphPtr(p); }
inline FilterContextPtr ownFilterContext(AVFilterContext* p) { return FilterContextPtr(p); }
inline SwrContextPtr ownSwrContext(SwrContext* p) { return SwrContextPtr(p); }
inline DictionaryPtr ownDictionary(AVDictionary* p) { return DictionaryPtr(p); }
inline BufferRefPtr ownBufferRef(AVBufferRef* p) { return BufferRefPtr(p); }

// av_frame_alloc / av_packet_alloc in a handle; empty on allocation failure.
[[nodiscard]] FramePtr allocFrame();
[[nodiscard]] PacketPtr allocPacket();

}  // namespace tessara
