/*
 * Holds what codecs and containers accept, and answers whether settings fit and what to use in
 * their place. checkVideo and checkAudio share one template that tests the codec's limits and then
 * the container's, letting through whatever has no entry. The defaults methods replace settings as
 * a whole, while the audio rate methods and encodableSize move single values to ones an encoder
 * opens with. The constructor fills the lists once and the const methods just read them, so
 * pointers into them stay valid. Sample rates are best settled before bit rates, as the bit-rate
 * bands depend on them.
 */
#include "mediainfo/limits_table.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <iterator>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "media/format_negotiation.h"
#include "media/hw_platform.h"

namespace tessara {
namespace {

constexpr VideoSettings kDefaultHevc{AV_CODEC_ID_HEVC, 100, 100, 500000, 25.0f, 25, 1};
constexpr VideoSettings kDefaultH263{AV_CODEC_ID_H263, 176, 144, 500000, 25.0f, 25, 1};
constexpr VideoSettings kDefaultFlvVideo{AV_CODEC_ID_FLV1, 540, 960, 500000, 25.0f, 25, 1};
constexpr AudioSettings kDefaultMp3{AV_CODEC_ID_MP3, 2, 44100, 128000};
constexpr AudioSettings kDefaultAac{AV_CODEC_ID_AAC, 2, 44100, 128000};
constexpr AudioSettings kDefaultAc3{AV_CODEC_ID_AC3, 2, 44100, 128000};

// The bit rates with which each encoder opens, found by opening FFmpeg 5.1's encoders
// (libvorbis, libopus, wmav2) over channel counts and sample rates. libvorbis refuses a rate
// outside a band that depends on both; libopus and wmav2 have fixed bounds. The AAC, MP3 and
// AC-3 encoders open at any bit rate and choose their nearest own.
std::vector<AudioBitRateRange> measuredAudioBitRates() {
    constexpr AVCodecID vorbis = AV_CODEC_ID_VORBIS;
    // A row gives codec, channel count (0 for any), lowest and highest sample rate, lowest and
    // highest bit rate, and whether the bit rates count per channel. Sample rates between rows,
    // such as 28000, match nothing; the rates that audioSampleRateFor gives for Vorbis each fall
    // within a row.
    std::vector<AudioBitRateRange> ranges = {
        {vorbis, 2, 8000, 8000, 12000, 84000, false},
        {vorbis, 2, 11025, 12000, 16000, 100000, false},
        {vorbis, 2, 16000, 16000, 24000, 200000, false},
        {vorbis, 2, 22050, 24000, 30000, 180000, false},
        {vorbis, 2, 32000, 32000, 36000, 380000, false},
        {vorbis, 2, 44100, 48000, 45000, 500000, false},
    };
    // Without the coupling of a stereo pair, each channel takes the band of a mono stream.
    const AudioBitRateRange mono[] = {
        {vorbis, 0, 8000, 8000, 8000, 42000, true},
        {vorbis, 0, 11025, 12000, 12000, 50000, true},
        {vorbis, 0, 16000, 16000, 16000, 100000, true},
        {vorbis, 0, 22050, 24000, 16000, 90000, true},
        {vorbis, 0, 32000, 32000, 30000, 190000, true},
        {vorbis, 0, 44100, 48000, 32000, 240000, true},
    };
    // These rows match any channel count and so must follow the stereo ones, since the first match
    // wins. Placed first, they would give stereo at 44100 Hz a band of 64000 to 480000 in place of
    // 45000 to 500000.
    ranges.insert(ranges.end(), std::begin(mono), std::end(mono));
    ranges.push_back({AV_CODEC_ID_OPUS, 0, 8000, 48000, 500, 256000, true});
    ranges.push_back({AV_CODEC_ID_WMAV2, 0, 0, INT_MAX, 24000, INT_MAX, false});
    return ranges;
}

// Found the same way: libvorbis opens from 8 to 48 kHz, wmav2 up to 48 kHz, libopus at its
// five rates only.
std::vector<AudioSampleRates> measuredAudioSampleRates() {
    // Each list must stay in ascending order: audioSampleRateFor searches it by halves and takes
    // the last entry as the highest.
    return {
        {AV_CODEC_ID_VORBIS, {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000}},
        {AV_CODEC_ID_OPUS, {8000, 12000, 16000, 24000, 48000}},
        {AV_CODEC_ID_WMAV2, {7350, 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000}},
    };
}

// True if chroma is halved in either direction, so 4:2:2 counts as well as 4:2:0. A format without
// a descriptor, such as AV_PIX_FMT_NONE, counts as not subsampled.
bool subsamplesChroma(AVPixelFormat format) {
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
    return descriptor != nullptr && (descriptor->log2_chroma_w > 0 || descriptor->log2_chroma_h > 0);
}

bool matches(const AudioBitRateRange& range, const AudioSettings& audio) {
    return range.codecId == audio.codecId &&
           (range.channels == 0 || range.channels == audio.channels) &&
           audio.sampleRate >= range.minSampleRate && audio.sampleRate <= range.maxSampleRate;
}

// An empty list means no restriction, not that nothing is allowed. The tables below rely on this
// wherever they leave a list as {}.
template <class T>
bool allows(const std::vector<T>& allowed, T value) {
    return allowed.empty() || std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// Each kind of limit that is present must hold; one left empty is passed over. Listed sizes must
// match exactly in both dimensions.
bool fits(const VideoLimits& limits, const VideoSettings& video) {
    const auto sameSize = [&](const FrameSize& s) {
        return s.width == video.width && s.height == video.height;
    };
    if (!limits.sizes.empty() &&
        std::none_of(limits.sizes.begin(), limits.sizes.end(), sameSize)) {
        return false;
    }
    // The first range is for the width and the second for the height, both ends included. Any
    // other number of ranges is ignored.
    if (limits.ranges.size() == 2) {
        const SizeRange& w = limits.ranges[0];
        const SizeRange& h = limits.ranges[1];
        if (video.width < w.min || video.width > w.max) return false;
        if (video.height < h.min || video.height > h.max) return false;
    }
    // Listed rates are whole numbers compared exactly, so 29.97 does not pass for 30.
    const auto sameRate = [&](int rate) { return static_cast<float>(rate) == video.frameRate; };
    if (!limits.frameRates.empty() &&
        std::none_of(limits.frameRates.begin(), limits.frameRates.end(), sameRate)) {
        return false;
    }
    return allows(limits.bitRates, video.bitRate);
}

bool fits(const AudioLimits& limits, const AudioSettings& audio) {
    return allows(limits.channels, audio.channels) &&
           allows(limits.sampleRates, audio.sampleRate) && allows(limits.bitRates, audio.bitRate);
}

// Returns a pointer into the list itself, or null when the codec has no entry; callers treat null
// as having no limits or no defaults.
template <class Limits>
const Limits* findCodec(const std::vector<Limits>& list, AVCodecID id) {
    const auto it = std::find_if(list.begin(), list.end(),
                                 [id](const Limits& l) { return l.codecId == id; });
    return it != list.end() ? &*it : nullptr;
}

template <class Container>
const Container* findContainer(const std::vector<Container>& list, std::string_view name) {
    const auto it = std::find_if(list.begin(), list.end(),
                                 [name](const Container& c) { return c.container == name; });
    return it != list.end() ? &*it : nullptr;
}

// A codec without an entry is not refused here, and a container without one accepts every codec.
// AAC at 48000 Hz passes its codec's limits but fails in "flv", which lists 44100, 22050 and
// 11025; under a container name that is not listed it passes.
template <class Settings, class Limits, class Container>
bool check(const std::vector<Limits>& codecs, const std::vector<Container>& containers,
           std::string_view name, const Settings& settings) {
    if (const Limits* codec = findCodec(codecs, settings.codecId)) {
        if (!fits(*codec, settings)) return false;
    }
    const Container* container = findContainer(containers, name);
    if (container == nullptr) return true;
    return fits(container->limits, settings) && allows(container->codecs, settings.codecId);
}

}  // namespace

// The H.263 sizes must stay in ascending order of width, because videoDefaults takes the first one
// wider than the current picture. In the container entries the limits carry AV_CODEC_ID_NONE: they
// apply to every codec in the container's own list, and fits does not look at the id.
LimitsTable::LimitsTable()
    : videoCodecs_{
          {AV_CODEC_ID_HEVC, {}, {{64, 8000}, {64, 8000}}, {}, {}, kDefaultHevc},
          {AV_CODEC_ID_H263,
           {{128, 96}, {176, 144}, {352, 288}, {704, 576}, {1408, 1152}},
           {},
           {},
           {},
           kDefaultH263},
      },
      audioCodecs_{
          {AV_CODEC_ID_MP3,
           {},
           {44100, 48000, 32000, 22050, 24000, 16000, 11025, 12000, 8000},
           {},
           kDefaultMp3},
          {AV_CODEC_ID_AAC,
           {},
           {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000,
            7350},
           {},
           kDefaultAac},
          {AV_CODEC_ID_AC3, {}, {48000, 44100, 32000}, {}, kDefaultAc3},
      },
      videoContainers_{
          {"flv",
           {AV_CODEC_ID_FLV1, AV_CODEC_ID_H263, AV_CODEC_ID_MPEG4, AV_CODEC_ID_FLASHSV,
            AV_CODEC_ID_FLASHSV2, AV_CODEC_ID_VP6F, AV_CODEC_ID_VP6, AV_CODEC_ID_VP6A,
            AV_CODEC_ID_H264},
           {AV_CODEC_ID_NONE, {}, {}, {}, {}, kDefaultFlvVideo}},
      },
      audioContainers_{
          {"flv",
           {AV_CODEC_ID_MP3, AV_CODEC_ID_PCM_U8, AV_CODEC_ID_PCM_S16BE, AV_CODEC_ID_PCM_S16LE,
            AV_CODEC_ID_ADPCM_SWF, AV_CODEC_ID_AAC, AV_CODEC_ID_NELLYMOSER,
            AV_CODEC_ID_PCM_MULAW, AV_CODEC_ID_PCM_ALAW, AV_CODEC_ID_SPEEX},
           {AV_CODEC_ID_NONE, {}, {44100, 22050, 11025}, {}, kDefaultMp3}},
      },
      audioBitRates_(measuredAudioBitRates()),
      audioSampleRates_(measuredAudioSampleRates()) {}

const LimitsTable& LimitsTable::instance() {
    static const LimitsTable table;
    return table;
}

bool LimitsTable::checkVideo(std::string_view container, const VideoSettings& video) const {
    return check(videoCodecs_, videoContainers_, container, video);
}

bool LimitsTable::checkAudio(std::string_view container, const AudioSettings& audio) const {
    return check(audioCodecs_, audioContainers_, container, audio);
}

// Returns 0 with complete settings in out, or -1 with out untouched when neither container nor
// codec is listed. Bit rate and frame rate come from the defaults; at most the size follows the
// current settings.
int LimitsTable::videoDefaults(std::string_view container, const VideoSettings& current,
                               VideoSettings& out) const {
    // A listed container decides alone, whatever the codec.
    if (const ContainerVideoLimits* listed = findContainer(videoContainers_, container)) {
        out = listed->limits.defaults;
        return 0;
    }
    const VideoLimits* codec = findCodec(videoCodecs_, current.codecId);
    if (codec == nullptr) return -1;
    // H.263 at width 200 moves up to 352x288. The height is not compared, and from width 1408 on
    // nothing is wider, so the default 176x144 is used.
    const auto wider = std::find_if(codec->sizes.begin(), codec->sizes.end(),
                                    [&](const FrameSize& s) { return s.width > current.width; });
    if (wider != codec->sizes.end()) {
        out = codec->defaults;
        out.width = wider->width;
        out.height = wider->height;
        return 0;
    }
    // The defaults are written before the current size is read, so out must not be the same object
    // as current. HEVC at 32x720 comes out as 64x720.
    out = codec->defaults;
    if (codec->ranges.size() == 2) {
        // Raised to the minimums only: a size above the maximums is kept.
        out.width = std::max(current.width, codec->ranges[0].min);
        out.height = std::max(current.height, codec->ranges[1].min);
    }
    return 0;
}

// As for video, a listed container decides first: "flv" gives MP3 at 44100 Hz even when the
// current codec is AAC. Without one the codec's defaults apply, and -1 leaves out untouched.
int LimitsTable::audioDefaults(std::string_view container, const AudioSettings& current,
                               AudioSettings& out) const {
    if (const ContainerAudioLimits* listed = findContainer(audioContainers_, container)) {
        out = listed->limits.defaults;
        return 0;
    }
    const AudioLimits* codec = findCodec(audioCodecs_, current.codecId);
    if (codec == nullptr) return -1;
    out = codec->defaults;
    return 0;
}

// Moves a bit rate to the nearest end of the first band that matches codec, channels and sample
// rate. Vorbis stereo at 44100 Hz and 32000 bit/s becomes 45000; mono at 300000 becomes 240000. A
// rate of 0 or less, or settings that match no band, come back unchanged.
int LimitsTable::audioBitRateFor(const AudioSettings& audio) const {
    if (audio.bitRate <= 0) return audio.bitRate;
    const auto range = std::find_if(audioBitRates_.begin(), audioBitRates_.end(),
                                    [&](const AudioBitRateRange& r) { return matches(r, audio); });
    if (range == audioBitRates_.end()) return audio.bitRate;
    int64_t low = range->minBitRate;
    int64_t high = range->maxBitRate;
    if (range->perChannel) {
        // A channel count of 0 or less counts as one, as the band would otherwise shrink to
        // nothing or turn negative. The products are 64-bit, so a high count does not overflow
        // them.
        const int64_t channels = std::max(audio.channels, 1);
        low *= channels;
        high *= channels;
    }
    // Keeps the upper bound within what the int result can hold.
    high = std::min<int64_t>(high, INT_MAX);
    return static_cast<int>(std::clamp<int64_t>(audio.bitRate, low, high));
}

// Vorbis at 37800 Hz becomes 44100, and at 96000 it falls back to the highest listed rate, 48000.
// Codecs without a list, AAC among them, and rates of 0 or less are returned as they are.
int LimitsTable::audioSampleRateFor(const AudioSettings& audio) const {
    const auto listed = std::find_if(
        audioSampleRates_.begin(), audioSampleRates_.end(),
        [&](const AudioSampleRates& r) { return r.codecId == audio.codecId; });
    if (audio.sampleRate <= 0 || listed == audioSampleRates_.end() || listed->rates.empty()) {
        return audio.sampleRate;
    }
    const std::vector<int>& rates = listed->rates;
    // Rounding up keeps every frequency the source has.
    const auto above = std::lower_bound(rates.begin(), rates.end(), audio.sampleRate);
    return above != rates.end() ? *above : rates.back();
}

// Judges by the format that get_valid_encode_pixcel_format returns for the codec, not by the
// requested one alone. With hardware allowed, the upload format counts too, so the size suits
// either kind of encoder.
FrameSize LimitsTable::encodableSize(AVCodecID codec, AVPixelFormat requested, bool hardware,
                                     FrameSize size) {
    if (subsamplesChroma(get_valid_encode_pixcel_format(codec, requested)) ||
        (hardware && subsamplesChroma(hw::kEncoderUploadFormat))) {
        // Half-size chroma planes need whole pairs of pixels: x264 and others refuse odd sizes.
        const auto even = [](int value) { return std::max(value & ~1, 2); };
        return {even(size.width), even(size.height)};
    }
    return size;
}

}  // namespace tessara
