/*
 * Probes one media file and copies what it finds into the host's record, returning 0 on success
 * and -1 for a null argument, a file that does not open or an exception.
 */
#include "tessara2.h"

#include "api/registry.h"
#include "mediainfo/codec_table.h"
#include "mediainfo/media_probe.h"

namespace {

int probeInto(const char* path, MediaInfoRecord* info) {
    tessara::MediaProbe probe(path);
    // Nothing has been written to the record yet, so a failed open leaves it unchanged.
    if (!probe.isOpen()) return -1;
    const tessara::MediaProbeResult result = probe.getInfo();
    const tessara::CodecTable& codecs = tessara::CodecTable::instance();
    info->hasVideo = result.hasVideo;
    info->hasAudio = result.hasAudio;
    info->mediaKind = result.mediaKind;
    info->fileSize = result.fileSize;
    // Passing through uint32_t makes values above INT32_MAX wrap: 3000000000 arrives as
    // -1294967296.
    info->duration = static_cast<int32_t>(static_cast<uint32_t>(result.duration));
    info->videoCodec = codecs.codecCodeOf(result.videoCodec);
    info->width = result.width;
    info->height = result.height;
    info->videoBitRate = result.videoBitRate;
    info->frameRate = result.frameRate;
    info->audioCodec = codecs.codecCodeOf(result.audioCodec);
    info->channels = result.channels;
    info->sampleRate = result.sampleRate;
    info->audioBitRate = result.audioBitRate;
    return 0;
}

}  // namespace

extern "C" int MediaInfo_getInfo(const char* path, MediaInfoRecord* info) {
    if (path == nullptr || info == nullptr) return -1;
    return tessara::guardedExport(-1, [&] { return probeInto(path, info); });
}
