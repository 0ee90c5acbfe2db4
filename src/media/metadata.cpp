#include "media/metadata.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/timecode.h>
}

#include "media/file_input.h"
#include "media/job_codes.h"
#include "media/media_time.h"

namespace tessara {
namespace {

constexpr AVRational kMicroseconds{1, AV_TIME_BASE};

// Tags that tell how the source file was made rather than what it holds: its encoder, its
// creation time, the program that wrote it, MP4's brands (which would name a file type that
// the output is not). The output is made otherwise.
constexpr std::array<const char*, 8> kSourceFileTags = {
    "encoder",       "major_brand",  "minor_version", "compatible_brands",
    "creation_time", "company_name", "product_name",  "product_version"};

// Muxers that write the comment header of each stream and none of the container: Ogg's.
constexpr std::array<const char*, 5> kStreamCommentMuxers = {"ogg", "oga", "ogv", "opus", "spx"};
// The MP4 muxer writes its own name as the encoder unless "encoding_tool" names another.
constexpr std::array<const char*, 7> kEncodingToolMuxers = {"mp4", "mov",  "ipod", "3gp",
                                                            "3g2", "psp", "ismv"};

template <size_t N>
bool isMuxer(const AVFormatContext* output, const std::array<const char*, N>& names) {
    return output->oformat != nullptr &&
           std::any_of(names.begin(), names.end(), [output](const char* name) {
               return std::strcmp(output->oformat->name, name) == 0;
           });
}

// The stream tags that are kept; the rest describe the source's encoding (its encoder, its
// statistics, Matroska's DURATION).
constexpr std::array<const char*, 2> kStreamTags = {"language", "title"};

bool isSourceFileTag(const char* key) {
    return std::any_of(kSourceFileTags.begin(), kSourceFileTags.end(),
                       [key](const char* tag) { return av_strcasecmp(key, tag) == 0; });
}

int64_t toMicroseconds(int64_t value, AVRational timeBase) {
    return av_rescale_q(value, timeBase, kMicroseconds);
}

// Chapter times of damaged files may lie anywhere; the ones taken stay far from the ends of the
// range, so that moving them cannot overflow.
constexpr int64_t kMaxChapterUs = int64_t{1} << 60;

bool isPlausible(int64_t time, AVRational timeBase) {
    if (time == AV_NOPTS_VALUE || timeBase.num <= 0 || timeBase.den <= 0) return false;
    const int64_t us = toMicroseconds(time, timeBase);
    return us > -kMaxChapterUs && us < kMaxChapterUs;
}

// The MXF muxer refuses to open with a timecode that the video's rate cannot count (a
// drop-frame one at 25 fps): such a timecode is left out, as is one without any video.
bool fitsTimecode(const AVFormatContext* output, const char* timecode) {
    for (unsigned i = 0; i < output->nb_streams; ++i) {
        const AVStream* stream = output->streams[i];
        if (stream->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
        AVRational rate = stream->avg_frame_rate;
        if (rate.num <= 0 || rate.den <= 0) rate = stream->r_frame_rate;
        if (rate.num <= 0 || rate.den <= 0) return false;
        AVTimecode parsed{};
        return av_timecode_init_from_string(&parsed, rate, timecode, nullptr) >= 0;
    }
    return false;
}

// A new chapter at the end of the output's list; null when memory runs out.
AVChapter* addChapter(AVFormatContext* output) {
    AVChapter** grown = static_cast<AVChapter**>(
        av_realloc_array(output->chapters, output->nb_chapters + 1, sizeof(AVChapter*)));
    if (grown == nullptr) return nullptr;
    output->chapters = grown;
    auto* chapter = static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter)));
    if (chapter == nullptr) return nullptr;
    output->chapters[output->nb_chapters++] = chapter;
    return chapter;
}

}  // namespace

std::string encoderTag() { return std::string("tessara2 ") + TESSARA_VERSION; }

void carryContainerTags(const AVFormatContext* source, AVFormatContext* output) {
    const AVDictionaryEntry* entry = nullptr;
    while ((entry = av_dict_get(source->metadata, "", entry, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
        if (isSourceFileTag(entry->key)) continue;
        if (av_strcasecmp(entry->key, "timecode") == 0 && !fitsTimecode(output, entry->value)) {
            continue;
        }
        av_dict_set(&output->metadata, entry->key, entry->value, 0);
    }
    // FileOutput keeps it over the one that the muxer's initialisation sets.
    av_dict_set(&output->metadata, "encoder", encoderTag().c_str(), 0);
    if (isMuxer(output, kEncodingToolMuxers)) {
        av_dict_set(&output->metadata, "encoding_tool", encoderTag().c_str(), 0);
    }
}

void carryStreamTags(const AVStream* source, AVStream* output) {
    for (const char* key : kStreamTags) {
        if (const AVDictionaryEntry* entry = av_dict_get(source->metadata, key, nullptr, 0)) {
            av_dict_set(&output->metadata, key, entry->value, 0);
        }
    }
    output->disposition = (output->disposition & ~AV_DISPOSITION_DEFAULT) |
                          (source->disposition & AV_DISPOSITION_DEFAULT);
}

void appendChapters(const AVFormatContext* source, AVFormatContext* output,
                    const MediaWindow& window) {
    for (unsigned i = 0; i < source->nb_chapters; ++i) {
        const AVChapter* from = source->chapters[i];
        const AVRational timeBase = from->time_base;
        if (!isPlausible(from->start, timeBase) || !isPlausible(from->end, timeBase)) continue;
        const int64_t startUs =
            std::max(toMicroseconds(from->start, timeBase), window.fromUs);
        const int64_t endUs = std::min(toMicroseconds(from->end, timeBase), window.toUs);
        if (endUs <= startUs) continue;
        AVChapter* chapter = addChapter(output);
        if (chapter == nullptr) return;
        // Numbered anew: the chapters of two sources may share their numbers, and Matroska
        // wants each one unique.
        chapter->id = output->nb_chapters;
        chapter->time_base = kMicroseconds;
        chapter->start = startUs - window.fromUs + window.atUs;
        chapter->end = endUs - window.fromUs + window.atUs;
        av_dict_copy(&chapter->metadata, from->metadata, 0);
    }
}

void carryMetadata(const AVFormatContext* source, AVFormatContext* output,
                   const std::vector<const AVStream*>& sources, const MediaWindow& window) {
    if (source == nullptr || output == nullptr) return;
    carryContainerTags(source, output);
    for (unsigned i = 0; i < output->nb_streams && i < sources.size(); ++i) {
        if (sources[i] != nullptr) carryStreamTags(sources[i], output->streams[i]);
        // Each stream's comments are all the tags that such a file holds; a stream's own
        // title stays.
        if (isMuxer(output, kStreamCommentMuxers)) {
            av_dict_copy(&output->streams[i]->metadata, output->metadata, AV_DICT_DONT_OVERWRITE);
        }
    }
    appendChapters(source, output, window);
}

ContextHook metadataHook(const AVFormatContext* source, std::vector<int> streams,
                         MediaWindow window) {
    return [source, streams = std::move(streams), window](AVFormatContext* output) {
        if (source == nullptr) return;
        std::vector<const AVStream*> sources;
        for (const int index : streams) {
            const bool valid = index >= 0 && static_cast<unsigned>(index) < source->nb_streams;
            sources.push_back(valid ? source->streams[index] : nullptr);
        }
        carryMetadata(source, output, sources, window);
    };
}

}  // namespace tessara

namespace tessara {
namespace {

// How long a source lasts by its container, in microseconds; 0 when it states nothing.
int64_t statedLengthUs(const AVFormatContext* context) {
    return context->duration != AV_NOPTS_VALUE && context->duration > 0 ? context->duration : 0;
}

MediaWindow wholeSourceAt(const AVFormatContext* context, int64_t atUs) {
    MediaWindow window;
    window.fromUs = mediaStartUs(context);
    window.atUs = atUs;
    return window;
}

}  // namespace

ContextHook mergeMetadataHook(const AVFormatContext* first, std::vector<int> streams,
                              std::list<std::string> laterPaths) {
    return [first, streams = std::move(streams), paths = std::move(laterPaths)](
               AVFormatContext* output) {
        if (first == nullptr) return;
        metadataHook(first, streams, wholeSourceAt(first, 0))(output);
        int64_t atUs = statedLengthUs(first);
        for (const std::string& path : paths) {
            // A pipe or a device is read once, by the merge; so is a network address.
            struct stat info {};
            if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
            const FileInput source(path, {});
            if (!source.isOpen()) return;
            const AVFormatContext* context = source.formatContext();
            appendChapters(context, output, wholeSourceAt(context, atUs));
            atUs += statedLengthUs(context);
        }
    };
}

}  // namespace tessara
