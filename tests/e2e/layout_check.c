/* Compiled as C: the public header is valid C and its records have the documented LP64
 * layout. */
#include <stddef.h>

#include <tessara2.h>

#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
/* These offsets are what a compiled host reads by, so a field that is moved, resized or inserted
   stops the build here rather than shifting values at run time. */
_Static_assert(offsetof(MediaInfoRecord, hasVideo) == 0, "hasVideo");
_Static_assert(offsetof(MediaInfoRecord, hasAudio) == 4, "hasAudio");
_Static_assert(offsetof(MediaInfoRecord, mediaKind) == 8, "mediaKind");
/* mediaKind starts at 8 and fileSize at 16, which keeps the file size on an eight-byte boundary. */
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
/* The last field starts at 60, so a field added after it would pass the offset checks but push the
   size beyond 64. */
_Static_assert(sizeof(MediaInfoRecord) == 64, "MediaInfoRecord size");
#endif

/* Called from the C++ test so that the C unit is linked and run. */
int tessara_c_info(const char* path, MediaInfoRecord* info) { return MediaInfo_getInfo(path, info); }

#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
_Static_assert(offsetof(TranscodeConfig, inputPath) == 0, "inputPath");
_Static_assert(offsetof(TranscodeConfig, outputPath) == 8, "outputPath");
/* audio follows four bytes later, too little room for the 20-byte VideoConfig checked below, so
   the record does not embed the configs here. */
_Static_assert(offsetof(TranscodeConfig, video) == 16, "video");
_Static_assert(offsetof(TranscodeConfig, audio) == 20, "audio");
_Static_assert(offsetof(TranscodeConfig, clip) == 24, "clip");
_Static_assert(offsetof(TranscodeConfig, start) == 28, "start");
_Static_assert(offsetof(TranscodeConfig, end) == 32, "end");
/* caption starts at 52, which leaves 16 bytes for this field; a new field carved out of it must
   keep the later offsets. */
_Static_assert(offsetof(TranscodeConfig, reserved) == 36, "reserved");
_Static_assert(offsetof(TranscodeConfig, caption) == 52, "caption");
_Static_assert(offsetof(TranscodeConfig, mode) == 56, "mode");
_Static_assert(offsetof(TranscodeConfig, rateControl) == 60, "rateControl");
_Static_assert(offsetof(TranscodeConfig, profile) == 64, "profile");
_Static_assert(sizeof(TranscodeConfig) == 72, "TranscodeConfig size");
_Static_assert(offsetof(MergeRequest, outputPath) == 0, "MergeRequest");
#endif
/* VideoConfig and AudioConfig stand outside the 64-bit guard: their fields step by four bytes, so
   the layout must hold whatever the pointer size. */
_Static_assert(offsetof(VideoConfig, codec) == 0, "codec");
_Static_assert(offsetof(VideoConfig, width) == 4, "width");
_Static_assert(offsetof(VideoConfig, height) == 8, "height");
_Static_assert(offsetof(VideoConfig, bitRate) == 12, "bitRate");
_Static_assert(offsetof(VideoConfig, frameRate) == 16, "frameRate");
_Static_assert(sizeof(VideoConfig) == 20, "VideoConfig size");
_Static_assert(offsetof(AudioConfig, codec) == 0, "codec");
_Static_assert(offsetof(AudioConfig, channels) == 4, "channels");
_Static_assert(offsetof(AudioConfig, sampleRate) == 8, "sampleRate");
_Static_assert(offsetof(AudioConfig, bitRate) == 12, "bitRate");
_Static_assert(sizeof(AudioConfig) == 16, "AudioConfig size");

/* The numbering hosts compile against. */
_Static_assert(TESSARA_SUBSTATE_COMPLETED == 100 && TESSARA_SUBSTATE_STOPPED == 101 &&
                   TESSARA_SUBSTATE_FAILED == 102, "sub-states");
/* A host that was built earlier carries the old numbers inside it, so renumbering would break it
   without any compile error. */
_Static_assert(TESSARA_MESSAGE_STATE == 0 && TESSARA_MESSAGE_ERROR == 1 && TESSARA_MESSAGE_PROGRESS == 2,
               "message kinds");
/* Error 0 is also the number the merger tests expect beside the text errFileOpen_. */
_Static_assert(TESSARA_ERROR_FILE_OPEN == 0 && TESSARA_ERROR_START_TIME == 1, "error numbers");

/* The callback types take the documented arguments. */
static void on_message(int kind, int v1, int v2, float percent, const char* text, int user) {
    (void)kind, (void)v1, (void)v2, (void)percent, (void)text, (void)user;
}
/* The assignment itself is the check: a changed parameter list makes the two pointer types
   incompatible, which the compiler must report. */
static CommonMessageCallback message_callback = on_message;
int tessara_c_callbacks_compile(void) { return message_callback != 0; }
