// The packets of each source of a merge by copying, in the form that the output stream's
// template describes.
//
// Containers package the same codec differently: AAC in ADTS frames (MPEG-TS, raw .aac) or raw
// with an AudioSpecificConfig (MP4, Matroska); H.264 and HEVC with start codes (MPEG-TS, raw
// streams) or length-prefixed with an avcC/hvcC record. A muxer converts a stream's packets
// itself only by what its first packet or the header shows (FFmpeg checks one packet per
// stream), so a later source in the other form would be written as it is, or refused. Every
// source's packets are brought to the template's form here: AAC always raw, with the
// template given the AudioSpecificConfig of its first ADTS frame (MPEG-TS needs it to wrap
// raw frames again); H.264/HEVC to the template's start codes or length prefixes. Used by one
// thread at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "media/handles.h"

extern "C" {
#include <libavutil/rational.h>
}

struct AVCodecParameters;
struct AVPacket;

namespace tessara {

class FileInput;

// An AAC packet that begins with the ADTS sync word.
bool isAdtsFrame(const AVCodecParameters* parameters, const AVPacket& packet);

// One source stream's conversion to its template's form.
class PacketForm {
public:
    // `source` and `target` (the template's parameters) are borrowed for this call only.
    void open(const AVCodecParameters* source, const AVCodecParameters* target,
              AVRational timeBase);
    // The packet in the template's form: itself when the forms agree; an empty handle when
    // the conversion refused it (logged): a damaged packet, lost as a decoder would lose it.
    PacketPtr convert(PacketPtr packet);
    // The AudioSpecificConfig that the first converted ADTS frame gave; empty before one.
    const std::vector<uint8_t>& audioConfig() const { return audioConfig_; }
    void reset();

private:
    PacketPtr filtered(PacketPtr packet);
    PacketPtr lengthPrefixed(PacketPtr packet) const;

    const char* filterName_ = nullptr;  // the bitstream filter that converts, if any
    BitstreamFilterPtr filter_;
    CodecParametersPtr source_;
    AVRational timeBase_{1, 1};
    int lengthSize_ = 0;  // start codes to length prefixes of this size; 0: not done
    bool adts_ = false;
    bool keepsNewConfig_ = false;  // the template has no configuration: the first one goes on
    std::vector<uint8_t> audioConfig_;
};

// Fills `parameters` (an AAC stream's, without extradata) with the AudioSpecificConfig of the
// first ADTS frame among the packets that `input` gives for `streamIndex`, within a bound of
// packets. False when none came.
bool fillAdtsConfig(FileInput& input, int streamIndex, AVCodecParameters* parameters);

}  // namespace tessara
