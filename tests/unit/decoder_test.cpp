/*
 * Runs the decoder over fixture clips and checks frame timestamps, draining, hooks and options,
 * failed construction, closing and moving. A helper ties one input to a decoder for its best video
 * or audio stream; tests pull packets from it, feed them to decode() and then call flush() for the
 * pictures the codec still holds. Several tests compare captured log output, so the message text
 * and its order are part of the contract checked here.
 */
#include "media/decoder.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "media/file_input.h"
#include "exec/log.h"
#include "support/test_support.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace tessara {
namespace {

using test::fixture;
using test::hasLine;

// A fixture file opened with a decoder for one of its streams.
struct Opened {
    // The initialisers depend on the declaration order of the members: the stream index is asked
    // of the open input, and the decoder is built from the stream at that index. Reordering the
    // fields would use an input that does not exist yet.
    explicit Opened(const char* name, bool video = true, CodecContextHook hook = {},
                    const OptionMap& options = {})
        : input(fixture(name), {}),
          index(video ? input.bestVideoStream() : input.bestAudioStream()),
          decoder(input.stream(static_cast<unsigned>(index)), std::move(hook), options) {}

    AVStream* stream() const { return input.stream(static_cast<unsigned>(index)); }

    // The next packet of the decoded stream; empty at the end of the input.
    PacketPtr next() {
        // Packets of other streams are dropped. A read can also come back empty when it meets the
        // end, so the pointer is tested before its stream index.
        while (!input.isEndOfInput()) {
            PacketPtr packet = input.read();
            if (packet && packet->stream_index == index) return packet;
        }
        return {};
    }

    FileInput input;
    int index;
    Decoder decoder;
};

// Splicing relinks the list nodes at the end of the target, so frames keep their order and no
// picture data is copied.
void append(FrameList& to, FrameList from) { to.splice(to.end(), from); }

TEST(Decoder, VideoFramesCarryPtsInTheContextTimeBase) {
    Opened opened("av.mp4");
    ASSERT_TRUE(opened.decoder.isOpen());
    const AVCodecContext* context = opened.decoder.codecContext();
    const AVRational streamBase = opened.stream()->time_base;
    // H.264 counts in fields: 1/(2 x frame rate), 1001/60000 for this 30000/1001 clip.
    const AVRational fields{2, 1};
    EXPECT_EQ(
        av_cmp_q(context->time_base, av_inv_q(av_mul_q(opened.stream()->r_frame_rate, fields))), 0);

    // Packets arrive in decoding order, which differs from display order with B-frames, so their
    // timestamps are kept as a set. A repeated pts would shrink the set and break the size
    // comparison below.
    std::set<int64_t> packetPts;
    FrameList frames;
    while (PacketPtr packet = opened.next()) {
        packetPts.insert(packet->pts);
        append(frames, opened.decoder.decode(std::move(packet)));
    }
    // Pictures held back for reordering come out only here; without the flush the frame count
    // would fall short of the packet count.
    append(frames, opened.decoder.flush());
    ASSERT_EQ(frames.size(), packetPts.size());
    int64_t previous = INT64_MIN;
    for (const FramePtr& frame : frames) {
        EXPECT_GT(frame->pts, previous);
        previous = frame->pts;
        // The frame pts is converted back from the codec time base to the stream's and must land
        // exactly on a packet pts. With a stream base of 1/30000, for example, frame pts 2 is 2 x
        // 1001/60000 s, which gives 1001.
        EXPECT_TRUE(packetPts.count(av_rescale_q(frame->pts, context->time_base, streamBase)))
            << "frame pts " << frame->pts;
    }
}

TEST(Decoder, AudioFramesAreCountedInSamples) {
    Opened opened("av.mp4", false);
    ASSERT_TRUE(opened.decoder.isOpen());
    const AVCodecContext* context = opened.decoder.codecContext();
    EXPECT_EQ(context->time_base.num, 1);
    EXPECT_EQ(context->time_base.den, 44100);
    FrameList frames;
    for (int i = 0; i < 20; ++i) append(frames, opened.decoder.decode(opened.next()));
    // Nothing is flushed, so the codec may still hold some audio; 11 frames from 20 packets are
    // enough for the comparison.
    ASSERT_GT(frames.size(), 10u);
    const AVFrame* previous = nullptr;
    for (const FramePtr& frame : frames) {
        if (previous != nullptr) {
            // Each frame starts where the one before it ended: with 1024 samples per frame the pts
            // would run 0, 1024, 2048. The raw pointer stays valid because the list owns the
            // frames.
            EXPECT_EQ(frame->pts, previous->pts + previous->nb_samples);
        }
        previous = frame.get();
    }
}

TEST(Decoder, FlushDrainsHeldFramesAndTheDecoderGoesOn) {
    Opened opened("av.mp4");
    ASSERT_TRUE(opened.decoder.isOpen());
    constexpr size_t kPackets = 12;
    size_t decoded = 0;
    for (size_t i = 0; i < kPackets; ++i) decoded += opened.decoder.decode(opened.next()).size();
    // B-frames keep pictures inside the decoder until it is drained.
    EXPECT_LT(decoded, kPackets);
    // What decode() returned and what the drain adds must together give one picture per packet.
    EXPECT_EQ(decoded + opened.decoder.flush().size(), kPackets);

    // A drained codec refuses packets until it is reset, so this second round shows that flush()
    // leaves the decoder usable. Seeking back to the start supplies a key frame to begin from.
    ASSERT_TRUE(opened.input.seek(opened.index, 0, AVSEEK_FLAG_BACKWARD));
    test::CaptureFd capture;
    decoded = 0;
    for (size_t i = 0; i < kPackets; ++i) decoded += opened.decoder.decode(opened.next()).size();
    decoded += opened.decoder.flush().size();
    EXPECT_EQ(decoded, kPackets);
    EXPECT_EQ(capture.text(), "");
}

TEST(Decoder, HookRunsLastAndOptionsReachTheCodec) {
    // Starts false, so a hook that is not called fails the test too. The hook must find the codec
    // id and time base already filled in, and its own skip_frame value must survive the opening.
    bool sawStream = false;
    Opened opened("av.mp4", true,
                  [&](AVCodecContext* context) {
                      sawStream =
                          context->codec_id == AV_CODEC_ID_H264 && context->time_base.den > 0;
                      context->skip_frame = AVDISCARD_NONKEY;
                      return true;
                  },
                  {{"threads", "3"}});
    ASSERT_TRUE(opened.decoder.isOpen());
    EXPECT_TRUE(sawStream);
    EXPECT_EQ(opened.decoder.codecContext()->skip_frame, AVDISCARD_NONKEY);
    EXPECT_EQ(opened.decoder.codecContext()->thread_count, 3);
}

TEST(Decoder, EmptyPacketIsReportedBeforeTheInstance) {
    Opened open("av.mp4");
    Decoder unopened;
    test::CaptureFd capture;
    // Both the open and the unopened decoder give the packet message, which fixes the order of the
    // two checks: packet first, then instance.
    EXPECT_TRUE(open.decoder.decode({}).empty());
    EXPECT_TRUE(unopened.decode({}).empty());
    EXPECT_EQ(capture.text(),
              "<tessara>[decoder]invalid packet.\n<tessara>[decoder]invalid packet.\n");
}

// One way to make construction fail. `make` builds the decoder from a video stream, and `lines`
// holds what the construction itself logs, before the messages of the later calls.
struct UnopenedCase {
    const char* name;
    std::function<Decoder(AVStream*)> make;
    std::vector<std::string> lines;
};

TEST(Decoder, FailedConstructionLeavesAnUnopenedDecoder) {
    const std::vector<UnopenedCase> cases{
        {"codec without decoder",
         [](AVStream* stream) {
             stream->codecpar->codec_id = AV_CODEC_ID_FFMETADATA;
             return Decoder(stream, {}, {});
         },
         {"<tessara>[decoder]" + errorText(AVERROR_DECODER_NOT_FOUND)}},
        {"hook refuses",
         [](AVStream* stream) {
             return Decoder(stream, [](AVCodecContext*) { return false; }, {});
         },
         {"<tessara>[decoder]setup failed."}},
        {"no stream",
         [](AVStream*) { return Decoder(nullptr, {}, {}); },
         {"<tessara>[decoder]setup failed."}},
        {"no initialiser",
         [](AVStream* stream) { return Decoder(CodecContextHook{}, stream->time_base, {}); },
         {"<tessara>[decoder]setup failed."}},
    };
    for (const UnopenedCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The input is opened anew for each case because the first one overwrites the codec id in
        // the stream's parameters. It is opened before the capture starts, so its own messages
        // stay out of the compared text.
        FileInput input(fixture("av.mp4"), {});
        AVStream* stream = input.stream(static_cast<unsigned>(input.bestVideoStream()));
        test::CaptureFd capture;
        Decoder decoder = c.make(stream);
        EXPECT_FALSE(decoder.isOpen());
        EXPECT_EQ(decoder.codecContext(), nullptr);
        // A real packet is needed here: an empty one would be reported as an invalid packet
        // instead. This call and the flush each add one "invalid instance" line.
        EXPECT_TRUE(decoder.decode(input.read()).empty());
        EXPECT_TRUE(decoder.flush().empty());
        std::string expected;
        for (const std::string& line : c.lines) expected += line + "\n";
        expected += "<tessara>[decoder]invalid instance.\n<tessara>[decoder]invalid instance.\n";
        EXPECT_EQ(capture.text(), expected);
    }
}

TEST(Decoder, DestroyingWithHeldFramesDrainsSilently) {
    test::CaptureFd capture;
    {
        Opened opened("av.mp4");
        ASSERT_TRUE(opened.decoder.isOpen());
        for (int i = 0; i < 6; ++i) opened.decoder.decode(opened.next());
        opened.decoder.close();
        EXPECT_FALSE(opened.decoder.isOpen());
        // Closing twice must be harmless and log nothing from the decoder.
        opened.decoder.close();
    }
    {
        Opened opened("av.mp4");
        // Here the destructor, not close(), has to deal with the pictures still held.
        for (int i = 0; i < 6; ++i) opened.decoder.decode(opened.next());
    }
    const std::string log = capture.text();
    // Opening the input logs lines of its own into the same capture, so the search is for the
    // decoder's tag rather than for empty text.
    EXPECT_EQ(log.find("[decoder]"), std::string::npos) << log;
}

TEST(Decoder, MoveCarriesTheOpenCodec) {
    Opened opened("av.mp4");
    const AVCodecContext* context = opened.decoder.codecContext();
    Decoder moved(std::move(opened.decoder));
    EXPECT_FALSE(opened.decoder.isOpen());
    // The same context address shows that the open codec changed owner and was not opened again.
    EXPECT_EQ(moved.codecContext(), context);

    Opened other("av.mp4");
    // The target already has an open codec of its own, which the assignment must replace.
    other.decoder = std::move(moved);
    EXPECT_EQ(other.decoder.codecContext(), context);
    EXPECT_FALSE(moved.isOpen());
    size_t decoded = 0;
    // Packets come from the first input, which is still usable although its decoder has been moved
    // away; the moved codec belongs to that stream.
    for (int i = 0; i < 12; ++i) decoded += other.decoder.decode(opened.next()).size();
    EXPECT_EQ(decoded + other.decoder.flush().size(), 12u);
}

}  // namespace
}  // namespace tessara
