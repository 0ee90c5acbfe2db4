/*
 * Two constant tables translate the hosts' numbers: a format code leads to a codec code, and a
 * codec code to an FFmpeg id. A host's choice therefore takes two steps, codecCodeOfFormat and
 * then codecIdOf, while codecCodeOf goes back from an id. Unknown input gives 0 or
 * AV_CODEC_ID_NONE, and as no pair has code 0, an unknown format ends as AV_CODEC_ID_NONE even
 * without a check in between.
 */
#include "mediainfo/codec_table.h"

#include <algorithm>
#include <array>
#include <utility>

namespace tessara {
namespace {

struct CodePair {
    int code;
    AVCodecID id;
};

// Vorbis stands here twice, so the order of the pairs matters: format 213 gives 407, whose id is
// Vorbis, and codecCodeOf turns that id back into 404.
constexpr std::array<CodePair, 21> kCodecs = {{
    {300, AV_CODEC_ID_MPEG4},   {301, AV_CODEC_ID_MPEG2VIDEO}, {302, AV_CODEC_ID_MPEG1VIDEO},
    {303, AV_CODEC_ID_H264},    {305, AV_CODEC_ID_HEVC},       {306, AV_CODEC_ID_WMV1},
    {307, AV_CODEC_ID_FLV1},    {308, AV_CODEC_ID_GIF},        {309, AV_CODEC_ID_VP8},
    {310, AV_CODEC_ID_VP9},     {311, AV_CODEC_ID_MJPEG},      {312, AV_CODEC_ID_H263},
    {313, AV_CODEC_ID_WMV2},    {400, AV_CODEC_ID_MP3},        {401, AV_CODEC_ID_AAC},
    {402, AV_CODEC_ID_AC3},     {403, AV_CODEC_ID_PCM_S16LE},  {404, AV_CODEC_ID_VORBIS},
    {405, AV_CODEC_ID_WMAV2},   {406, AV_CODEC_ID_FLAC},       {407, AV_CODEC_ID_VORBIS},
}};

// Format code -> codec code, sorted by format code.
constexpr std::array<std::pair<int, int>, 46> kFormats = {{
    {100, 303}, {101, 303}, {102, 305}, {103, 303}, {104, 300}, {105, 303}, {106, 300},
    {107, 300}, {108, 300}, {109, 311}, {110, 303}, {111, 306}, {112, 306}, {113, 313},
    {116, 302}, {117, 301}, {118, 309}, {120, 312}, {121, 301}, {122, 303}, {123, 303},
    {124, 303}, {125, 303}, {126, 303}, {127, 303}, {128, 303}, {129, 300}, {134, 307},
    {135, 303}, {136, 303}, {200, 402}, {201, 401}, {202, 401}, {203, 400}, {204, 403},
    {205, 403}, {206, 405}, {207, 405}, {209, 403}, {211, 403}, {212, 400}, {213, 407},
    {214, 404}, {215, 401}, {219, 406}, {220, 400},
}};

}  // namespace

const CodecTable& CodecTable::instance() {
    static const CodecTable table;
    return table;
}

AVCodecID CodecTable::codecIdOf(int codecCode) const {
    for (const auto& pair : kCodecs) {
        if (pair.code == codecCode) return pair.id;
    }
    return AV_CODEC_ID_NONE;
}

int CodecTable::codecCodeOf(AVCodecID id) const {
    for (const auto& pair : kCodecs) {
        if (pair.id == id) return pair.code;
    }
    return 0;
}

int CodecTable::codecCodeOfFormat(int formatCode) const {
    // The binary search needs kFormats in ascending order of format code; a row out of place can
    // hide others. For 114 it stops at the row of 116, and comparing the keys turns that into 0.
    const auto it = std::lower_bound(kFormats.begin(), kFormats.end(), formatCode,
                                     [](const auto& entry, int code) { return entry.first < code; });
    return it != kFormats.end() && it->first == formatCode ? it->second : 0;
}

}  // namespace tessara
