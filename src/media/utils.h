// Stream descriptions and small path helpers shared by every component.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <string_view>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/pixfmt.h>
#include <libavutil/rational.h>
#include <libavutil/samplefmt.h>
}

struct AVCodecContext;

namespace tessara {

struct VideoParams {
    AVCodecID codecId = AV_CODEC_ID_NONE;
    AVRational frameRate{1, 0};
    AVRational timeBase{1, 0};  // read by the video filter only
    AVPixelFormat pixelFormat = AV_PIX_FMT_NONE;
    int width = 0;
    int height = 0;
};

struct AudioParams {
    AVCodecID codecId = AV_CODEC_ID_NONE;
    AVSampleFormat sampleFormat = AV_SAMPLE_FMT_NONE;
    uint64_t channelLayout = 3;  // stereo mask
    int sampleRate = 0;
    int frameSize = 0;
};

// codec id, framerate, pix_fmt, width, height of the context; time base left at 1/0.
VideoParams video_params_from(const AVCodecContext* context);
// codec id, sample_fmt, channel layout mask, sample_rate, frame_size of the context.
AudioParams audio_params_from(const AVCodecContext* context);

// Characters after the last '.' of the path, lower-cased; empty when there is no '.'.
std::string fileExtension(std::string_view path);
// True when the path's extension is one of the audio-only extensions.
bool isAudioFile(std::string_view path);
// UTF-8 to UTF-16. Invalid sequences become U+FFFD.
std::u16string toWide(std::string_view utf8);
// Size of the regular file at the UTF-8 path; 0 for anything else or on error.
int64_t fileSize(const char* path);
// Deletes the file; a missing file is not an error.
void removeFile(const char* path);
// True when both paths name the same existing file (same text, or same device and inode).
bool sameFile(const char* a, const char* b);
// True when `path` names the same existing file as one of `paths` (sameFile).
bool sameFileAsAny(const std::list<std::string>& paths, const std::string& path);
// Removes the first of a job's remaining sources (there is one) and returns it.
std::string takeFront(std::list<std::string>& list);
// Thread count for a codec: 1 on a single CPU, else one more than the CPUs, at most 16.
int codecThreadCount();
// Thread count for a job's decoders: half the codec threads on a machine of many CPUs, at
// least four, and all of them on a small one. The decoder keeps ahead of the encoder on
// these, and its frame threads' pipeline fills sooner, holds fewer pictures and leaves the
// encoder's threads more of the machine. Ahead of a tone-mapping chain, which sets a far
// slower pace, an eighth of them (at least two) keep ahead as well, and the pictures and
// memory that more would hold go to the chain.
int decoderThreadCount(bool beforeToneMapping = false);
// Hands the allocator's free memory back to the system. A finished job's frames and codec
// buffers would otherwise stay with the process until it exits.
void returnFreeMemory();

// True for rotations that turn the picture a quarter (46..134 or 226..314 degrees).
bool rotationSwaps(int degrees);

}  // namespace tessara
