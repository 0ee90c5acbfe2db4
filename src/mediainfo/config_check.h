// The rules of a job's configuration that the transcoder and the merger's transcoder apply
// alike, each with the code and the log line it fails with.
//
// Each returns 0 when its rule holds; otherwise it writes the rule's line to the library log
// under `tag` and returns the (negative) code. Pure apart from the log; safe on any thread.
#pragma once

#include <cstdint>
#include <string_view>

extern "C" {
#include <libavcodec/codec_id.h>
}

namespace tessara {

// -2 for a mode above 2 (a negative one is no mode either).
int checkMode(std::string_view tag, int mode);
// -3 when the job is to produce neither video nor audio.
int checkStreams(std::string_view tag, bool video, bool audio);
// -4 for a clip with a negative bound, or one that does not end after its start.
int checkClip(std::string_view tag, bool clip, int64_t startMs, int64_t endMs);
// -6 for a video codec the codec table does not know (its id goes to the trace first).
int checkVideoCodec(std::string_view tag, AVCodecID codec);
// -7 unless channels, sample rate and bit rate are all positive.
int checkAudioValues(std::string_view tag, int channels, int sampleRate, int64_t bitRate);
// -8 for an audio codec the codec table does not know.
int checkAudioCodec(std::string_view tag, AVCodecID codec);

}  // namespace tessara
