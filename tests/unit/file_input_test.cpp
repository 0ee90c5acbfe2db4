/*
 * Checks opening, reading, seeking and closing of media inputs, the readToEnd() loop built on
 * them, and the options chosen for network addresses. A read moves the input towards its end
 * state, which loops test with isEndOfInput(); a seek clears that state. An input that failed to
 * open logs an error on use, while one that ended or was closed reads silently.
 */
#include <gtest/gtest.h>

#include "media/file_input.h"
#include "exec/log.h"
#include "support/test_support.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace tessara {
namespace {

using test::fixture;

TEST(FileInput, OpensAndReadsToEndThenStaysSilent) {
    test::CaptureFd capture;
    FileInput input(fixture("av.mp4"), {});
    ASSERT_TRUE(input.isOpen());
    int packets = 0;
    while (!input.isEndOfInput()) {
        // The read that meets the end may return nothing, so only real packets are counted.
        if (input.read()) ++packets;
    }
    EXPECT_GT(packets, 100);
    EXPECT_FALSE(input.read());
    EXPECT_FALSE(input.read());
    const std::string log = capture.text();
    EXPECT_TRUE(test::hasLine(log, "<tessara>[file_input]open success."));
    EXPECT_EQ(log.find("invalid"), std::string::npos);
}

TEST(FileInput, SeekAfterEndDeliversPacketsAgain) {
    FileInput input(fixture("av.mp4"), {});
    while (!input.isEndOfInput()) input.read();
    const int video = input.bestVideoStream();
    ASSERT_GE(video, 0);
    ASSERT_TRUE(input.seek(video, 0, AVSEEK_FLAG_BACKWARD));
    // The seek must clear the end flag, or loops that test it would stop before their first read.
    EXPECT_FALSE(input.isEndOfInput());
    EXPECT_TRUE(input.read());
}

TEST(FileInput, RejectsBadStreamIndex) {
    FileInput input(fixture("av.mp4"), {});
    test::CaptureFd capture;
    EXPECT_FALSE(input.seek(-1, 0, 0));
    EXPECT_EQ(input.stream(99), nullptr);
    EXPECT_NE(input.stream(0), nullptr);
    const std::string log = capture.text();
    // The index is handled as unsigned, so -1 appears in the log as 2^32 - 1 = 4294967295.
    EXPECT_TRUE(test::hasLine(log, "<tessara>[file_input]invalid stream index: 4294967295"));
    EXPECT_TRUE(test::hasLine(log, "<tessara>[file_input]invalid stream index: 99"));
}

TEST(FileInput, AudioOnlyFileHasNoVideoStream) {
    FileInput input(fixture("audio_only.mp4"), {});
    test::CaptureFd capture;
    // A missing stream kind gives -1 and a logged error. Callers must test for it before using the
    // result as an index.
    EXPECT_EQ(input.bestVideoStream(), -1);
    EXPECT_GE(input.bestAudioStream(), 0);
    EXPECT_TRUE(test::hasLine(capture.text(), "<tessara>[file_input]" + errorText(AVERROR_STREAM_NOT_FOUND)));
}

TEST(FileInput, UnopenedInstanceAnswersInvalidInstance) {
    for (const char* name : {"missing.mp4", "not_media.bin", "truncated.mp4", "empty.mp4"}) {
        SCOPED_TRACE(name);
        FileInput input(fixture(name), {});
        EXPECT_FALSE(input.isOpen());
        // Starts after the failed open, so the expected message must come from the calls below.
        test::CaptureFd capture;
        EXPECT_FALSE(input.read());
        EXPECT_EQ(input.bestVideoStream(), -1);
        EXPECT_EQ(input.stream(0), nullptr);
        EXPECT_FALSE(input.seek(0, 0, 0));
        const std::string log = capture.text();
        EXPECT_TRUE(test::hasLine(log, "<tessara>[file_input]invalid instance."));
    }
}

TEST(FileInput, ClosedInstanceReadsSilently) {
    FileInput input(fixture("av.mp4"), {});
    input.close();
    input.close();
    test::CaptureFd capture;
    EXPECT_FALSE(input.read());
    // A closed input counts as ended, so a loop on isEndOfInput() stops at once. Unlike an input
    // that failed to open, it logs nothing when read.
    EXPECT_TRUE(input.isEndOfInput());
    EXPECT_EQ(capture.text(), "");
}

// The whole-source demux loop: every packet once, in order, and nothing read past a stop.
TEST(ReadToEnd, VisitsEveryPacketAndStopsWhereAsked) {
    int all = 0;
    {
        FileInput input(fixture("av.mp4"), {});
        const auto count = [&](PacketPtr packet) {
            all += packet != nullptr ? 1 : 0;
            return true;
        };
        EXPECT_EQ(readToEnd(input, count), ReadEnd::EndOfInput);
        EXPECT_TRUE(input.isEndOfInput());
    }
    EXPECT_GT(all, 100);

    FileInput input(fixture("av.mp4"), {});
    int visited = 0;
    // The visitor returns false on its fifth call, so that packet has been handed over and the
    // sixth is not read.
    EXPECT_EQ(readToEnd(input, [&](PacketPtr) { return ++visited < 5; }), ReadEnd::Stopped);
    EXPECT_EQ(visited, 5);
    // Asked before each read: the rest of the file is still there.
    const auto visit = [&](PacketPtr) {
        ++visited;
        return true;
    };
    // The stop condition is asked before the read, so no packet is taken from the input and lost;
    // the count stays at 5.
    EXPECT_EQ(readToEnd(input, visit, [] { return true; }), ReadEnd::Stopped);
    EXPECT_EQ(visited, 5);
    EXPECT_EQ(readToEnd(input, visit), ReadEnd::EndOfInput);
    // The same input goes on after its fifth packet, and the total equals the first full pass.
    // That pass counted only non-null packets, so the visitor is not called with an empty one at
    // the end.
    EXPECT_EQ(visited, all);

    FileInput closed(fixture("av.mp4"), {});
    closed.close();
    EXPECT_EQ(readToEnd(closed, visit), ReadEnd::EndOfInput);
    EXPECT_EQ(visited, all);
}

TEST(FileInput, MoveLeavesSourceEmpty) {
    FileInput source(fixture("av.mp4"), {});
    FileInput target(std::move(source));
    EXPECT_FALSE(source.isOpen());
    EXPECT_TRUE(target.isOpen());
    EXPECT_TRUE(target.read());
}

}  // namespace
}  // namespace tessara

namespace tessara {
namespace {

TEST(InputOpenOptions, NetworkAddressesGetTimeoutAndCertificateCheck) {
    const OptionMap caller{{"timeout", "5"}, {"user_agent", "x"}};
    const OptionMap https = inputOpenOptions("https://host/a.mp4", caller);
    // The fixed limit replaces the caller's 5. FFmpeg takes this option in microseconds, so
    // 15000000 is 15 seconds; the unrelated user_agent entry is kept.
    EXPECT_EQ(https.at("timeout"), "15000000");
    EXPECT_EQ(https.at("tls_verify"), "1");
    EXPECT_EQ(https.at("user_agent"), "x");
    EXPECT_EQ(inputOpenOptions("http://host/a.mp4", {}).at("timeout"), "15000000");
    // The prefix is matched in lower case and must include "://". This address, the bare word
    // "http" and a local path all get the caller's options back unchanged.
    EXPECT_EQ(inputOpenOptions("HTTP://host/a.mp4", caller), caller);
    EXPECT_EQ(inputOpenOptions("http", caller), caller);
    EXPECT_EQ(inputOpenOptions("/local/file.mp4", caller), caller);
}

}  // namespace
}  // namespace tessara
