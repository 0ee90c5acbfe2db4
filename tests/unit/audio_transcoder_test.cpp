/*
 * Checks that cutting converted audio into encoder-sized frames neither loses, repeats nor alters
 * samples. Input frames are computed from a formula and go two ways: once through a single plain
 * libswresample conversion, which gives the reference, and once through AudioTranscoder in pieces,
 * whose frames are joined again and compared exactly. Other tests pin down how many samples are
 * held before a frame comes out, and what happens on a format change, an empty or refused frame,
 * an instance without a target, and at the end of a stream. Log lines are checked by capturing
 * standard error.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include "media/audio_transcoder.h"
#include "media/compat.h"
#include "exec/log.h"
#include "support/test_support.h"

namespace tessara {
namespace {

// Layouts are plain channel bit masks here; the compat helpers put them on a frame and read them
// back.
constexpr uint64_t kMono = AV_CH_LAYOUT_MONO;
constexpr uint64_t kStereo = AV_CH_LAYOUT_STEREO;
constexpr uint64_t kSurround = AV_CH_LAYOUT_5POINT1;

// One stretch of input audio: its format and length; samples come from a fixed formula of
// the sample index, so a stretch cut into pieces holds exactly the samples of the whole.
struct Source {
    AVSampleFormat format;
    uint64_t layout;
    int rate;
    int samples;
};

// A 440 Hz tone with a peak of 0.5. The channel number shifts the phase by that many radians, so
// channels differ and a swap or a mix-up between them would show in the comparisons.
double sampleValue(int64_t index, int channel, int rate) {
    return 0.5 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(index) / rate + channel);
}

// Samples [first, first + count) of `source` in one frame.
FramePtr makeFrame(const Source& source, int64_t first, int count) {
    // Format, layout and sample count must be set before av_frame_get_buffer, which works out the
    // plane sizes from them.
    FramePtr frame = allocFrame();
    frame->format = source.format;
    compat::setChannelMask(frame.get(), source.layout);
    frame->sample_rate = source.rate;
    frame->nb_samples = count;
    if (av_frame_get_buffer(frame.get(), 0) < 0) return {};
    // Planar float has one plane per channel. For S16 all channels share plane 0, so in stereo
    // sample i of channel 1 sits at index 2 * i + 1. The peak there is 0.5 * 30000 = 15000, well
    // inside 16 bits.
    const int channels = compat::channelCount(frame.get());
    for (int c = 0; c < channels; ++c) {
        for (int i = 0; i < count; ++i) {
            const double v = sampleValue(first + i, c, source.rate);
            if (source.format == AV_SAMPLE_FMT_FLTP) {
                reinterpret_cast<float*>(frame->extended_data[c])[i] = static_cast<float>(v);
            } else {  // AV_SAMPLE_FMT_S16, interleaved
                reinterpret_cast<int16_t*>(frame->data[0])[i * channels + c] =
                    static_cast<int16_t>(std::lround(v * 30000.0));
            }
        }
    }
    return frame;
}

// A stereo planar float target at 48 kHz. With the default frame size of 1024, the
// one-and-a-half-frame mark that the tests below count with is 1536 samples.
AudioParams target48k(int frameSize = 1024) {
    AudioParams target;
    target.codecId = AV_CODEC_ID_AAC;
    target.sampleFormat = AV_SAMPLE_FMT_FLTP;
    target.channelLayout = kStereo;
    target.sampleRate = 48000;
    target.frameSize = frameSize;
    return target;
}

// Planar float samples per channel, appended frame by frame.
using Samples = std::vector<std::vector<float>>;

// Reads each plane as floats, so the frame must be planar float. The resize keeps what was
// gathered before as long as the channel count stays the same from frame to frame.
void append(Samples& samples, const AVFrame* frame) {
    const int channels = compat::channelCount(frame);
    samples.resize(channels);
    for (int c = 0; c < channels; ++c) {
        const auto* data = reinterpret_cast<const float*>(frame->extended_data[c]);
        samples[c].insert(samples[c].end(), data, data + frame->nb_samples);
    }
}

// The whole source converted to the target in one call, then flushed: what the framed
// conversion must reproduce.
Samples convertInOnePiece(const Source& source, const AudioParams& target) {
    // The input frame also tells the resampler its source format, layout and rate.
    FramePtr input = makeFrame(source, 0, source.samples);
    SwrContextPtr resampler = ownSwrContext(compat::allocResampler(
        target.channelLayout, target.sampleFormat, target.sampleRate, input.get()));
    EXPECT_GE(swr_init(resampler.get()), 0);
    // Room for about twice the expected output plus a margin, so that the flush fits too. Three
    // seconds at 44100 Hz give 132300 * 2 * 48000 / 44100 + 4096 = 292096. The product before the
    // division is about 12.7 billion, hence the 64-bit arithmetic.
    const int64_t capacity = int64_t{source.samples} * 2 * target.sampleRate / source.rate + 4096;
    Source outSource{target.sampleFormat, target.channelLayout, target.sampleRate,
                     static_cast<int>(capacity)};
    // makeFrame serves only as an allocator here: the conversion overwrites the tone, and what
    // lies beyond the converted samples is cut off below.
    FramePtr output = makeFrame(outSource, 0, outSource.samples);
    int total = swr_convert(resampler.get(), output->extended_data, outSource.samples,
                            const_cast<const uint8_t**>(input->extended_data), source.samples);
    EXPECT_GE(total, 0);
    // A null input makes swr_convert hand out the samples it still holds back. Each round writes
    // behind those already there, at an offset of total floats in both planes, until a call
    // returns 0.
    for (int got = 1; got > 0; total += got) {
        std::vector<uint8_t*> rest;
        for (int c = 0; c < 2; ++c) rest.push_back(output->extended_data[c] + total * sizeof(float));
        got = swr_convert(resampler.get(), rest.data(), outSource.samples - total, nullptr, 0);
        EXPECT_GE(got, 0);
        if (got < 0) break;
    }
    // Trims the oversized frame to the samples really written, since append copies nb_samples per
    // channel.
    output->nb_samples = total;
    Samples samples;
    append(samples, output.get());
    return samples;
}

// Feeds `source` in pieces of the given sizes (cycled); checks every emitted frame and
// collects its samples.
void convertInPieces(AudioTranscoder& transcoder, const Source& source,
                     const std::vector<int>& pieces, Samples& samples) {
    const AudioParams& target = transcoder.target();
    int64_t first = 0;
    for (size_t i = 0; first < source.samples; ++i) {
        // The last piece is shortened to what is left of the source, so the total fed is exactly
        // source.samples.
        const int count = std::min<int64_t>(pieces[i % pieces.size()], source.samples - first);
        for (const FramePtr& frame : transcoder.convert(makeFrame(source, first, count))) {
            ASSERT_EQ(frame->nb_samples, target.frameSize);
            ASSERT_EQ(frame->format, target.sampleFormat);
            ASSERT_EQ(frame->sample_rate, target.sampleRate);
            ASSERT_EQ(compat::channelMask(frame.get()), target.channelLayout);
            append(samples, frame.get());
        }
        first += count;
    }
}

// Channel 0 can speak for the others because append adds the same number of samples to each.
size_t sampleCount(const Samples& samples) { return samples.empty() ? 0 : samples[0].size(); }

// A frame is cut only while at least 1536 samples are held: 4096, 3072 and 2048 each give one, and
// the 1024 left over stay behind.
TEST(AudioTranscoder, CutsThreeFramesFromFourFramesHeldAndKeepsOne) {
    AudioTranscoder transcoder(target48k());
    const Source source{AV_SAMPLE_FMT_FLTP, kStereo, 48000, 4096};
    const FrameList frames = transcoder.convert(makeFrame(source, 0, 4096));
    ASSERT_EQ(frames.size(), 3u);
    for (const FramePtr& frame : frames) EXPECT_EQ(frame->nb_samples, 1024);
    // The fourth frame is still held: it comes out whole at the end of the stream.
    const FrameList rest = transcoder.drain(AudioTranscoder::LastFrame::Padded);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest.front()->nb_samples, 1024);
}

// The last step reaches 1100 + 424 + 12 = 1536, exactly one and a half frames, and does emit: the
// bound is inclusive, while 1524 is still too few.
TEST(AudioTranscoder, EmitsOnlyOnceOneAndAHalfFramesAreHeld) {
    AudioTranscoder transcoder(target48k());
    const Source source{AV_SAMPLE_FMT_FLTP, kStereo, 48000, 8000};
    struct Step {
        int samples;
        size_t frames;  // held before cutting: 1500, 1600 (keeps 576), 1100, 1524, 1536
    };
    const Step steps[] = {{1500, 0}, {100, 1}, {524, 0}, {424, 0}, {12, 1}};
    int64_t first = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(first);
        EXPECT_EQ(transcoder.convert(makeFrame(source, first, step.samples)).size(), step.frames);
        first += step.samples;
    }
}

struct PieceCase {
    // Also becomes part of the gtest test name, so it must be unique and made of letters, digits
    // or underscores.
    const char* name;
    Source source;
    std::vector<int> pieces;
};

// gtest finds this by overload and prints the case name instead of the raw bytes of the struct.
void PrintTo(const PieceCase& c, std::ostream* os) { *os << c.name; }

class FramedConversion : public ::testing::TestWithParam<PieceCase> {};

// Cutting must not disturb the conversion: the frames carry exactly the samples that one
// conversion of the whole input gives, none lost at the end.
TEST_P(FramedConversion, MatchesOnePieceConversionSampleForSample) {
    // The reference is independent of the piece sizes, so one serves both ways of ending the
    // stream.
    const PieceCase& param = GetParam();
    const Samples reference = convertInOnePiece(param.source, target48k());
    ASSERT_GT(sampleCount(reference), 0u);
    for (const auto last : {AudioTranscoder::LastFrame::Short, AudioTranscoder::LastFrame::Padded}) {
        SCOPED_TRACE(last == AudioTranscoder::LastFrame::Short ? "short" : "padded");
        AudioTranscoder transcoder(target48k());
        Samples framed;
        convertInPieces(transcoder, param.source, param.pieces, framed);
        const FrameList tail = transcoder.drain(last);
        // Must be fatal: the loop below calls std::next on the first element, which an empty list
        // does not have.
        ASSERT_FALSE(tail.empty());
        for (const FramePtr& frame : tail) append(framed, frame.get());
        // Only the very last frame may be short; the ones before it have to be full.
        for (auto it = tail.begin(); std::next(it) != tail.end(); ++it) EXPECT_EQ((*it)->nb_samples, 1024);

        const size_t expected = sampleCount(reference);
        if (last == AudioTranscoder::LastFrame::Short) {
            EXPECT_EQ(sampleCount(framed), expected);
        } else {
            // Padding rounds up to whole frames. The remixed mono case has 48007 samples, which
            // become 47 * 1024 = 48128, the last 121 of them zeros. A length that is already a
            // multiple, such as 10240, gains nothing.
            EXPECT_EQ(sampleCount(framed), (expected + 1023) / 1024 * 1024);
        }
        ASSERT_EQ(framed.size(), reference.size());
        for (size_t c = 0; c < framed.size(); ++c) {
            ASSERT_GE(framed[c].size(), expected);
            // Compared for exact equality without a tolerance: cutting the input must not even
            // change the rounding. Whatever follows the expected length has to be silence.
            const std::vector<float> head(framed[c].begin(), framed[c].begin() + expected);
            EXPECT_EQ(head, reference[c]) << "channel " << c;
            for (size_t i = expected; i < framed[c].size(); ++i) ASSERT_EQ(framed[c][i], 0.0f);
        }
    }
}

// The cases cover a rate change, interleaved integers, a layout change and plain pass-through.
// Piece sizes range from far below a frame (17) to several frames (4096), and the odd 48007
// samples force an incomplete last frame.
INSTANTIATE_TEST_SUITE_P(
    Inputs, FramedConversion,
    ::testing::Values(
        PieceCase{"resampled44k", {AV_SAMPLE_FMT_FLTP, kStereo, 44100, 3 * 44100},
                  {1024, 1152, 441, 4096, 17, 2000}},
        PieceCase{"resampled22kInterleaved", {AV_SAMPLE_FMT_S16, kStereo, 22050, 22050},
                  {1152, 300}},
        PieceCase{"remixedMono", {AV_SAMPLE_FMT_S16, kMono, 48000, 48000 + 7}, {1000, 2500}},
        PieceCase{"samePlainFormat", {AV_SAMPLE_FMT_FLTP, kStereo, 48000, 10 * 1024}, {1024}}),
    [](const auto& info) { return std::string(info.param.name); });

// A stream that changes format, rate or layout mid-way: each stretch reaches the output
// whole, as if converted on its own, and in order.
TEST(AudioTranscoder, FormatChangeRebuildsWithoutLosingSamples) {
    // Each neighbour differs in format, layout or rate, and the last stretch returns to the first
    // one's settings, so a return to an earlier format is covered as well.
    const Source stretches[] = {
        {AV_SAMPLE_FMT_FLTP, kStereo, 44100, 44100},
        {AV_SAMPLE_FMT_S16, kMono, 48000, 30000},
        {AV_SAMPLE_FMT_FLTP, kSurround, 48000, 20000},
        {AV_SAMPLE_FMT_FLTP, kStereo, 44100, 10000},
    };
    // Two channels whatever the input layout, because the target is stereo. Each stretch is
    // converted and flushed alone, then joined to the previous ones.
    Samples reference(2);
    for (const Source& stretch : stretches) {
        const Samples part = convertInOnePiece(stretch, target48k());
        for (size_t c = 0; c < 2; ++c) reference[c].insert(reference[c].end(), part[c].begin(), part[c].end());
    }
    AudioTranscoder transcoder(target48k());
    Samples framed;
    test::CaptureFd capture;
    for (const Source& stretch : stretches) convertInPieces(transcoder, stretch, {1024, 999}, framed);
    // Short is needed here: padding would add zeros that the reference does not have.
    for (const FramePtr& frame : transcoder.drain(AudioTranscoder::LastFrame::Short)) {
        append(framed, frame.get());
    }
    EXPECT_EQ(capture.text().find("<tessara>[audio_transcoder]"), std::string::npos);
    ASSERT_EQ(framed.size(), 2u);
    EXPECT_EQ(framed[0], reference[0]);
    EXPECT_EQ(framed[1], reference[1]);
}

TEST(AudioTranscoder, DrainStartsAfreshAndIsEmptyWithoutInput) {
    AudioTranscoder transcoder(target48k());
    EXPECT_TRUE(transcoder.drain(AudioTranscoder::LastFrame::Padded).empty());
    const Source source{AV_SAMPLE_FMT_FLTP, kStereo, 48000, 1000};
    // 1000 samples are under the mark of 1536, so nothing comes out until the drain hands them
    // over as one short frame.
    EXPECT_TRUE(transcoder.convert(makeFrame(source, 0, 1000)).empty());
    FrameList last = transcoder.drain(AudioTranscoder::LastFrame::Short);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last.front()->nb_samples, 1000);
    EXPECT_TRUE(transcoder.drain(AudioTranscoder::LastFrame::Short).empty());
    // A new stream after the drain is converted from scratch.
    EXPECT_EQ(transcoder.convert(makeFrame(source, 0, 1000)).size(), 0u);
    // If the first 1000 samples had survived the drain, the convert above would have held 2000 and
    // emitted a frame already.
    EXPECT_EQ(transcoder.drain(AudioTranscoder::LastFrame::Padded).size(), 1u);
}

TEST(AudioTranscoder, EmptyHandleLogsAndChangesNothing) {
    AudioTranscoder transcoder(target48k());
    const Source source{AV_SAMPLE_FMT_FLTP, kStereo, 48000, 4096};
    // These stay held. With the 3096 samples fed at the end they make 4096 and thus three frames;
    // 3096 alone would give only two, so the final count shows whether they were kept.
    EXPECT_TRUE(transcoder.convert(makeFrame(source, 0, 1000)).empty());
    test::CaptureFd capture;
    EXPECT_TRUE(transcoder.convert(FramePtr()).empty());
    EXPECT_TRUE(test::hasLine(capture.text(), "<tessara>[audio_transcoder]invalid frame."));
    // The 1000 samples held before are still there.
    EXPECT_EQ(transcoder.convert(makeFrame(source, 1000, 3096)).size(), 3u);
}

TEST(AudioTranscoder, RefusedFirstFrameIsLoggedAndSetupRetried) {
    AudioTranscoder transcoder(target48k());
    const Source bad{AV_SAMPLE_FMT_FLTP, kStereo, 48000, 4096};
    FramePtr frame = makeFrame(bad, 0, 4096);
    // A rate of zero makes the conversion set-up fail, although the frame's buffer itself is fine.
    frame->sample_rate = 0;
    test::CaptureFd capture;
    EXPECT_TRUE(transcoder.convert(std::move(frame)).empty());
    const std::string text = capture.text();
    EXPECT_TRUE(test::hasLine(text, "<tessara>[audio_transcoder]" + errorText(AVERROR(EINVAL))))
        << text;
    EXPECT_TRUE(test::hasLine(text, "<tessara>[audio_transcoder]invalid instance."));
    // Three frames are what these 4096 samples give alone. Had the refused frame been kept as
    // well, 8192 samples would have given seven.
    EXPECT_EQ(transcoder.convert(makeFrame(bad, 0, 4096)).size(), 3u);
}

TEST(AudioTranscoder, PlaceholderIsAnInvalidInstance) {
    // A default-constructed transcoder has a stereo layout but no frame size to cut to. Both
    // convert and drain then return empty lists.
    AudioTranscoder placeholder;
    EXPECT_EQ(placeholder.target().channelLayout, kStereo);
    EXPECT_EQ(placeholder.target().frameSize, 0);
    const Source source{AV_SAMPLE_FMT_FLTP, kStereo, 48000, 1024};
    test::CaptureFd capture;
    EXPECT_TRUE(placeholder.convert(makeFrame(source, 0, 1024)).empty());
    EXPECT_TRUE(placeholder.drain(AudioTranscoder::LastFrame::Padded).empty());
    EXPECT_TRUE(test::hasLine(capture.text(), "<tessara>[audio_transcoder]invalid instance."));
    // A real transcoder moved over the placeholder works.
    placeholder = AudioTranscoder(target48k());
    EXPECT_EQ(placeholder.convert(makeFrame(source, 0, 1024)).size(), 0u);
    EXPECT_EQ(placeholder.drain(AudioTranscoder::LastFrame::Padded).size(), 1u);
}

TEST(LastFrameFor, FollowsTheEncodersShortFrameCapabilities) {
    struct Case {
        const char* encoder;
        AudioTranscoder::LastFrame expected;
    };
    const Case cases[] = {
        {"pcm_s16le", AudioTranscoder::LastFrame::Short},  // variable frame size
        {"flac", AudioTranscoder::LastFrame::Short},       // small last frame
        {"ac3", AudioTranscoder::LastFrame::Padded},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.encoder);
        const AVCodec* codec = avcodec_find_encoder_by_name(c.encoder);
        ASSERT_NE(codec, nullptr);
        // The context is allocated but never opened, so the answer must be available before the
        // encoder is.
        CodecContextPtr context = ownCodecContext(avcodec_alloc_context3(codec));
        EXPECT_EQ(lastFrameFor(context.get()), c.expected);
    }
    // Without an encoder to ask, the answer falls back to whole, padded frames.
    EXPECT_EQ(lastFrameFor(nullptr), AudioTranscoder::LastFrame::Padded);
}

}  // namespace
}  // namespace tessara
