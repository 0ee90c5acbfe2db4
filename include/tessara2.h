/*
 * tessara2: transcode, merge, snapshot and inspect audio and video files.
 *
 * This is the whole public interface of libtessara2. It is plain C and can be used from C
 * and C++. All text crossing the interface is NUL-terminated UTF-8. The host allocates every
 * record; the library reads a record only during the call that receives it and copies what
 * it keeps. Functions return 0 on success and a negative number on failure.
 *
 * Threads: every function may be called from any thread. MediaInfo_getInfo and the snapshot
 * functions run synchronously on the calling thread. Transcoding and merging jobs run on
 * threads of the library; their callbacks are called on those threads, one callback of a
 * given job at a time and in the order of the events, with no library lock held.
 *
 * Diagnostics: the library writes diagnostic lines to standard error (and a few to standard
 * output). They are not part of this interface and may change.
 *
 * Record layouts use natural alignment. Offsets are given for LP64 builds, with the offsets
 * of 32-bit builds in brackets where they differ.
 */
#ifndef TESSARA2_H
#define TESSARA2_H

#include <stdint.h>

/* Version of this header and of the library it belongs to. */
#define TESSARA_VERSION "0.3.0"

#if defined(TESSARA_BUILDING)
#define TESSARA_API __attribute__((visibility("default")))
#else
#define TESSARA_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------------------------
 * Codec numbering
 *
 * Hosts choose output codecs by format code (the codec fields of tessara_VideoConfig and
 * tessara_AudioConfig) and read the codecs of a file back as codec codes (MediaInfoRecord).
 * ---------------------------------------------------------------------------------------- */

/* Codec codes reported by MediaInfo_getInfo; 0 means a codec outside this list. */
enum {
    TESSARA_CODEC_MPEG4 = 300,
    TESSARA_CODEC_MPEG2VIDEO = 301,
    TESSARA_CODEC_MPEG1VIDEO = 302,
    TESSARA_CODEC_H264 = 303,
    TESSARA_CODEC_HEVC = 305,
    TESSARA_CODEC_WMV1 = 306,
    TESSARA_CODEC_FLV1 = 307,
    TESSARA_CODEC_GIF = 308,
    TESSARA_CODEC_VP8 = 309,
    TESSARA_CODEC_VP9 = 310,
    TESSARA_CODEC_MJPEG = 311,
    TESSARA_CODEC_H263 = 312,
    TESSARA_CODEC_WMV2 = 313,
    TESSARA_CODEC_MP3 = 400,
    TESSARA_CODEC_AAC = 401,
    TESSARA_CODEC_AC3 = 402,
    TESSARA_CODEC_PCM_S16LE = 403,
    TESSARA_CODEC_VORBIS = 404, /* 407 is accepted as Vorbis too; files report 404 */
    TESSARA_CODEC_WMAV2 = 405,
    TESSARA_CODEC_FLAC = 406,
    TESSARA_CODEC_VORBIS_ALT = 407
};

/*
 * Format codes accepted in the codec fields of the transcoder's records, and the codec each
 * one selects (the output container follows the output file name, not the format code):
 *
 *   H.264 (303):   100, 101, 103, 105, 110, 122-128, 135, 136
 *   HEVC (305):    102
 *   MPEG-4 (300):  104, 106, 107, 108, 129
 *   MPEG-2 (301):  117, 121           MPEG-1 (302): 116
 *   WMV1 (306):    111, 112           WMV2 (313):   113
 *   FLV1 (307):    134                VP8 (309):    118
 *   MJPEG (311):   109                H.263 (312):  120
 *   MP3 (400):     203, 212, 220      AAC (401):    201, 202, 215
 *   AC-3 (402):    200                PCM s16le (403): 204, 205, 209, 211
 *   Vorbis (404):  213, 214           WMAv2 (405):  206, 207
 *   FLAC (406):    219
 *
 * Any other format code selects no codec, and a job that needs that stream is refused.
 */
enum {
    TESSARA_FORMAT_H264 = 100,
    TESSARA_FORMAT_HEVC = 102,
    TESSARA_FORMAT_MPEG4 = 104,
    TESSARA_FORMAT_MJPEG = 109,
    TESSARA_FORMAT_WMV1 = 111,
    TESSARA_FORMAT_WMV2 = 113,
    TESSARA_FORMAT_MPEG1VIDEO = 116,
    TESSARA_FORMAT_MPEG2VIDEO = 117,
    TESSARA_FORMAT_VP8 = 118,
    TESSARA_FORMAT_H263 = 120,
    TESSARA_FORMAT_FLV1 = 134,
    TESSARA_FORMAT_AC3 = 200,
    TESSARA_FORMAT_AAC = 201,
    TESSARA_FORMAT_MP3 = 203,
    TESSARA_FORMAT_PCM_S16LE = 204,
    TESSARA_FORMAT_WMAV2 = 206,
    TESSARA_FORMAT_VORBIS = 214,
    TESSARA_FORMAT_FLAC = 219
};

/* ------------------------------------------------------------------------------------------
 * Media information
 * ---------------------------------------------------------------------------------------- */

/* Media kind of a MediaInfoRecord. */
enum {
    TESSARA_MEDIA_AUDIO_FILE = 1, /* the file name has an audio-only extension */
    TESSARA_MEDIA_OTHER_FILE = 2
};

/*
 * What a media file holds. Filled by MediaInfo_getInfo. The fields of a stream the file
 * does not have are 0. Size 64 bytes in every build.
 */
typedef struct MediaInfoRecord {
    int32_t hasVideo;     /*  0: 1 if the file has a video stream, else 0 */
    int32_t hasAudio;     /*  4: 1 if the file has an audio stream, else 0 */
    int32_t mediaKind;    /*  8: 1 if the file name's extension is audio-only (mp3, wav, m4a,
                                 rm, mka, wma, aac, ac3, ape, ogg, iff, aif, opus, amr, au,
                                 flac, mp2, mpa, ra, ram, m4b, m4p, m4r), else 2 */
    int32_t reserved;     /* 12: never written */
    int64_t fileSize;     /* 16: bytes; 0 for anything but a regular local file */
    int32_t duration;     /* 24: milliseconds */
    int32_t videoCodec;   /* 28: codec code (TESSARA_CODEC_*), 0 when not in the list */
    int32_t width;        /* 32: pixels, as displayed: swapped with the height when the
                                 picture is turned a quarter turn */
    int32_t height;       /* 36: pixels, as displayed */
    int32_t videoBitRate; /* 40: bit/s */
    float frameRate;      /* 44: whole frames per second (30000/1001 reads 29) */
    int32_t audioCodec;   /* 48: codec code, 0 when not in the list */
    int32_t channels;     /* 52 */
    int32_t sampleRate;   /* 56: Hz */
    int32_t audioBitRate; /* 60: bit/s */
} MediaInfoRecord;

/*
 * Probes the file or http(s) address at `path` and fills `*info`.
 *
 * Returns 0 with every field but `reserved` written, or -1 when `path` or `info` is null or
 * the file cannot be opened as media; on -1 the record is left untouched. Values the
 * container does not state are measured from the packets (the whole file may be read for
 * the duration). Runs on the calling thread; network addresses time out after 15 s.
 */
TESSARA_API int MediaInfo_getInfo(const char* path, MediaInfoRecord* info);

#ifdef __cplusplus
}
#endif

#endif /* TESSARA2_H */
