/*
 * Gives each handle type its release call, so that the FFmpeg headers are needed here and not in
 * handles.h. The functions that take a pointer's address set only the deleter's own copy to null;
 * unique_ptr clears or replaces its pointer itself.
 */
#include "media/handles.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libavutil/buffer.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
}

namespace tessara {

void FrameDeleter::operator()(AVFrame* p) const { av_frame_free(&p); }
void PacketDeleter::operator()(AVPacket* p) const { av_packet_free(&p); }
void CodecContextDeleter::operator()(AVCodecContext* p) const { avcodec_free_context(&p); }
void CodecParametersDeleter::operator()(AVCodecParameters* p) const {
    avcodec_parameters_free(&p);
}
void InputContextDeleter::operator()(AVFormatContext* p) const { avformat_close_input(&p); }
void OutputContextDeleter::operator()(AVFormatContext* p) const { avformat_free_context(p); }
void FilterGraphDeleter::operator()(AVFilterGraph* p) const { avfilter_graph_free(&p); }
// Also takes the filter out of its graph. Freeing a graph frees the filters still in it, so a
// filter's handle must go before its graph's.
void FilterContextDeleter::operator()(AVFilterContext* p) const { avfilter_free(p); }
void SwrContextDeleter::operator()(SwrContext* p) const {
    swr_close(p);
    swr_free(&p);
}
void DictionaryDeleter::operator()(AVDictionary* p) const { av_dict_free(&p); }
void BufferRefDeleter::operator()(AVBufferRef* p) const { av_buffer_unref(&p); }
void BitstreamFilterDeleter::operator()(AVBSFContext* p) const { av_bsf_free(&p); }

FramePtr allocFrame() { return FramePtr(av_frame_alloc()); }
PacketPtr allocPacket() { return PacketPtr(av_packet_alloc()); }

}  // namespace tessara
