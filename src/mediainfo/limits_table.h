// LimitsTable: codec and container limits that a transcoding configuration is checked against,
// and the settings that replace a configuration the limits refuse.
//
// Fixed contents, keyed by FFmpeg codec id and by container name (the output file's
// lower-cased extension). Built once on first use (thread-safe) and read-only afterwards, so
// lookups from any thread need no lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/pixfmt.h>
}

#include "media/codec_settings.h"

namespace tessara {

struct FrameSize {
    int width = 0;
    int height = 0;
};

struct SizeRange {
    int min = 0;
    int max = 0;
};

// Every list left empty allows any value.
struct VideoLimits {
    AVCodecID codecId = AV_CODEC_ID_NONE;
    std::vector<FrameSize> sizes;    // exact sizes allowed
    std::vector<SizeRange> ranges;   // empty, or width range then height range
    std::vector<int> frameRates;     // compared as float with the setting's frame rate
    std::vector<int> bitRates;
    VideoSettings defaults;
};

struct AudioLimits {
    AVCodecID codecId = AV_CODEC_ID_NONE;
    std::vector<int> channels;
    std::vector<int> sampleRates;
    std::vector<int> bitRates;
    AudioSettings defaults;
};

// The bit rates an audio encoder opens with, for one channel count and a span of sample rates.
struct AudioBitRateRange {
    AVCodecID codecId = AV_CODEC_ID_NONE;
    int channels = 0;  // 0: any channel count
    int minSampleRate = 0;
    int maxSampleRate = 0;
    int minBitRate = 0;
    int maxBitRate = 0;
    bool perChannel = false;  // the bit rates are per channel, multiplied by the count
};

// The sample rates an audio encoder opens with, where it refuses all others.
struct AudioSampleRates {
    AVCodecID codecId = AV_CODEC_ID_NONE;
    std::vector<int> rates;  // ascending
};

struct ContainerVideoLimits {
    std::string container;
    std::vector<AVCodecID> codecs;  // empty: any codec
    VideoLimits limits;
};

struct ContainerAudioLimits {
    std::string container;
    std::vector<AVCodecID> codecs;  // empty: any codec
    AudioLimits limits;
};

class LimitsTable {
public:
    static const LimitsTable& instance();

    // True when the setting fits its codec's limits (if the codec is listed) and the
    // container's limits and codec list (if the container is listed).
    bool checkVideo(std::string_view container, const VideoSettings& video) const;
    bool checkAudio(std::string_view container, const AudioSettings& audio) const;

    // A replacement for a refused setting: the container's defaults when the container is
    // listed, else the codec's (adjusted towards the codec's allowed sizes). 0 when `out` was
    // written, -1 when neither the container nor the codec is listed.
    int videoDefaults(std::string_view container, const VideoSettings& current,
                      VideoSettings& out) const;
    int audioDefaults(std::string_view container, const AudioSettings& current,
                      AudioSettings& out) const;

    // The audio setting's bit rate brought into the range that its codec's encoder opens with
    // for the setting's channel count and sample rate (the first matching range); unchanged
    // when no range is known. A bit rate of 0 or less is left for the caller to refuse.
    int audioBitRateFor(const AudioSettings& audio) const;
    // The audio setting's sample rate, or, for an encoder that refuses it, the nearest rate
    // above it that the encoder opens with (its highest one for a rate above all of them).
    int audioSampleRateFor(const AudioSettings& audio) const;

    // The picture size a video encoder of `codec` opens with, asked for `requested` pixels
    // (and possibly the hardware encoders' upload format): where that format subsamples
    // chroma (4:2:0, 4:2:2), the width and height rounded down to even, at least 2; any other
    // format keeps the size.
    static FrameSize encodableSize(AVCodecID codec, AVPixelFormat requested, bool hardware,
                                   FrameSize size);

    const std::vector<VideoLimits>& videoCodecs() const { return videoCodecs_; }
    const std::vector<AudioLimits>& audioCodecs() const { return audioCodecs_; }
    const std::vector<ContainerVideoLimits>& videoContainers() const { return videoContainers_; }
    const std::vector<ContainerAudioLimits>& audioContainers() const { return audioContainers_; }
    const std::vector<AudioBitRateRange>& audioBitRates() const { return audioBitRates_; }
    const std::vector<AudioSampleRates>& audioSampleRates() const { return audioSampleRates_; }

private:
    LimitsTable();

    std::vector<VideoLimits> videoCodecs_;
    std::vector<AudioLimits> audioCodecs_;
    std::vector<ContainerVideoLimits> videoContainers_;
    std::vector<ContainerAudioLimits> audioContainers_;
    std::vector<AudioBitRateRange> audioBitRates_;
    std::vector<AudioSampleRates> audioSampleRates_;
};

}  // namespace tessara
