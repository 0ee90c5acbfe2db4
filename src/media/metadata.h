// What an output carries over from its sources besides the media: the container's tags, each
// kept stream's language, title and default flag, and the chapters.
//
// Every function works on an output context whose streams exist and whose header is not yet
// written, except appendChapters, which may also run later (Matroska and MP4 write the
// chapters that the context holds at the trailer). Tags that a container has no place for are
// left out by its muxer; nothing here fails a job. Safe on any thread that owns both contexts.
#pragma once

#include <cstdint>
#include <limits>
#include <list>
#include <string>
#include <vector>

#include "media/file_output.h"

struct AVFormatContext;
struct AVStream;

namespace tessara {

// The encoder tag of every file the library writes.
std::string encoderTag();

// The part of a source's time line that the output holds and where it lands: times from
// `fromUs` to `toUs` (microseconds on the source's clock) appear from `atUs` on the output.
struct MediaWindow {
    int64_t fromUs = 0;
    int64_t toUs = std::numeric_limits<int64_t>::max();
    int64_t atUs = 0;
};

// The source's container tags, without those that describe the source file itself (its
// encoder, its brands), and the encoder tag ours.
void carryContainerTags(const AVFormatContext* source, AVFormatContext* output);

// The source stream's language and title tags and its default flag.
void carryStreamTags(const AVStream* source, AVStream* output);

// Adds the source's chapters that overlap the window, cut to it and moved to where it lands;
// those left without any length are left out. The output's chapters stay in time order as
// long as each call's window lands after the previous one's.
void appendChapters(const AVFormatContext* source, AVFormatContext* output,
                    const MediaWindow& window);

// All of the above for an output made from one source: `sources[i]` is the source stream of
// output stream i (null: an output stream of its own, which keeps no tags).
void carryMetadata(const AVFormatContext* source, AVFormatContext* output,
                   const std::vector<const AVStream*>& sources, const MediaWindow& window);

// The output of a merge carries the first source's tags and the chapters of every source, all
// before its header (Matroska writes none added later): each later source (`laterPaths`, in
// order) placed where the stated durations of the sources before it end. Chapters stop at the
// first later source that is not a regular file (a pipe cannot be read ahead).
ContextHook mergeMetadataHook(const AVFormatContext* first, std::vector<int> streams,
                              std::list<std::string> laterPaths);

// carryMetadata when the output opens: output stream i comes from the source's stream
// `streams[i]`. The source context must outlive the output's opening.
ContextHook metadataHook(const AVFormatContext* source, std::vector<int> streams,
                         MediaWindow window);

}  // namespace tessara
