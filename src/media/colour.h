// Colour: what a picture's samples mean, the stages that bring HDR pictures to SDR, and the
// description that an encoder fed by a job's chain states for its stream.
//
// Every job's chain starts with append_colour_stages: a picture coded with the PQ (SMPTE 2084)
// or HLG (ARIB STD-B67) transfer is turned into 8-bit BT.709 SDR before anything else touches
// it; any other picture passes unchanged, with no stage added. Pure functions, safe on any
// thread.
#pragma once

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "media/codec_loop.h"
#include "media/filter_graph.h"

struct AVCodecContext;
struct AVFrame;

namespace tessara {

// Luminance of SDR white: linear light 1.0 in the tone-mapping stages.
inline constexpr double kSdrWhiteNits = 100.0;
// Peak assumed for an HDR source that states neither its content light level nor its
// mastering display: the usual mastering peak of PQ material and the reference display of HLG.
inline constexpr double kDefaultHdrPeakNits = 1000.0;
// tonemap's curve. Measured against the SDR original of an SDR picture mastered at 1000 nits,
// "hable" kept most of it (Y PSNR 23.5 dB, against 21.4 for "reinhard", 20.9 for "mobius" and
// 20.2 for plain clipping), and any desaturation only lost more.
inline constexpr const char* kToneMapCurve = "hable";

struct ColourDescription {
    AVColorPrimaries primaries = AVCOL_PRI_UNSPECIFIED;
    AVColorTransferCharacteristic transfer = AVCOL_TRC_UNSPECIFIED;
    AVColorSpace matrix = AVCOL_SPC_UNSPECIFIED;
    AVColorRange range = AVCOL_RANGE_UNSPECIFIED;
};

// The description that the decoder context holds (from the stream's parameters).
ColourDescription colour_of(const AVCodecContext* decoder);
// The picture's own description, each unspecified field taken from `fallback`.
ColourDescription colour_of(const AVFrame* picture, const ColourDescription& fallback);

// PQ or HLG: pictures that the chain tone-maps.
bool is_hdr(const ColourDescription& colour);

// The brightest light the picture's side data promises, in cd/m2: the content light level's
// MaxCLL, else the mastering display's peak; 0 when the picture carries neither.
double stated_peak_nits(const AVFrame* picture);

// For an HDR `source`: zscale to linear BT.709 light (float RGB, 1.0 = SDR white), tonemap
// with kToneMapCurve from `peakNits` (a peak of at most SDR white gets no tonemap stage, so its
// picture is converted without compression; 0 means kDefaultHdrPeakNits), zscale to the BT.709
// transfer and matrix in limited range, and Format yuv420p (instance names "Linearise",
// "Linear", "ToneMap", "Display" and "Sdr"). Returns whether stages were added.
bool append_tone_map_stages(FilterStageList& stages, const ColourDescription& source,
                            double peakNits);
// The colour stages for the first picture of a chain: tone-mapping stages when it is HDR (its
// description completed from the decoder's), none otherwise.
bool append_colour_stages(FilterStageList& stages, const AVFrame* picture,
                          const AVCodecContext* decoder);

// The pixel format of the pictures that leave the colour stages: yuv420p for an HDR source,
// `decoded` otherwise.
AVPixelFormat colour_stage_format(const ColourDescription& source, AVPixelFormat decoded);

// What an encoder's stream holds once the chain has carried `source` pictures (pixel format
// `sourceFormat`) into `encoderFormat`. HDR sources become BT.709; other sources keep their
// primaries, transfer and matrix, which scaling does not convert. The range is full for the
// full-range (yuvj) encoder formats, the source's when the chain hands its pictures on
// untouched (`converted` false, same format), and limited otherwise, as scaling produces.
ColourDescription encoded_colour(const ColourDescription& source, AVPixelFormat sourceFormat,
                                 AVPixelFormat encoderFormat, bool converted);
// Writes the description into an encoder's context before it opens.
void apply_colour(AVCodecContext* encoder, const ColourDescription& colour);
// `hook`, then apply_colour with encoded_colour of the arguments and the encoder's own format.
CodecContextHook with_encoded_colour(CodecContextHook hook, const ColourDescription& source,
                                     AVPixelFormat sourceFormat, bool converted);

// A picture whose transfer is no longer PQ or HLG sheds the HDR light-level side data, so
// that no encoder writes it into an SDR stream.
void drop_hdr_light_levels(AVFrame* picture);

}  // namespace tessara
