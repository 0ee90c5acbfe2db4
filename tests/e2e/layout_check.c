/* Compiled as C: the public header is valid C and its records have the documented LP64
 * layout. */
#include <stddef.h>

#include <tessara2.h>

#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
_Static_assert(offsetof(MediaInfoRecord, hasVideo) == 0, "hasVideo");
_Static_assert(offsetof(MediaInfoRecord, hasAudio) == 4, "hasAudio");
_Static_assert(offsetof(MediaInfoRecord, mediaKind) == 8, "mediaKind");
_Static_assert(offsetof(MediaInfoRecord, fileSize) == 16, "fileSize");
_Static_assert(offsetof(MediaInfoRecord, duration) == 24, "duration");
_Static_assert(offsetof(MediaInfoRecord, videoCodec) == 28, "videoCodec");
_Static_assert(offsetof(MediaInfoRecord, width) == 32, "width");
_Static_assert(offsetof(MediaInfoRecord, height) == 36, "height");
_Static_assert(offsetof(MediaInfoRecord, videoBitRate) == 40, "videoBitRate");
_Static_assert(offsetof(MediaInfoRecord, frameRate) == 44, "frameRate");
_Static_assert(offsetof(MediaInfoRecord, audioCodec) == 48, "audioCodec");
_Static_assert(offsetof(MediaInfoRecord, channels) == 52, "channels");
_Static_assert(offsetof(MediaInfoRecord, sampleRate) == 56, "sampleRate");
_Static_assert(offsetof(MediaInfoRecord, audioBitRate) == 60, "audioBitRate");
_Static_assert(sizeof(MediaInfoRecord) == 64, "MediaInfoRecord size");
#endif

/* Called from the C++ test so that the C unit is linked and run. */
int tessara_c_info(const char* path, MediaInfoRecord* info) { return MediaInfo_getInfo(path, info); }
