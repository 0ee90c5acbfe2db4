// The stream templates of a merge by copying: each output stream copies the codec parameters
// and time base of the first source stream of its kind, and a later source's stream joins it
// only when it has the same shape.
#pragma once

#include <list>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/codec_par.h>
#include <libavutil/rational.h>
}

#include "media/compat.h"
#include "media/file_input.h"
#include "media/file_output.h"
#include "media/handles.h"

struct AVStream;

namespace tessara {

// Codec parameters and time base of the source stream that an output stream copies.
struct StreamTemplate {
    CodecParametersPtr parameters;
    AVRational timeBase{0, 1};
    AVRational frameRate{0, 1};    // r_frame_rate
    AVRational averageRate{0, 1};  // avg_frame_rate
    compat::SavedRotation rotation;  // in 5.1 the display matrix is not in the parameters
};

// What a later source's stream must share with the template for its packets to mean the same
// in the output: the codec and the picture size or the sample rate and channel count.
struct StreamShape {
    AVCodecID codecId = AV_CODEC_ID_NONE;
    int width = 0;
    int height = 0;
    int sampleRate = 0;
    int channels = 0;
    bool operator==(const StreamShape&) const = default;
};

// The output stream that one kind of stream (video or audio) of every source goes to.
struct TemplateSlot {
    int outputIndex = -1;  // -1 while no source gave this kind of stream
    StreamShape shape;     // of the template
    AVRational templateTimeBase{0, 1};
};

StreamShape shapeOf(const AVCodecParameters* parameters);

// Whether the source can be read only once: a named pipe, a device or socket, or FFmpeg's
// "pipe:" (and "-") reader. Opening it a second time would wait for a writer that is gone.
bool readsOnce(const std::string& path);

// The templates of the sources, in output stream order: the video one from the first source
// with a video stream, the audio one from the first with an audio stream; the scan stops once
// both exist. Fills each slot whose kind was found. A first source that reads once is opened
// only here and handed over in `first` for the merge to read; a later one is not looked at.
std::vector<StreamTemplate> collectTemplates(const std::list<std::string>& sources,
                                             TemplateSlot& video, TemplateSlot& audio,
                                             std::optional<FileInput>& first);

// Sets up each output stream as its template; the templates must outlive the output's
// construction, the only time the predicate is used.
StreamPredicate copyTemplates(const std::vector<StreamTemplate>& templates);

}  // namespace tessara
