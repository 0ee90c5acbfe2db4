#include "snapshot/snapshot.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <optional>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

#include "media/colour.h"
#include "media/compat.h"
#include "media/decoder.h"
#include "media/encoder.h"
#include "media/file_input.h"
#include "media/sink.h"
#include "media/filter_stages.h"
#include "media/format_negotiation.h"
#include "exec/log.h"
#include "media/media_time.h"
#include "media/utils.h"
#include "media/video_filter.h"

namespace tessara {
namespace {

constexpr std::string_view kTag = LogTag::snapshot;
constexpr AVRational kMilliseconds{1, 1000};
constexpr int64_t kFastModePixels = 1000000;
// A search whose first picture lies after the time starts again this far back, then twice as
// far each time.
constexpr int64_t kFirstStepBackUs = 1000000;
constexpr int kMaxSeekAttempts = 8;
// Pictures that no other picture refers to are skipped while they lie at least this far
// before the time; nearer to it, and for a packet of unknown time, every picture is decoded.
constexpr int64_t kFullDecodeLeadUs = 500000;
// A picture that the decoder marks damaged is passed over for a clean one shown at most this
// much later.
constexpr int64_t kCleanPictureLeadUs = 1000000;
// The fast capture's read from the seek to the time keeps the packets from the last key frame
// on, up to these bounds (a stream without key frames or times).
constexpr size_t kMaxKeptPackets = 4096;
constexpr size_t kMaxKeptBytes = size_t{256} << 20;

bool sameSource(const VideoParams& a, const VideoParams& b) {
    return a.width == b.width && a.height == b.height && a.pixelFormat == b.pixelFormat &&
           a.timeBase.num == b.timeBase.num && a.timeBase.den == b.timeBase.den &&
           a.frameRate.num == b.frameRate.num && a.frameRate.den == b.frameRate.den;
}

// A picture stream (an audio file's cover art) has no times to seek to: its one picture is taken.
bool seekSkipped(const std::string& path, const AVStream* stream) {
    return path.size() < 4 || path.find('.') == std::string::npos || isStillPicture(stream);
}

// Scale to the requested size and convert to the format the MJPEG encoder opens with (its
// first, full-range format), so the encoder gets the picture's real colour range.
// An HDR picture is brought to SDR first.
FilterStageList snapshotChain(const AVFrame* picture, const AVCodecContext* decoder, int rotation,
                              PictureSize decoded, int width, int height) {
    FilterStageList stages;
    append_colour_stages(stages, picture, decoder);
    append_rotate_stage(stages, rotation, rotated_size(rotation, decoded));
    stages.push_back(scale_stage("Scale", static_cast<uint32_t>(width), static_cast<uint32_t>(height)));
    stages.push_back(
        format_stage("Format", get_valid_encode_pixcel_format(AV_CODEC_ID_MJPEG, AV_PIX_FMT_NONE)));
    return stages;
}

// Encodes the picture as MJPEG into `path`. False when nothing or not all of it was written.
bool writePicture(FramePtr picture, const std::string& path, int width, int height) {
    VideoParams params;
    params.codecId = AV_CODEC_ID_MJPEG;
    params.width = width;
    params.height = height;
    Encoder encoder(params,
                    [](AVCodecContext* context) {
                        context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
                        // Any positive time base serves a single picture.
                        context->time_base = AVRational{25, 1};
                        // The chain hands over full-range pictures; containers that state a
                        // range say so.
                        context->color_range = AVCOL_RANGE_JPEG;
                        return true;
                    },
                    {}, false);
    if (!encoder.isOpen()) return false;
    Sink output(path, std::vector<AVCodecContext*>{encoder.codecContext()}, StreamPredicate{}, "");
    if (!output.isOpen()) return false;
    const auto writeAll = [&output](PacketList list) {
        for (PacketPtr& packet : list) output.write(std::move(packet));
    };
    writeAll(encoder.encode(std::move(picture)));
    writeAll(encoder.flush());
    encoder.close();
    // A picture not written whole must not replace the file at the path.
    return output.conclude(Ending::Completed).ending == Ending::Completed;
}

// Just under one frame of the stream; 0 when its rate is unknown. An accurate capture gives
// the first picture at or after the time, which may lie up to this much later.
int64_t underOneFrameUs(const AVStream* stream) {
    AVRational rate = stream->avg_frame_rate;
    if (rate.num <= 0 || rate.den <= 0) rate = stream->r_frame_rate;
    if (rate.num <= 0 || rate.den <= 0) return 0;
    return std::max<int64_t>(av_rescale_q(1, av_inv_q(rate), AVRational{1, AV_TIME_BASE}) - 1, 0);
}

// Whether the decoder marked the picture as damaged (a reference missing, a broken slice).
bool damagedPicture(const AVFrame* frame) {
    return (frame->flags & AV_FRAME_FLAG_CORRUPT) != 0 || frame->decode_error_flags != 0;
}

bool keyPicture(const AVFrame* frame) {
#ifdef AV_FRAME_FLAG_KEY
    return (frame->flags & AV_FRAME_FLAG_KEY) != 0;
#else
    return frame->key_frame != 0;
#endif
}

// An input that cannot seek (a pipe): it is read once, from where it stands.
bool readOnce(const AVFormatContext* format) {
    return format->pb != nullptr && (format->pb->seekable & AVIO_SEEKABLE_NORMAL) == 0;
}

// A side of -1 or -2 is worked out from the other: the nearest whole or even number of pixels.
bool fromOtherSide(int side) { return side == -1 || side == -2; }

bool validSize(int width, int height) {
    return (width >= 1 && height >= 1) || (width >= 1 && fromOtherSide(height)) ||
           (height >= 1 && fromOtherSide(width));
}

// Completes a size given on one side from the shape the picture is shown with: its sample
// aspect ratio applied, upright. False when the stream states no size.
bool completeSize(const AVFormatContext* format, AVStream* stream, int rotation, int* width,
                  int* height) {
    if (*width >= 1 && *height >= 1) return true;
    AVRational sar = av_guess_sample_aspect_ratio(const_cast<AVFormatContext*>(format), stream,
                                                  nullptr);
    if (sar.num <= 0 || sar.den <= 0) sar = AVRational{1, 1};
    int64_t shownWidth = int64_t{stream->codecpar->width} * sar.num;
    int64_t shownHeight = int64_t{stream->codecpar->height} * sar.den;
    if (shownWidth <= 0 || shownHeight <= 0) return false;
    if (rotation == 90 || rotation == 270) std::swap(shownWidth, shownHeight);
    const auto other = [](int given, int64_t along, int64_t across, int rule) {
        const int64_t unit = rule == -2 ? 2 : 1;
        const int64_t side = av_rescale(given, across, along * unit) * unit;
        return static_cast<int>(std::clamp<int64_t>(side, unit, INT32_MAX - 1));
    };
    if (*width >= 1) {
        *height = other(*width, shownWidth, shownHeight, *height);
    } else {
        *width = other(*height, shownHeight, shownWidth, *width);
    }
    return true;
}

}  // namespace

struct Snapshot::Content {
    std::unique_ptr<FileInput> input;
};

Snapshot::Snapshot() : content_(std::make_unique<Content>()) {}
Snapshot::~Snapshot() = default;

int Snapshot::capture(const std::string& inputPath, const std::string& outputPath, int64_t timeMs,
                      int width, int height, bool fast) {
    if (inputPath.empty() || outputPath.empty() || timeMs < 0 || !validSize(width, height)) {
        log(kTag, "config error");
        return ConfigError;
    }
    // The output replaces the file at its path: it must never be the input.
    if (sameFile(inputPath.c_str(), outputPath.c_str())) {
        log(kTag, "config error");
        return ConfigError;
    }
    content_->input = std::make_unique<FileInput>(inputPath, OptionMap{});
    FileInput* input = content_->input.get();
    if (!input->isOpen()) return ConfigError;
    const int videoIndex = input->bestVideoStream();
    if (videoIndex < 0) return NoVideo;
    AVStream* stream = input->stream(static_cast<unsigned>(videoIndex));
    // The time counts from the start of the media, which a stream's clock may put anywhere.
    const AVFormatContext* format = input->formatContext();
    const int rotation = compat::rotationDegrees(stream);
    if (!completeSize(format, stream, rotation, &width, &height)) {
        log(kTag, "config error");
        return ConfigError;
    }
    const bool effectiveFast = fast || int64_t{width} * height > kFastModePixels;
    const int64_t instantUs = mediaInstantUs(format, timeMs);
    const int64_t instantMs = instantUs / 1000;
    const bool skipped = seekSkipped(inputPath, stream);
    const bool takeFirst = effectiveFast || skipped;
    // A key frame shown within a frame after the time is the picture an accurate capture
    // gives: the fast one takes it rather than a whole group of pictures earlier.
    const int64_t keyUs = instantUs + (effectiveFast ? underOneFrameUs(stream) : 0);
    const int64_t keyMs = keyUs / 1000;

    // An accurate capture may decode a whole group of pictures, but no more: half the codec
    // threads a job gets decode it sooner than all of them, whose pipeline takes as long to
    // fill and to empty again as the decoding it saves. One picture is quickest on one thread.
    std::optional<Decoder> decoder;
    const int searchThreads = std::max(codecThreadCount() / 2, 1);
    const auto openDecoder = [&] {
        decoder.emplace(stream,
                        [takeFirst, searchThreads](AVCodecContext* context) {
                            context->thread_count = takeFirst ? 1 : searchThreads;
                            return true;
                        },
                        OptionMap{});
    };
    const auto pictureUs = [&](const FramePtr& frame) {
        const int64_t pts = frame->pts != AV_NOPTS_VALUE ? frame->pts : frame->best_effort_timestamp;
        return av_rescale_q(pts, decoder->codecContext()->time_base, AV_TIME_BASE_Q);
    };
    const auto pictureMs = [&](const FramePtr& frame) { return pictureUs(frame) / 1000; };
    const auto suitable = [&](const FramePtr& frame) {
        return takeFirst || pictureMs(frame) >= instantMs;
    };
    // One frame of the stream's rate (0 when unknown): a picture followed by a longer gap is
    // shown for every frame of it, as a constant-rate output repeats it, and the last picture
    // for its own duration.
    const int64_t frameUs = underOneFrameUs(stream) + (underOneFrameUs(stream) > 0 ? 1 : 0);
    const auto showsAt = [&](const FramePtr& earlier, int64_t nextUs) {
        if (frameUs <= 0) return false;
        const int64_t atUs = pictureUs(earlier);
        if (atUs == AV_NOPTS_VALUE) return false;  // a picture without a time shows nothing more
        const int64_t frames = (instantUs - atUs + frameUs - 1) / frameUs;
        return atUs + frames * frameUs + frameUs / 2 < nextUs;
    };
    // The last picture stays until the media ends, as far as the file states its duration.
    const int64_t mediaEndUs = format->duration > 0 && format->duration != AV_NOPTS_VALUE
                                   ? mediaStartUs(format) + format->duration
                                   : INT64_MIN;
    const auto lastShowsAt = [&](const FramePtr& last) {
        const int64_t duration = av_rescale_q(compat::frameDuration(last.get()),
                                              decoder->codecContext()->time_base, AV_TIME_BASE_Q);
        const int64_t atUs = pictureUs(last);
        if (atUs == AV_NOPTS_VALUE) return instantUs < mediaEndUs;
        const int64_t endUs = atUs + (duration > 0 ? duration : frameUs);
        return instantUs < std::max(endUs, mediaEndUs);
    };
    // The first picture decoded since the seek lies after the time: the key frame found is
    // shown later than it is decoded, or did not decode.
    std::optional<bool> firstLate;
    // The last picture before the time, and the first damaged one chosen, while a clean one
    // may follow.
    FramePtr before;
    FramePtr damaged;
    int64_t damagedUs = 0;
    // A search starts at a key frame: a forward-predicted picture before any key picture came
    // out was decoded on nothing (the key frame did not decode; some decoders then paint on
    // a blank picture without a mark).
    bool keySeen = false;
    const auto unsound = [&](const AVFrame* frame) {
        return damagedPicture(frame) || (!keySeen && frame->pict_type == AV_PICTURE_TYPE_P);
    };
    const auto pick = [&](FrameList frames) -> FramePtr {
        if (!frames.empty() && !firstLate) firstLate = pictureMs(frames.front()) > keyMs;
        for (FramePtr& frame : frames) {
            keySeen = keySeen || keyPicture(frame.get());
            if (!suitable(frame)) {
                before = std::move(frame);
                continue;
            }
            if (damaged) {
                if (!unsound(frame.get())) return std::move(frame);
                if (pictureUs(frame) - damagedUs > kCleanPictureLeadUs) return std::move(damaged);
                continue;
            }
            const bool fillsGap = !takeFirst && before && showsAt(before, pictureUs(frame));
            if (fillsGap && !unsound(before.get())) return std::move(before);
            if (takeFirst || !unsound(frame.get())) return std::move(frame);
            damagedUs = pictureUs(frame);
            damaged = fillsGap ? std::move(before) : std::move(frame);
        }
        return {};
    };
    // At the end of the input: the damaged picture when no clean one came, else the last
    // picture while the time lies within it.
    const auto pickAtEnd = [&]() -> FramePtr {
        if (damaged) return std::move(damaged);
        if (!takeFirst && before && lastShowsAt(before)) return std::move(before);
        return {};
    };

    // swscale leaks its inner contexts when it refuses a size, so a size that no picture
    // buffer can hold goes no further (FFmpeg logs why).
    const bool sizeUsable = av_image_check_size(static_cast<unsigned>(width),
                                                static_cast<unsigned>(height), 0, nullptr) >= 0;
    // The chain is made as soon as the decoder gives its first picture, while its threads still
    // work on the pictures up to the time, and made again should the source change after it.
    std::optional<VideoFilter> filter;
    VideoParams filterSource;
    const auto prepareFilter = [&](const AVFrame* first) {
        const VideoParams source = filter_source_params(decoder->codecContext());
        if (filter && sameSource(source, filterSource)) return;
        filterSource = source;
        const PictureSize decoded{static_cast<uint32_t>(source.width),
                                  static_cast<uint32_t>(source.height)};
        filter.emplace(source, snapshotChain(first, decoder->codecContext(), rotation, decoded,
                                             width, height));
    };

    // A picture left out cannot be the one chosen, since it lies before the time, nor change
    // another, since none refers to it. Until the first picture comes out everything is
    // decoded: pictures after a key frame in decoding order but before it in display order
    // decide whether the search must look further back.
    const auto skipsUnreferenced = [&](const AVPacket& packet) {
        if (takeFirst || !firstLate || packet.pts == AV_NOPTS_VALUE) return false;
        const int64_t atUs = av_rescale_q(packet.pts, stream->time_base, AV_TIME_BASE_Q);
        return atUs < instantUs - kFullDecodeLeadUs;
    };

    // The earliest packet shown at or after the time that went to the decoder (stream time
    // base). Every packet decoded after one whose dts lies past it is shown later still: it
    // cannot be the picture chosen, nor does that picture refer to it. So the input is read no
    // further there, and the decoder gives what it holds at once instead of after its threads'
    // pipeline has filled again.
    // A capture that takes the first picture has the key frame it starts at as its candidate.
    std::optional<int64_t> candidatePts;
    const auto noteCandidate = [&](const AVPacket& packet) {
        if (packet.pts == AV_NOPTS_VALUE) return;
        if (takeFirst) {
            if (!candidatePts) candidatePts = packet.pts;
            return;
        }
        if (av_rescale_q(packet.pts, stream->time_base, kMilliseconds) < instantMs) return;
        candidatePts = std::min(candidatePts.value_or(packet.pts), packet.pts);
    };
    // Taking the first picture, a packet shown after the key frame cannot come out of the
    // decoder before it and is not decoded. One shown before it (a leading picture of an open
    // group) is, but not once a packet it may refer to was left out.
    const auto shownAfterCandidate = [&](const AVPacket& packet) {
        return takeFirst && candidatePts && packet.pts != AV_NOPTS_VALUE &&
               packet.dts != AV_NOPTS_VALUE && packet.pts > *candidatePts;
    };
    const auto pastCandidate = [&](const AVPacket& packet) {
        return candidatePts && packet.dts != AV_NOPTS_VALUE && packet.dts > *candidatePts;
    };
    // The stop holds only when the decoder gives the candidate's picture, or one before it: a
    // picture whose time is not its packet's would otherwise be chosen differently. The
    // decoder rounds each picture's time once into its own time base; so is the candidate's.
    const auto earlyPickHolds = [&](const FramePtr& found) {
        const AVRational timeBase = decoder->codecContext()->time_base;
        if (!found || stream->time_base.num <= 0 || timeBase.num <= 0) return false;
        const int64_t pts =
            found->pts != AV_NOPTS_VALUE ? found->pts : found->best_effort_timestamp;
        return pts <= av_rescale_q(*candidatePts, stream->time_base, timeBase);
    };

    // Decodes from where the input stands up to the picture that the mode asks for. With
    // `stopEarly`, `stoppedShort` tells that the input was left past the candidate, or packets
    // were left out, and the picture given may not be the one asked for: the search is to be
    // made again without.
    bool stoppedShort = false;
    // Packets read ahead by the fast capture's look for its key frame, handed out first.
    std::deque<PacketPtr> kept;
    const auto nextPacket = [&]() -> PacketPtr {
        if (kept.empty()) return input->read();
        PacketPtr packet = std::move(kept.front());
        kept.pop_front();
        return packet;
    };
    const auto search = [&](bool stopEarly) -> FramePtr {
        openDecoder();
        firstLate.reset();
        before.reset();
        damaged.reset();
        keySeen = false;
        candidatePts.reset();
        stoppedShort = false;
        FramePtr found;
        bool stopped = false;
        bool leftOut = false;
        bool abandoned = false;
        bool shortcut = stopEarly;
        while (!found && (!kept.empty() || !input->isEndOfInput())) {
            PacketPtr packet = nextPacket();
            if (!packet) {
                if (input->readsExhausted()) {
                    log(kTag, "too many read errors, giving up.");
                    break;
                }
                continue;
            }
            if (packet->stream_index != videoIndex) continue;
            if (shortcut && !damaged && pastCandidate(*packet)) {
                stopped = true;
                break;
            }
            if (shortcut && shownAfterCandidate(*packet)) {
                leftOut = true;
                continue;
            }
            if (shortcut && takeFirst && candidatePts) {
                // A leading picture, or one without a time: this search decodes everything
                // from here on, or, with packets left out already, is made again.
                if (leftOut) {
                    abandoned = true;
                    break;
                }
                shortcut = false;
            }
            if (stopEarly) noteCandidate(*packet);
            if (AVCodecContext* context = decoder->codecContext()) {
                context->skip_frame =
                    skipsUnreferenced(*packet) ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
            }
            FrameList frames = decoder->decode(std::move(packet));
            if (sizeUsable && !frames.empty()) prepareFilter(frames.front().get());
            found = pick(std::move(frames));
        }
        // The last pictures of the stream are still inside the decoder at the end of the input.
        if (!found && decoder->isOpen()) {
            FrameList frames = decoder->flush();
            // They would have come out of the loop had it gone on.
            if (stopped && sizeUsable && !frames.empty()) prepareFilter(frames.front().get());
            found = pick(std::move(frames));
            if (!found) found = pickAtEnd();
            // A damaged picture may have a clean one after it, past where the input was left.
            const bool settled = earlyPickHolds(found) && (takeFirst || !unsound(found.get()));
            stoppedShort = abandoned || ((stopped || leftOut) && !settled);
        }
        return found;
    };

    // Whether the key frame kept last has no presentation time of the file's own: its packet
    // carries none (then its decoding time counts), or one the parser guessed in a stream
    // stored without times (a raw stream, whose guesses after a seek may lie a frame later than
    // those of a read from the start; then a key frame up to one whole frame after the time
    // counts). Its picture may come out a little later than the time.
    bool keyTimeGuessed = false;
    // The fast capture's input stands at a key frame at or before the time, and later ones
    // may be so too (the seek goes back by a lead; in some streams every picture is a key
    // frame). Reads on to the first packet decoded after `boundUs` and keeps the packets from
    // the last key frame shown at or before it.
    const auto keepFromLastKeyFrame = [&](int64_t boundUs) {
        kept.clear();
        keyTimeGuessed = false;
        const bool untimed = (input->formatContext()->iformat->flags & AVFMT_NOTIMESTAMPS) != 0;
        size_t bytes = 0;
        const auto afterBound = [&](int64_t time, int64_t bound) {
            return time != AV_NOPTS_VALUE &&
                   av_compare_ts(time, stream->time_base, bound, AV_TIME_BASE_Q) > 0;
        };
        const auto after = [&](int64_t time) { return afterBound(time, boundUs); };
        while (!input->isEndOfInput()) {
            PacketPtr packet = input->read();
            if (!packet) {
                if (input->readsExhausted()) break;
                continue;
            }
            if (packet->stream_index != videoIndex) continue;
            const int64_t decodedAt = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
            const bool guessed = packet->pts == AV_NOPTS_VALUE || untimed;
            const int64_t keyAt = packet->pts != AV_NOPTS_VALUE ? packet->pts : decodedAt;
            const bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
            const bool late = untimed && packet->pts != AV_NOPTS_VALUE
                                  ? afterBound(keyAt, boundUs + 1)
                                  : after(keyAt);
            if (key && keyAt != AV_NOPTS_VALUE && !late) {
                kept.clear();
                bytes = 0;
                keyTimeGuessed = guessed;
            }
            const bool past = after(decodedAt);
            bytes += static_cast<size_t>(std::max(packet->size, 0));
            kept.push_back(std::move(packet));
            if (past || kept.size() >= kMaxKeptPackets || bytes >= kMaxKeptBytes) break;
        }
    };

    FramePtr picture;
    if (skipped || readOnce(format)) {
        // Read once from the start: a pipe cannot be opened again to search further back.
        if (!skipped && takeFirst) keepFromLastKeyFrame(keyUs);
        picture = search(false);
    } else {
        // Both modes start at the key frame at or before the time: the fast one takes the
        // picture found there, which may be earlier than asked but never later. A first
        // picture later than the time (a key frame shown after its decoding time, or one
        // that does not decode) sends the search further back.
        int64_t leadUs = 0;
        for (int attempt = 0; attempt < kMaxSeekAttempts; ++attempt) {
            if (!input->seekToKeyFrame(videoIndex, keyUs, leadUs)) {
                return attempt == 0 ? SeekFailed : NotFound;
            }
            // The input may have been opened afresh.
            stream = input->stream(static_cast<unsigned>(videoIndex));
            if (takeFirst) keepFromLastKeyFrame(keyUs - leadUs);
            picture = search(true);
            if (stoppedShort) {
                log(kTag, "the picture found may not be the one at the time: the search is made "
                          "again.");
                if (!input->seekToKeyFrame(videoIndex, keyUs, leadUs)) return NotFound;
                stream = input->stream(static_cast<unsigned>(videoIndex));
                if (takeFirst) keepFromLastKeyFrame(keyUs - leadUs);
                picture = search(false);
            }
            // No picture at all, or a first one after the time; pictures that all lie before
            // it (a time past the end) are no reason to look again.
            // A fast capture keeps a key frame of the time whose picture comes out late only
            // because its presentation time was unknown.
            const bool missed =
                firstLate.value_or(true) && !(takeFirst && keyTimeGuessed && picture);
            const bool fromStart = keyUs - leadUs <= mediaStartUs(input->formatContext());
            if (!missed || fromStart || attempt + 1 == kMaxSeekAttempts) break;
            picture.reset();
            leadUs = std::max(leadUs * 2, kFirstStepBackUs);
        }
    }
    if (!picture) return NotFound;

    if (!sizeUsable) return WriteFailed;
    prepareFilter(picture.get());
    bool written = false;
    for (FramePtr& out : filter->filter(std::move(picture))) {
        out->pict_type = AV_PICTURE_TYPE_NONE;
        written = writePicture(std::move(out), outputPath, width, height);
        if (!written) break;
    }
    return written ? Ok : WriteFailed;
}

}  // namespace tessara
