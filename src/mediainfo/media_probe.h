// MediaProbe: what a media file holds.
//
// Opens the file at construction and answers one query on the caller's thread. Values that
// the container leaves empty or implausible are filled from the packets: the duration by a
// scan of the whole file (also where the container only guesses it from the bit rate), frame
// rate and bit rates from the first second, and raw ADTS AAC durations from the frame headers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

extern "C" {
#include <libavcodec/codec_id.h>
}

namespace tessara {

struct MediaProbeResult {
    int hasVideo = 0;
    int hasAudio = 0;
    int mediaKind = 0;
    int64_t fileSize = 0;
    int64_t duration = 0;  // milliseconds
    AVCodecID videoCodec = AV_CODEC_ID_NONE;
    int width = 0;
    int height = 0;
    int videoBitRate = 0;
    float frameRate = 0.0f;
    AVCodecID audioCodec = AV_CODEC_ID_NONE;
    int channels = 0;
    int sampleRate = 0;
    int audioBitRate = 0;
};

class MediaProbe {
public:
    explicit MediaProbe(std::string path);
    ~MediaProbe();
    MediaProbe(const MediaProbe&) = delete;
    MediaProbe& operator=(const MediaProbe&) = delete;

    bool isOpen() const;
    MediaProbeResult getInfo();

    // How long the best video and audio streams last by their packets, in ms: the longer of
    // the two, each from its first packet to its latest end or its duration sum if longer.
    int64_t scanDuration();
    // Frame rate and bit rates measured over the first second of each stream (cached).
    MediaProbeResult firstSecondStats();

private:
    struct Content;
    std::unique_ptr<Content> content_;
};

// Duration in ms of a raw ADTS AAC file, from its frame headers.
int64_t aacDuration(const std::string& path);

}  // namespace tessara
