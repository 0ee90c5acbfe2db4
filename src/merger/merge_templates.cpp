/*
 * Picks the streams that a merge by copying writes and puts their parameters on the output's
 * streams. collectTemplates() walks the sources until it has a video and an audio stream,
 * appending a template for each and noting its position, time base and shape in the slot;
 * copyTemplates() later gives template i to output stream i. Position is the only link between
 * them, so the vector must not be reordered in between.
 */
#include "merger/merge_templates.h"

#include <sys/stat.h>

#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "exec/log.h"
#include "media/file_input.h"
#include "merger/packet_forms.h"

namespace tessara {
namespace {

constexpr std::string_view kTag = LogTag::avmerger;

// Appends a copy of the stream's parameters as the next template; false when it cannot.
bool addTemplate(std::vector<StreamTemplate>& templates, const AVStream* stream,
                 TemplateSlot& slot) {
    if (stream == nullptr) return false;
    CodecParametersPtr parameters(avcodec_parameters_alloc());
    // A deep copy, so the template outlives the input it came from. On failure the slot is still
    // untouched and a later source can fill it.
    if (!parameters || avcodec_parameters_copy(parameters.get(), stream->codecpar) < 0) return false;
    // Taken before the push, so it is the new template's index: if the first source has only audio
    // and the second brings video, audio is 0 and video 1.
    slot.outputIndex = static_cast<int>(templates.size());
    slot.templateTimeBase = stream->time_base;
    slot.shape = shapeOf(stream->codecpar);
    templates.push_back({std::move(parameters), stream->time_base, stream->r_frame_rate,
                         stream->avg_frame_rate, compat::saveRotation(stream)});
    return true;
}

}  // namespace

StreamShape shapeOf(const AVCodecParameters* parameters) {
    // Fields that do not apply stay 0, so two H.264 streams of 1920x1080 and 1280x720 differ,
    // while frame rates play no part.
    StreamShape shape{parameters->codec_id};
    if (parameters->codec_type == AVMEDIA_TYPE_VIDEO) {
        shape.width = parameters->width;
        shape.height = parameters->height;
    } else if (parameters->codec_type == AVMEDIA_TYPE_AUDIO) {
        shape.sampleRate = parameters->sample_rate;
        shape.channels = compat::channelCount(parameters);
    }
    return shape;
}

bool readsOnce(const std::string& path) {
    if (path == "-" || path.rfind("pipe:", 0) == 0) return true;
    struct stat info {};
    // A path that stat() cannot find, such as a URL, counts as one that can be opened again.
    if (::stat(path.c_str(), &info) != 0) return false;
    return S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode) || S_ISSOCK(info.st_mode);
}

std::vector<StreamTemplate> collectTemplates(const std::list<std::string>& sources,
                                             TemplateSlot& video, TemplateSlot& audio,
                                             std::optional<FileInput>& first) {
    std::vector<StreamTemplate> templates;
    first.reset();
    for (const std::string& path : sources) {
        if (video.outputIndex >= 0 && audio.outputIndex >= 0) break;
        // Compares addresses, not text, so a pipe listed twice is first only once.
        const bool isFirst = &path == &sources.front();
        const bool once = readsOnce(path);
        if (once && !isFirst) {
            log(kTag, "source " + redactUrl(path) +
                          " can be read only once: its streams are not looked at before it is merged.");
            continue;
        }
        FileInput opened(path, OptionMap{});
        if (!opened.isOpen()) continue;
        // opened is empty after the move, so the probing below must go through *first.
        if (once) first.emplace(std::move(opened));
        FileInput& probe = once ? *first : opened;
        if (video.outputIndex < 0) {
            const int index = jobVideoStream(probe, path);
            if (index >= 0) addTemplate(templates, probe.stream(static_cast<unsigned>(index)), video);
        }
        if (audio.outputIndex < 0) {
            const int index = probe.bestAudioStream();
            if (index >= 0 && addTemplate(templates, probe.stream(static_cast<unsigned>(index)), audio)) {
                AVCodecParameters* parameters = templates.back().parameters.get();
                // MPEG-TS states no AudioSpecificConfig for AAC in ADTS frames: the output
                // gets the one of the first frame (see PacketForm).
                if (parameters->codec_id == AV_CODEC_ID_AAC && parameters->extradata_size == 0 &&
                    !once) {
                    fillAdtsConfig(probe, index, parameters);
                }
            }
        }
    }
    return templates;
}

StreamPredicate copyTemplates(const std::vector<StreamTemplate>& templates) {
    // Used only while the file output's constructor runs, so the reference stays valid.
    return [&templates](AVStream* stream) {
        // at() throws if the output has more streams than there are templates.
        const StreamTemplate& source = templates.at(static_cast<size_t>(stream->index));
        const int result = avcodec_parameters_copy(stream->codecpar, source.parameters.get());
        if (result < 0) {
            logError(kTag, result);
            return false;
        }
        // The source container's tag may mean nothing to the output's muxer.
        stream->codecpar->codec_tag = 0;
        // Only a wish: the muxer may choose another time base when it writes the header.
        stream->time_base = source.timeBase;
        stream->r_frame_rate = source.frameRate;
        stream->avg_frame_rate = source.averageRate;
        // Without it a portrait phone video would come out lying on its side.
        compat::applyRotation(source.rotation, stream);
        return true;
    };
}

}  // namespace tessara
