#include "media/handles.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
}

namespace tessara {

void releaseFrame(AVFrame* p) { av_frame_free(&p); }
void releasePacket(AVPacket* p) { av_packet_free(&p); }
void releaseCodecContext(AVCodecContext* p) { avcodec_free_context(&p); }
void releaseInputContext(AVFormatContext* p) { avformat_close_input(&p); }
void releaseOutputContext(AVFormatContext* p) { avformat_free_context(p); }
void releaseFilterGraph(AVFilterGraph* p) { avfilter_graph_free(&p); }
void releaseFilterContext(AVFilterContext* p) { avfilter_free(p); }
void releaseSwrContext(SwrContext* p) {
    swr_close(p);
    swr_free(&p);
}

FramePtr allocFrame() { return ownFrame(av_frame_alloc()); }
PacketPtr allocPacket() { return ownPacket(av_packet_alloc()); }

}  // namespace tessara
