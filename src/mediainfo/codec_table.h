// CodecTable: the interface's codec numbering.
//
// Hosts choose codecs by format code (100..136 video, 200..220 audio) and read them back as
// codec codes (300..313 video, 400..407 audio). The table maps between those numbers and
// FFmpeg codec ids. Built once on first use, read-only afterwards, safe from any thread.
#pragma once

extern "C" {
#include <libavcodec/codec_id.h>
}

namespace tessara {

class CodecTable {
public:
    static const CodecTable& instance();

    // FFmpeg id of the first pair with that codec code; AV_CODEC_ID_NONE when none.
    AVCodecID codecIdOf(int codecCode) const;
    // Codec code of the first pair with that id (Vorbis gives 404); 0 when none.
    int codecCodeOf(AVCodecID id) const;
    // Codec code a format code stands for; 0 when the format code is unknown.
    int codecCodeOfFormat(int formatCode) const;

private:
    CodecTable() = default;
};

}  // namespace tessara
