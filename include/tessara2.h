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
 * output). They are not part of this interface and may change. The environment variable
 * TESSARA_LOG, read once when the library is loaded, sets how much is written:
 *   quiet   nothing
 *   error   only the lines of failing FFmpeg calls
 *   info    every line (the default, also for an unset or unknown value)
 *   debug   every line, and FFmpeg's debug output
 * When TESSARA_LOG is set, FFmpeg's own log level is set to match; unset, it is left as is.
 *
 * Signals: a write that passes the process's file-size limit (ulimit -f) raises SIGXFSZ,
 * whose default action ends the process. A host that ignores SIGXFSZ (signal(SIGXFSZ,
 * SIG_IGN)) gets the documented write failure of the job instead, as for a full disk.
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
 *   HEVC (305):    102 (coded at constant quality, crf 1: close to lossless, so large;
 *                  VideoConfig.bitRate is checked but not used)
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
 *
 * An output named *.mxf whose picture size is a DNxHD size (such as 1280x720 or 1920x1080)
 * gets DNxHD video at that DNxHD profile's bit rate and frame rate, whatever the video format
 * code and bit rate; other sizes give H.264.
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
 * Colour
 *
 * Every picture the library encodes (transcodes and snapshots) is 8-bit SDR, and the video
 * stream states what its pixels are, where the codec and the container can say it:
 *   - a source with the PQ (SMPTE ST 2084) or HLG (ARIB STD-B67) transfer is tone-mapped to
 *     BT.709 before it is turned, scaled and letterboxed: linear light (SDR white at 100
 *     cd/m2), BT.709 primaries, tonemap's "hable" curve (chosen by measurement: it kept an SDR
 *     picture mastered at 1000 cd/m2 closest to its original, ahead of "reinhard", "mobius"
 *     and clipping), no desaturation, then the BT.709 transfer and matrix in limited range.
 *     The curve starts from the peak that the pictures' content light level (MaxCLL) or,
 *     without it, their mastering display states; without either, from 1000 cd/m2. A source
 *     whose peak is at most SDR white is converted without compression. The output states
 *     BT.709 primaries, transfer and matrix;
 *   - any other source's pictures get no colour conversion, and its primaries, transfer and
 *     matrix are stated as the source states them (none when it states none);
 *   - the range is limited (the scaler converts full-range pictures), full for pictures
 *     handed on untouched from a full-range source, and full for snapshots (JPEG pictures).
 * Fast copies keep the source's colour description as they keep its streams.
 * ---------------------------------------------------------------------------------------- */

/* ------------------------------------------------------------------------------------------
 * Records and callbacks of the transcoder and the merger
 * ---------------------------------------------------------------------------------------- */

/* Values of tessara_TranscodeConfig.mode. Any other value is refused by Transcoder_start. */
enum {
    TESSARA_MODE_TRANSCODE = 0,    /* decode, filter and encode */
    TESSARA_MODE_FAST_COPY = 1,    /* copy the compressed streams into the new container */
    TESSARA_MODE_HARDWARE = 2      /* transcode with hardware decoding and encoding where the
                                      machine has it, software otherwise */
};

/* Values of TranscodeConfig.rateControl. */
enum {
    TESSARA_RATE_NONE = 0,         /* the encoder's own rate control around the bit rate */
    TESSARA_RATE_WINDOW = 1,       /* bit rate kept within +-400000 bit/s of the video bit rate */
    TESSARA_RATE_CONSTANT = 2      /* constant bit rate */
};

/* Values of TranscodeConfig.profile (H.264 only); any other value selects "main". */
enum {
    TESSARA_PROFILE_BASELINE = 1,
    TESSARA_PROFILE_HIGH = 3
};

/*
 * What to transcode and how: first record of Transcoder_start. The library reads the fields
 * below during the call only; the paths are copied.
 *
 * LP64 offsets [32-bit offsets]; size 72 [60].
 */
typedef struct TranscodeConfig {
    const char* inputPath;  /*  0 [ 0]: file or http(s) address to read */
    const char* outputPath; /*  8 [ 4]: file to write; its extension selects the container.
                                        An existing file there is replaced only by a job
                                        that keeps its output (see Transcoder below) */
    int32_t video;          /* 16 [ 8]: nonzero: produce a video stream (VideoConfig is used) */
    int32_t audio;          /* 20 [12]: nonzero: produce an audio stream (AudioConfig is used) */
    int32_t clip;           /* 24 [16]: nonzero: output only [start, end) of the input */
    int32_t start;          /* 28 [20]: milliseconds from the start of the media (as
                                        MediaInfoRecord.duration counts), used with clip */
    int32_t end;            /* 32 [24]: milliseconds from the start of the media, used
                                        with clip; after start */
    int32_t reserved[4];    /* 36 [28]: not read */
    int32_t caption;        /* 52 [44]: nonzero: draw the fixed caption over the picture */
    int32_t mode;           /* 56 [48]: TESSARA_MODE_* */
    int32_t rateControl;    /* 60 [52]: TESSARA_RATE_* */
    int32_t profile;        /* 64 [56]: TESSARA_PROFILE_* */
} TranscodeConfig;

/*
 * The output video stream: second record of Transcoder_start. Always read in full, also when
 * TranscodeConfig.video is 0, so the pointer must be valid. Size 20 in every build.
 */
typedef struct VideoConfig {
    int32_t codec;     /*  0: video format code (TESSARA_FORMAT_*, see the list above) */
    int32_t width;     /*  4: pixels, at least 1; above 3900 it is reduced to 3900. Encoders
                              whose pictures have half-size chroma (4:2:0, 4:2:2: H.264, HEVC,
                              MPEG-1/2/4, VP8, ...) take width and height rounded down to
                              even, at least 2. Width and height both 0: the size at which
                              the source is shown, with square pixels (its stored height, the
                              width from its display aspect rounded to even; upright when it
                              is turned; reduced within 3900x2800 keeping the aspect), so
                              720x576 stored with 16:9 pixels gives 1024x576 */
    int32_t height;    /*  8: pixels, at least 1 (or 0 with width, see above); above 2800 it
                              is reduced to 2800 */
    int32_t bitRate;   /* 12: bit/s, at least 1 */
    float frameRate;   /* 16: frames per second, above 0. Within 0.05 % of 24000/1001,
                              30000/1001 or 60000/1001 (23.976, 29.97, 59.94) the encoder
                              uses that fraction; otherwise the nearest fraction whose terms
                              are at most 120. Pictures come out at that constant rate,
                              repeated or left out as their times ask.
                              0: the source's rate (its average rate as the stream states
                              it, as MediaInfoRecord.frameRate reads it; 25 when it states
                              none from 1 to 1000). A regular file whose first 120 pictures
                              come at a variable rate (a gap of more than 1.5 pictures, or
                              two within half of one), transcoded into Matroska, WebM, MP4
                              or MOV (codecs other than MPEG-1/2), keeps its pictures' own
                              times: none is repeated, and of two within one tick of the
                              stream's finest rate the first stays. Every other job gets
                              the source's rate, constant, as when it is given */
} VideoConfig;

/*
 * The output audio stream: third record of Transcoder_start. Always read in full, also when
 * TranscodeConfig.audio is 0, so the pointer must be valid. Size 16 in every build.
 */
typedef struct AudioConfig {
    int32_t codec;      /*  0: audio format code (TESSARA_FORMAT_*) */
    int32_t channels;   /*  4: at least 1; the default channel layout of that count is used */
    int32_t sampleRate; /*  8: Hz, at least 1; a rate the codec's encoder refuses becomes the
                               next one it takes (Vorbis: 8000 to 48000, Opus: 8000, 12000,
                               16000, 24000, 48000), its highest above them */
    int32_t bitRate;    /* 12: bit/s, at least 1; brought into the range that the codec's
                               encoder takes at this channel count and sample rate (Vorbis at
                               48 kHz: 32000 to 240000 per channel, 45000 to 500000 for
                               stereo; WMA from 24000) */
} AudioConfig;

/* Argument of Merger_start. Only outputPath is read. */
typedef struct MergeRequest {
    const char* outputPath; /* 0: file to write; its extension selects the container. An
                                  existing file there is replaced only by a merge that keeps
                                  its output (see Merger below) */
} MergeRequest;

/* Job states: first argument of StateCallback and CommonStateCallback. */
enum {
    TESSARA_STATE_IDLE = 0,    /* not started, ended, stopped or failed */
    TESSARA_STATE_RUNNING = 1,
    TESSARA_STATE_PAUSED = 2
};

/*
 * Sub-states: second argument of CommonStateCallback. The pairs the transcoder sends:
 *   (1, 0)   the job is set up and runs; also on resume
 *   (2, 0)   the job is paused
 *   (0, 100) the job ran to its end (after progress 100 and finish 1)
 *   (0, 101) the job was stopped by the host (after finish 0)
 *   (0, 102) the job failed (after the error report)
 */
enum {
    TESSARA_SUBSTATE_NONE = 0,
    TESSARA_SUBSTATE_COMPLETED = 100,
    TESSARA_SUBSTATE_STOPPED = 101,
    TESSARA_SUBSTATE_FAILED = 102
};

/* Error numbers of ErrorCallback, each with its text. The library's diagnostic lines name
 * the cause; its last line before the report is the failing step's. */
enum {
    TESSARA_ERROR_FILE_OPEN = 0,  /* "errFileOpen_": the input could not be opened, it has no
                                     usable stream, a stream to produce cannot be decoded or
                                     encoded, the output cannot be written, or nothing was
                                     written */
    TESSARA_ERROR_START_TIME = 1  /* "errStartTime_": seeking to the clip start failed */
};

/* Kinds of CommonMessageCallback, with the meaning of its other arguments. */
enum {
    TESSARA_MESSAGE_STATE = 0,    /* value1 state, value2 subState, percent 0, text "ok" */
    TESSARA_MESSAGE_ERROR = 1,    /* value1 errorNo, value2 0, percent 0, text the error's text */
    TESSARA_MESSAGE_PROGRESS = 2  /* value1 0, value2 0, percent, text "ok" */
};

/*
 * Callback types. Every callback gets, as its last argument, the user data given to the
 * setter that registered it. Callbacks run on a library thread, never with a library lock
 * held; the text pointers are valid only during the call.
 */
typedef void (*StateCallback)(int state, int userData);
typedef void (*CommonStateCallback)(int state, int subState, int userData);
/* completed: 1 when the job ran to its end, 0 when it was stopped or failed. */
typedef void (*FinishCallback)(int completed, int userData);
typedef void (*ErrorCallback)(int errorNo, const char* text, int userData);
/* percent: 0 to 100. */
typedef void (*ProgressCallback)(float percent, int userData);
typedef void (*CommonMessageCallback)(int kind, int value1, int value2, float percent,
                                      const char* text, int userData);
typedef void (*MergerProgressCallback)(int sourceIndex, float percent, int userData);

/* ------------------------------------------------------------------------------------------
 * Transcoder
 *
 * A transcoder converts one file into another on a library thread. Create one, register
 * callbacks, start a job with the three records, and follow it through the callbacks:
 *
 *   set up:     state (1, 0)
 *   running:    progress reports, at least 101 ms apart
 *   completed:  progress 100, finish 1, state (0, 100)
 *   stopped:    finish 0, state (0, 101)   (the output is a valid, shorter file; once
 *               pictures have been written, a stop drops those still queued and those the
 *               encoder holds back, and ends the file with the packets encoded so far)
 *   failed:     error (errorNo, text), state (0, 102)
 *
 * The picture is fitted into the output size at the shape it is shown with (an anamorphic source
 * by its sample aspect ratio, a rotated one upright), centred between black bars, and written with
 * square pixels. A picture whose shape is within 0.5 % of the output's (an odd size rounded to
 * even) fills the output, without bars. A transcode of interlaced video (a stream whose field
 * order is tt, bb, tb or bt, or whose pictures are flagged interlaced) deinterlaces it first, one
 * picture per frame, in the field order the stream states (else each picture's own, and then only
 * the pictures flagged interlaced); every output is progressive. Progressive sources are not
 * touched, and fast copies keep the fields as they are. The video stream is the input's moving
 * video: cover art (an attached picture) is never turned into video nor copied, and in a file with
 * an audio-only extension a single still picture is left out too; real video in such a file
 * (Theora in an .ogg) is kept. A fast copy seeks to a clip start on the video it copies, else on
 * the sound. Copies into AVI get H.264 and HEVC in the start-code form that AVI readers expect.
 *
 * A job fails before it runs (without state (1, 0)) when the input cannot be opened or has no
 * usable stream, when the decoder or encoder of a stream it is to produce does not open (a
 * size, format or option the encoder refuses), when the seek to the clip start fails, or
 * when the output cannot be created (a folder that does not exist, a file system that
 * refuses the file, a path that is a folder): error (0, "errFileOpen_") or
 * (1, "errStartTime_"), state (0, 102), and no file. Streams the job does not set out to
 * produce are left out without failing: video not asked for, the cover picture of a file
 * with an audio-only extension, a stream the input does not have.
 * A job whose writes fail while it runs (a full disk, a file-size limit) stops reading and
 * ends with error (0, "errFileOpen_"), finish 0, state (0, 102); it never reports completed
 * and leaves no file. A job that ends without having written a packet (an input without
 * samples, a clip that lies outside the media) has failed the same way: error
 * (0, "errFileOpen_"), finish 0, state (0, 102), no file. A job stopped before its first
 * packet keeps its stopped reports and leaves no file, as does a stopped job whose file
 * could not be read back. An input whose reads keep failing before its end (a broken
 * network stream) is given up: what was read is finished as a valid file where the output
 * path was free (a file at the path stays as it was), and the job ends with error
 * (0, "errFileOpen_"), finish 0, state (0, 102) rather than as completed.
 * A single packet that the container refuses is a failed write.
 *
 * Output files: a job writes into a hidden temporary file beside the output path
 * (".NAME.tessara-PID-XXXXXX.EXT" for NAME.EXT, PID the process, NAME shortened to keep
 * within the file system's name limit), locked while it is written, and renames it over the
 * path only when it keeps its output (completed, stopped, or given up with a valid file
 * where the path was free); otherwise it removes only its temporary file, and whatever was
 * at the path stays as it was. A job's opening removes the temporary files of the same path
 * left by a process that no longer runs (killed, say) and that no process holds locked. A replaced file keeps
 * its permission bits (and its owner, where the process may set it). A symbolic link at the
 * path is followed: the file it points to is replaced and the link stays. A device at the
 * path (such as /dev/null) is written directly where the container can be written to it,
 * and is never removed.
 *
 * Every job ends with exactly one of the three final sequences. When the job ends, the
 * transcoder can be started again. A host that exits (returns from main) with jobs still
 * running has them stopped at their next step, paused ones too; their files are finished as
 * for a stop, and no callback is called once the exit has begun. A transcoder's callbacks all
 * run on one library thread at a time, in order. Handles are counted from 0 and never reused
 * during the process.
 * ---------------------------------------------------------------------------------------- */

/* Creates a transcoder and returns its handle (0, 1, 2, ...). Never fails. */
TESSARA_API int Transcoder_create(void);

/*
 * Destroys the transcoder. A running job is stopped first and its final reports are
 * delivered before this returns; no callback of this handle runs after it returns. Called
 * from inside a transcoder callback (which runs on a job's thread and cannot wait for that
 * job), it drops the handle's remaining reports at once and the job is stopped and released
 * on another thread after the callback returns. When both meet (a host thread destroys the
 * handle while one of its callbacks does too), the first to end the reports ends them for
 * both: nothing more is delivered once the callback's destroy has returned, and the host
 * thread's destroy returns once the job has ended and that callback has returned. Returns 0,
 * also for an unknown handle.
 */
TESSARA_API int Transcoder_destroy(int handle);

/*
 * Registers the state, finish, error and progress callbacks (any may be null) and the user
 * data passed back as their last argument. Each of the three setters replaces ALL callbacks
 * of the handle: the callbacks set by the other setters are cleared. Before any setter call
 * no callback is called. Returns 0, or -1 for an unknown handle.
 */
TESSARA_API int Transcoder_setCallback(int handle, StateCallback state, FinishCallback finish,
                                       ErrorCallback error, ProgressCallback progress,
                                       int userData);

/* As Transcoder_setCallback, with the state callback that also receives the sub-state. */
TESSARA_API int Transcoder_setCommonCallback(int handle, CommonStateCallback state,
                                             FinishCallback finish, ErrorCallback error,
                                             ProgressCallback progress, int userData);

/*
 * Registers one callback that receives every report as a message (TESSARA_MESSAGE_*),
 * clearing the callbacks of the other setters. Returns 0, or -1 for an unknown handle.
 */
TESSARA_API int Transcoder_setCommonMessageCallback(int handle, CommonMessageCallback message,
                                                    int userData);

/*
 * Starts a job. All three pointers must be valid (both stream records are read even when
 * their stream is not produced). The records are read during the call only.
 *
 * Returns 0 when the job was queued, and also (doing nothing) when a job of this transcoder
 * is still busy. Otherwise, without any callback:
 *   -1  unknown handle, a null record, a path shorter than 5 bytes, or the output naming
 *       the input file
 *   -2  mode other than 0, 1 or 2 (also: the handle has no transcoder)
 *   -3  neither video nor audio requested
 *   -4  clip with a negative start or end, or whose end is not after its start
 *   -5  video width, height or bit rate below 1 (a size of 0x0 excepted), or a frame rate
 *       below 0 or not a number
 *   -6  video format code not known
 *   -7  audio channels, sample rate or bit rate below 1
 *   -8  audio format code not known
 *   -9  video settings the output container cannot take, with no replacement
 *   -10 audio settings the output container cannot take, with no replacement
 * Settings a container cannot take are replaced by its defaults where it has them (e.g.
 * FLV); width above 3900 and height above 2800 are reduced to those values.
 */
TESSARA_API int Transcoder_start(int handle, const TranscodeConfig* config,
                                 const VideoConfig* video, const AudioConfig* audio);

/*
 * Pauses (pause nonzero) a running job or resumes (pause 0) a paused one; reported as state
 * (2, 0) or (1, 0). Anything else does nothing. Requests take effect between two steps of
 * the job, in the order they were made: a resume made right after a pause, before the pause
 * has taken effect, still resumes the job. A pause made while the job is being set up (right
 * after Transcoder_start) takes effect once the set-up has ended and the job runs.
 * Returns 0; -1 unknown handle; -2 no transcoder.
 */
TESSARA_API int Transcoder_pause(int handle, int pause);

/*
 * Asks a running or paused job to stop; the job then sends finish 0 and state (0, 101). A
 * stop made while the job is being set up (right after Transcoder_start) takes effect once
 * the set-up has ended: a job that has started to run reports state (1, 0) first, and one
 * whose set-up failed ends as failed. Returns 0 (also when idle); -1 unknown handle; -2 no
 * transcoder.
 */
TESSARA_API int Transcoder_stop(int handle);

/* The library's version text, "v0.3", in a static buffer owned by the library. */
TESSARA_API const char* Quenta_version(void);

/* ------------------------------------------------------------------------------------------
 * Merger
 *
 * A merger joins source files, in the order they were added, into one output file on a
 * library thread: by copying the compressed packets with shifted timestamps (the output gets
 * at most one video and one audio stream, whose parameters come from the first sources that
 * have such a stream), or, for an output named *.flac (any case), by decoding every source and
 * encoding FLAC at the channel count and sample rate of the first source. Its reports:
 *
 *   running:    state 1, then progress (source index from 1, percent of that source)
 *   completed:  copy: progress (n, 100) for each source, state 0, finish 1
 *               FLAC: progress (last, 100), finish 1, state 0
 *   stopped:    copy: state 0, finish 0 (without state 1 when stopped before it ran)
 *               FLAC: finish 0, state 0
 *   failed:     a first source that cannot be read, no source with a stream, or an output
 *               that cannot be created: error (0, "errFileOpen_"), state 0, nothing else.
 *               A later source that cannot be read ends the merge with what was written,
 *               kept only where the output path was free (a file there stays as it was)
 *               (in a copy, also one whose stream differs from the output's in codec,
 *               picture size, sample rate or channel count: nothing of it is written; in a
 *               FLAC merge, also one whose stream cannot be decoded):
 *               copy: error, state 0, finish 1; FLAC: error, state 0, progress 100,
 *               finish 1, state 0.
 *               Writes to the output that fail, or a merge that ends without having
 *               written a packet: error (0, "errFileOpen_") and finish 0 (copy: state 0
 *               then finish 0; FLAC: finish 0 then state 0), and no file.
 *   An output that cannot be created (a folder that does not exist, a file system that
 *   refuses the file, a path that is a folder) fails as above, without state 1 and without a
 *   file. A merge stopped before its first packet, or a stopped one whose file cannot be read
 *   back, leaves no file. The output file is written and replaced as the transcoder's is
 *   (see Output files above): a merge that keeps nothing leaves the file at the path as it
 *   was.
 *
 * Every merge that Merger_start accepted ends with a state 0 report; a host that has seen it
 * can call Merger_destroy, which returns once any report still due has been delivered. A merge
 * may be started again once it has ended. Handles are counted separately from transcoders.
 * At process exit, merges still running stop at their next step, without further callbacks.
 * ---------------------------------------------------------------------------------------- */

/* Creates a merger and returns its handle (0, 1, 2, ...). Never fails. */
TESSARA_API int Merger_create(void);

/*
 * Destroys the merger and its source list. A running merge is stopped first and its final
 * reports are delivered before this returns; no callback of this handle runs after it returns.
 * Called from inside one of the merger's own callbacks, it drops the remaining reports at once
 * and the release finishes on another thread after the callback returns. When a host thread
 * and a callback destroy the handle at once, the reports end with the first of the two, as for
 * Transcoder_destroy. Returns 0, also for an unknown handle.
 */
TESSARA_API int Merger_destroy(int handle);

/*
 * Registers the callbacks (any may be null) and the user data passed back as their last
 * argument, replacing the earlier ones. Returns 0, or -1 for an unknown handle.
 */
TESSARA_API int Merger_setCallback(int handle, StateCallback state, FinishCallback finish,
                                   ErrorCallback error, MergerProgressCallback progress,
                                   int userData);

/*
 * Appends a source path (copied) to the merger's list; nothing for an unknown handle or a null
 * path. The list stays for later starts until Merger_sourceReset; a start uses the list as it
 * is when Merger_start is called.
 */
TESSARA_API void Merger_sourceAdd(int handle, const char* path);

/* Empties the merger's source list; nothing for an unknown handle. */
TESSARA_API void Merger_sourceReset(int handle);

/*
 * Starts merging the added sources into request->outputPath; an existing file there is
 * replaced when the merge keeps its output. Returns 0 when the merge was queued, and also (doing nothing) while a merge of this
 * merger is queued or running. Otherwise, without any callback: -1 for an unknown handle, a
 * null request, no sources, an empty output path, an output that is one of the sources (also
 * by another spelling; nothing is deleted), or a FLAC output whose first source has no
 * readable audio; -2 no merger.
 */
TESSARA_API int Merger_start(int handle, const MergeRequest* request);

/*
 * Asks a queued or running merge to stop; it then ends as "stopped" above, leaving a valid
 * output file with what was written (no file when it had not begun). Returns 0 (also when
 * idle); -1 unknown handle; -2 no merger.
 */
TESSARA_API int Merger_stop(int handle);

/* ------------------------------------------------------------------------------------------
 * Snapshot
 * ---------------------------------------------------------------------------------------- */

/*
 * One still picture to grab. LP64 offsets [32-bit offsets]; size 40 [24].
 */
typedef struct SnapshotRequest {
    int32_t time;           /*  0 [ 0]: milliseconds from the start of the media, 0 or more */
    const char* inputPath;  /*  8 [ 4]: video or audio file to read (an audio file gives its
                                        cover picture, whatever the time) */
    const char* outputPath; /* 16 [ 8]: picture file to write; an existing file is replaced
                                        only by a picture written whole (see Output files
                                        above). Must not be the input file */
    int32_t reserved;       /* 24 [12]: not read */
    int32_t width;          /* 28 [16]: pixels of the written picture, 1 or more; or -1 or
                                        -2 with a height of 1 or more: from the height at
                                        the shape the picture is shown with (the sample
                                        aspect ratio applied, upright), the nearest whole
                                        (-1) or even (-2) number of pixels */
    int32_t height;         /* 32 [20]: the same, the other way round */
} SnapshotRequest;

/* Results of Snapshot_accurate and Snapshot_fast. */
enum {
    TESSARA_SNAPSHOT_OK = 0,
    TESSARA_SNAPSHOT_BAD_REQUEST = -1,   /* null request, empty path, negative time, a size
                                            below 1, output path naming the input file, or an
                                            input that cannot be opened */
    TESSARA_SNAPSHOT_NO_VIDEO = -2,      /* the input has no video stream or cover picture */
    TESSARA_SNAPSHOT_SEEK_FAILED = -3,
    TESSARA_SNAPSHOT_NOT_FOUND = -4,     /* the input ended before a picture at that time */
    TESSARA_SNAPSHOT_WRITE_FAILED = -5   /* the picture could not be encoded or written */
};

/*
 * Writes the picture shown at request->time, scaled to exactly width x height and coded as
 * MJPEG, to request->outputPath. The container follows the output name (".jpg" gives a plain
 * JPEG file). Rotated videos come out upright; HDR videos come out tone-mapped to SDR (see
 * Colour above).
 *
 * Snapshot_accurate seeks to the key frame at or before the time and decodes up to the first
 * picture at or after it. A picture followed by a gap of more than one frame stands for the
 * frames of that gap, and the last picture stays until the end of the media as the file
 * states it (at least for its own duration). A picture the decoder marks damaged, or one
 * decoded on a key frame that did not decode, gives way to a clean one shown up to a second
 * later. Snapshot_fast takes the picture of the last key frame at or before the time, which
 * is quicker and may be earlier than the time, never later (in a raw stream, whose key frames'
 * times are only guessed, up to one frame later); requests above 1,000,000 pixels always work
 * this way. An input that cannot seek (a pipe) is read once, from its start. The time counts
 * from the start of the media (as MediaInfoRecord.duration does), whatever the clock of the
 * file's streams starts at. Both run on the calling thread and return a TESSARA_SNAPSHOT_*
 * code.
 */
TESSARA_API int Snapshot_accurate(const SnapshotRequest* request);
TESSARA_API int Snapshot_fast(const SnapshotRequest* request);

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
    float frameRate;      /* 44: frames per second of the stream, with its fraction
                                 (30000/1001 reads 29.97, 24000/1001 reads 23.976); give it
                                 to VideoConfig.frameRate to keep the source's rate */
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
