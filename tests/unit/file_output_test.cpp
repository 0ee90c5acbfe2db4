/*
 * Drives FileOutput with real libav muxers and checks the files, log lines and return values it
 * leaves behind. Outputs get their streams either from a stream count with an initialiser callback
 * or from opened encoders. Packets come from a fixture read through FileInput or from pictures
 * encoded here, and readBack demuxes a result again to compare format, times and counts. An output
 * has to be ended by close, finish, destruction or move assignment before its file is read back. A
 * log capture has to be alive before the call whose lines are checked, because text() ends it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "media/file_input.h"
#include "media/file_output.h"
#include "exec/log.h"
#include "media/utils.h"
#include "support/test_support.h"
#include "unit/test_pictures.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace tessara {
namespace {

using test::fixture;
using test::hasLine;

// The temporary stream is destroyed at the end of the statement, so the text is flushed and the
// file closed before the caller goes on. Existing content is truncated.
void writeText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// A missing file reads as an empty string, so comparing with the old content also catches a file
// that was removed.
std::string readText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Hidden files in the scratch folder: temporary outputs left behind.
size_t hiddenFiles(const test::ScratchDir& dir) {
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.dir())) {
        // directory_iterator leaves out "." and "..", so a leading dot means a real hidden entry.
        // Subfolders are not searched.
        if (entry.path().filename().string().front() == '.') ++count;
    }
    return count;
}

// The fast path's initialiser: the input stream's parameters and time base, unchanged.
StreamPredicate copyFrom(const FileInput& input) {
    // The callback holds a reference to the input, which therefore has to outlive the constructor
    // call that runs it.
    return [&input](AVStream* stream) {
        // Streams are paired by index, so the output may not ask for more streams than the input
        // has.
        const AVStream* from = input.stream(static_cast<unsigned>(stream->index));
        if (avcodec_parameters_copy(stream->codecpar, from->codecpar) < 0) return false;
        // The tag belongs to the source container, and another muxer may refuse it. Zero lets the
        // muxer choose its own.
        stream->codecpar->codec_tag = 0;
        // Before the header is written this is only a request; the muxer may settle on another
        // time base.
        stream->time_base = from->time_base;
        return true;
    };
}

// Copies every packet of the input; answers how many the output accepted.
int copyAll(FileInput& input, FileOutput& output) {
    int written = 0;
    while (!input.isEndOfInput()) {
        // read() can answer an empty pointer before the end of input, so that is skipped and not
        // taken as the end.
        if (PacketPtr packet = input.read()) written += output.write(std::move(packet)) ? 1 : 0;
    }
    return written;
}

// An opened 64x48 video encoder, as the jobs hand them over.
CodecContextPtr openVideoEncoder(AVRational timeBase, AVCodecID codecId = AV_CODEC_ID_MPEG4,
                                 AVPixelFormat format = AV_PIX_FMT_YUV420P) {
    // Answers an empty pointer when the encoder is missing or does not open; the tests assert on
    // it before going on.
    const AVCodec* codec = avcodec_find_encoder(codecId);
    if (codec == nullptr) return {};
    CodecContextPtr context = ownCodecContext(avcodec_alloc_context3(codec));
    context->width = 64;
    context->height = 48;
    context->pix_fmt = format;
    context->time_base = timeBase;
    // One tick is one picture: a time base of 1/25 gives a frame rate of 25/1.
    context->framerate = av_inv_q(timeBase);
    // Makes every picture a key frame, so a test can write any of the packets alone, skip some or
    // swap their order.
    context->gop_size = 1;
    if (avcodec_open2(context.get(), codec, nullptr) < 0) return {};
    return context;
}

// Encodes `count` pictures and drains the encoder completely. After that the encoder takes no more
// frames, so a second call with the same one yields an empty list; its parameters can still set up
// further outputs. A refused frame also gives an empty list, which callers notice by its size.
PacketList encodePictures(AVCodecContext* encoder, int count) {
    PacketList packets;
    auto drain = [&] {
        // Each received packet is moved into the list, so the next round needs a newly allocated
        // one. The loop ends on any negative answer, be it "needs more input" or "end of stream".
        for (PacketPtr packet = allocPacket(); avcodec_receive_packet(encoder, packet.get()) >= 0;
             packet = allocPacket()) {
            // libavcodec leaves video packet durations at 0; the MP4 muxer then gives the
            // last sample no time and its edit list hides it from readers.
            packet->duration = 1;
            packets.push_back(std::move(packet));
        }
    };
    for (int i = 0; i < count; ++i) {
        FramePtr picture = test::makePicture(64, 48, i, static_cast<uint8_t>(i * 9));
        picture->format = encoder->pix_fmt;  // only 4:2:0 layouts are encoded here
        if (avcodec_send_frame(encoder, picture.get()) < 0) return {};
        drain();
    }
    // The null frame starts the flush; the drain after it collects packets the encoder was still
    // holding back.
    avcodec_send_frame(encoder, nullptr);
    drain();
    return packets;
}

// What demuxing a finished file shows. `packets` counts all streams, while the other fields
// describe the container or stream 0. The defaults remain when the file cannot be opened, so
// expectations on format or packet count then fail.
struct ReadBack {
    std::string format;
    std::vector<int64_t> pts;  // of stream 0, in file order
    AVRational timeBase{0, 1};
    AVCodecID codec = AV_CODEC_ID_NONE;
    int width = 0;
    int packets = 0;
};

ReadBack readBack(const std::string& path) {
    ReadBack result;
    FileInput input(path, {});
    if (!input.isOpen()) return result;
    // This is the demuxer's name, which can be a list of aliases, as "mov,mp4,m4a,3gp,3g2,mj2" is
    // for an MP4 file.
    result.format = input.formatContext()->iformat->name;
    const AVStream* first = input.stream(0);
    result.timeBase = first->time_base;
    result.codec = first->codecpar->codec_id;
    result.width = first->codecpar->width;
    while (!input.isEndOfInput()) {
        PacketPtr packet = input.read();
        if (!packet) continue;
        ++result.packets;
        if (packet->stream_index == 0) result.pts.push_back(packet->pts);
    }
    return result;
}

// The log line that prints the container format's address in hexadecimal without a prefix; a null
// format gives "outputFormat:0". The longest line on a 64-bit platform takes 13 + 16 characters
// and the terminator, 30 of the 64 bytes.
std::string formatLine(const AVOutputFormat* format) {
    char line[64];
    std::snprintf(line, sizeof(line), "outputFormat:%" PRIxPTR, reinterpret_cast<uintptr_t>(format));
    return line;
}

// Covers the extension alone, a short name that overrules the extension, and an unknown short name
// that falls back to the extension.
TEST(FileOutput, ContainerFromShortNameOrElseFromTheExtension) {
    struct Case {
        const char* file;
        const char* shortName;
        const char* readsAs;
        // The format found by short name, or null where the extension decides. Comparing addresses
        // works because libavformat's format descriptions are static objects.
        const AVOutputFormat* printed;
    };
    const std::vector<Case> cases = {
        {"out.mp4", "", "mov,mp4,m4a,3gp,3g2,mj2", nullptr},
        {"out.mp4", "mpegts", "mpegts", av_guess_format("mpegts", nullptr, nullptr)},
        {"out.mkv", "no_such_muxer", "matroska,webm", nullptr},
    };
    test::ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.shortName);
        const std::string path = dir.path(c.file);
        FileInput input(fixture("av.mp4"), {});
        ASSERT_TRUE(input.isOpen());
        test::CaptureFd capture;
        FileOutput output(path, input.formatContext()->nb_streams, copyFrom(input), c.shortName);
        const std::string log = capture.text();
        ASSERT_TRUE(output.isOpen());
        EXPECT_TRUE(hasLine(log, formatLine(c.printed))) << log;
        EXPECT_TRUE(hasLine(log, "<tessara>[file_output]open success: " + path)) << log;
        const int written = copyAll(input, output);
        // Keeps the packet comparison below from passing on a file with next to nothing in it.
        EXPECT_GT(written, 100);
        EXPECT_TRUE(output.close());
        const ReadBack back = readBack(path);
        EXPECT_EQ(back.format, c.readsAs);
        EXPECT_EQ(back.packets, written);
    }
}

// One way for opening to fail: the constructor arguments and the whole log line expected from it.
struct OpenFailure {
    const char* what;
    std::string file;
    unsigned streams;
    StreamPredicate initialise;
    std::string shortName;
    std::string line;
};

// After each failed opening the old file is unchanged, no temporary file remains, and the object
// still answers write and close with false instead of crashing.
TEST(FileOutput, FailedOpeningKeepsTheOldFileAndAnswersInvalidInstance) {
    const StreamPredicate accept = [](AVStream* stream) {
        stream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
        stream->codecpar->codec_id = AV_CODEC_ID_MPEG4;
        stream->codecpar->width = 64;
        stream->codecpar->height = 48;
        stream->time_base = {1, 25};
        return true;
    };
    // Leaves out width and height, so the initialiser succeeds and the failure comes only when the
    // muxer checks the parameters for its header.
    const StreamPredicate noSize = [](AVStream* stream) {
        stream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
        stream->codecpar->codec_id = AV_CODEC_ID_MPEG4;
        stream->time_base = {1, 25};
        return true;
    };
    const StreamPredicate refuse = [](AVStream*) { return false; };
    test::ScratchDir dir;
    // The first case needs both an unknown name and an unknown extension, since either one alone
    // could still lead to a container. The scratch folder is made before the table because two
    // expected lines contain its path.
    const std::vector<OpenFailure> cases = {
        {"no container for the name or extension", "out.nosuchext", 1, accept, "no_such_muxer",
         "<tessara>[file_output]" + errorText(AVERROR(EINVAL)) + ": no container for " +
             dir.path("out.nosuchext")},
        {"no streams", "out.mp4", 0, accept, "", "<tessara>[file_output]setup failed"},
        {"initialiser refuses", "out.mp4", 2, refuse, "", "<tessara>[file_output]setup failed"},
        {"directory missing", "missing/out.mp4", 1, accept, "",
         "<tessara>[file_output]" + errorText(AVERROR(ENOENT)) + ": " +
             dir.path("missing/out.mp4")},
        {"header refused", "out.mp4", 1, noSize, "",
         "<tessara>[file_output]" + errorText(AVERROR(EINVAL))},
    };
    for (const OpenFailure& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.path(c.file);
        // A file name with a slash stands for the missing folder, where no old file can be placed
        // or compared.
        const bool folderExists = std::string(c.file).find('/') == std::string::npos;
        if (folderExists) writeText(path, "precious");
        test::CaptureFd capture;
        FileOutput output(path, c.streams, c.initialise, c.shortName);
        EXPECT_FALSE(output.isOpen());
        if (folderExists) {
            EXPECT_EQ(readText(path), "precious");
        }
        EXPECT_EQ(hiddenFiles(dir), 0u);
        // The packet is allocated but empty, so the refusal is put down to the unopened output and
        // not to a null packet.
        PacketPtr packet = allocPacket();
        EXPECT_FALSE(output.write(std::move(packet)));
        EXPECT_FALSE(output.close());
        const std::string log = capture.text();
        EXPECT_TRUE(hasLine(log, c.line)) << log;
        EXPECT_TRUE(hasLine(log, "<tessara>[file_output]invalid instance.")) << log;
        EXPECT_EQ(log.find("open success"), std::string::npos);
    }
}

// Opens from an encoder and follows the times through: pictures one tick of 1/25 apart become
// 90000 / 25 = 3600 ticks apart in MPEG-TS.
TEST(FileOutput, EncoderStreamsTakeParametersAndRescaleToTheMuxerTimeBase) {
    CodecContextPtr encoder = openVideoEncoder({1, 25});
    ASSERT_TRUE(encoder);
    test::ScratchDir dir;
    const std::string path = dir.path("out.mp4");
    int extraCalls = 0;
    const StreamPredicate extra = [&](AVStream* stream) {
        ++extraCalls;
        // Sees the codec id only if the encoder's parameters were copied before the extra
        // initialiser runs.
        return stream->codecpar->codec_id == AV_CODEC_ID_MPEG4;
    };
    FileOutput output(path, std::vector<AVCodecContext*>{encoder.get()}, extra, "mpegts");
    ASSERT_TRUE(output.isOpen());
    EXPECT_EQ(extraCalls, 1);
    // MPEG-TS fixes its time base at 1/90000 whatever the encoder uses, so passing packets on
    // without rescaling would show up.
    const AVRational muxed = output.formatContext()->streams[0]->time_base;
    EXPECT_EQ(av_cmp_q(muxed, AVRational{1, 90000}), 0);
    for (PacketPtr& packet : encodePictures(encoder.get(), 5)) {
        packet->stream_index = 0;
        EXPECT_TRUE(output.write(std::move(packet)));
    }
    EXPECT_TRUE(output.close());
    EXPECT_EQ(output.writeFailures(), 0u);

    const ReadBack back = readBack(path);
    EXPECT_EQ(back.format, "mpegts");
    EXPECT_EQ(back.codec, AV_CODEC_ID_MPEG4);
    EXPECT_EQ(back.width, 64);
    ASSERT_EQ(back.pts.size(), 5u);
    // Compares distances and not absolute times, as the muxer may shift the start of the whole
    // stream.
    for (size_t i = 1; i < back.pts.size(); ++i) EXPECT_EQ(back.pts[i] - back.pts[i - 1], 3600);
}

// The image2 muxer opens its files itself, so the output must work without an I/O context of its
// own. YUVJ420P has the plane layout of YUV420P with full-range values, so the same test pictures
// fit.
TEST(FileOutput, ImageMuxerThatOpensItsOwnFileGetsThePicture) {
    CodecContextPtr encoder = openVideoEncoder({1, 25}, AV_CODEC_ID_MJPEG, AV_PIX_FMT_YUVJ420P);
    ASSERT_TRUE(encoder);
    test::ScratchDir dir;
    const std::string path = dir.path("still.jpg");
    FileOutput output(path, {encoder.get()}, {}, "");
    ASSERT_TRUE(output.isOpen());
    EXPECT_STREQ(output.formatContext()->oformat->name, "image2");
    PacketList packets = encodePictures(encoder.get(), 1);
    ASSERT_EQ(packets.size(), 1u);
    packets.front()->stream_index = 0;
    EXPECT_TRUE(output.write(std::move(packets.front())));
    EXPECT_TRUE(output.close());
    const ReadBack back = readBack(path);
    EXPECT_EQ(back.format, "jpeg_pipe");
    EXPECT_EQ(back.codec, AV_CODEC_ID_MJPEG);
    EXPECT_EQ(back.width, 64);
    EXPECT_EQ(back.packets, 1);
}

TEST(FileOutput, ExtraInitialiserCanRefuseEncoderStreams) {
    CodecContextPtr encoder = openVideoEncoder({1, 25});
    ASSERT_TRUE(encoder);
    test::ScratchDir dir;
    test::CaptureFd capture;
    // Stream 0 is accepted and stream 1 refused: a single refusal fails the whole opening.
    FileOutput output(dir.path("out.mp4"), {encoder.get(), encoder.get()},
                      [](AVStream* stream) { return stream->index == 0; }, "");
    EXPECT_FALSE(output.isOpen());
    EXPECT_TRUE(hasLine(capture.text(), "<tessara>[file_output]setup failed"));
}

// An open MP4 output with four encoded packets ready. Member order matters: path_ is built from
// dir_, and output_, declared last, is destroyed first, so its file is finished while the encoder
// and the folder still exist.
class OpenOutput : public ::testing::Test {
protected:
    void SetUp() override {
        encoder_ = openVideoEncoder({1, 25});
        ASSERT_TRUE(encoder_);
        packets_ = encodePictures(encoder_.get(), 4);
        ASSERT_EQ(packets_.size(), 4u);
        output_ = std::make_unique<FileOutput>(path_, std::vector<AVCodecContext*>{encoder_.get()},
                                               StreamPredicate{}, "");
        ASSERT_TRUE(output_->isOpen());
    }
    // Hands over the oldest remaining packet, addressed to the only stream. The list must not be
    // empty, so a test can call this at most four times.
    PacketPtr nextPacket() {
        PacketPtr packet = std::move(packets_.front());
        packets_.pop_front();
        packet->stream_index = 0;
        return packet;
    }

    test::ScratchDir dir_;
    std::string path_ = dir_.path("out.mp4");
    CodecContextPtr encoder_;
    PacketList packets_;
    std::unique_ptr<FileOutput> output_;
};

TEST_F(OpenOutput, EveryWriteFailureIsAnsweredAndTheOutputStaysOpen) {
    test::CaptureFd capture;
    EXPECT_FALSE(output_->write(PacketPtr{}));
    PacketPtr stray = nextPacket();
    // The index is logged as unsigned, so -1 appears as 2^32 - 1 = 4294967295.
    stray->stream_index = -1;
    EXPECT_FALSE(output_->write(std::move(stray)));
    PacketPtr beyond = nextPacket();
    beyond->stream_index = 1;
    EXPECT_FALSE(output_->write(std::move(beyond)));
    // Packets turned away for a bad pointer or index do not count as write failures; a refusal by
    // the muxer does.
    EXPECT_EQ(output_->writeFailures(), 0u);

    // The first two pictures went into the refused writes, leaving the third and fourth. Writing
    // the fourth first makes the third's decoding time go backwards.
    PacketPtr earlier = nextPacket();
    PacketPtr later = nextPacket();
    EXPECT_TRUE(output_->write(std::move(later)));
    // A decoding time that goes backwards is moved after the one before, as ffmpeg's command
    // line moves it, instead of the MP4 muxer refusing it.
    EXPECT_TRUE(output_->write(std::move(earlier)));
    EXPECT_EQ(output_->writeFailures(), 0u);
    EXPECT_TRUE(output_->isOpen());
    EXPECT_TRUE(output_->close());
    const std::string log = capture.text();
    EXPECT_TRUE(hasLine(log, "<tessara>[file_output]invalid packet."));
    EXPECT_TRUE(hasLine(log, "<tessara>[file_output]invalid stream index: 4294967295"));
    EXPECT_TRUE(hasLine(log, "<tessara>[file_output]invalid stream index: 1"));
    EXPECT_TRUE(hasLine(log, "<tessara>[file_output]1 packets with a dts out of order were moved."))
        << log;
    // Only the two swapped packets reached the file.
    EXPECT_EQ(readBack(path_).packets, 2);
}

// A packet the muxer refuses for another reason than its time is still refused: H.264 without
// start codes into MPEG-TS.
TEST(FileOutput, APacketTheMuxerRefusesIsAnsweredFalse) {
    test::ScratchDir dir;
    test::CaptureFd capture;
    FileOutput output(dir.path("out.ts"), 1,
                      [](AVStream* stream) {
                          stream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
                          stream->codecpar->codec_id = AV_CODEC_ID_H264;
                          stream->codecpar->width = 64;
                          stream->codecpar->height = 48;
                          stream->time_base = {1, 25};
                          return true;
                      },
                      "");
    ASSERT_TRUE(output.isOpen());
    PacketPtr packet = allocPacket();
    ASSERT_EQ(av_new_packet(packet.get(), 16), 0);
    // Sixteen equal non-zero bytes cannot contain the 00 00 01 start code that the MPEG-TS muxer
    // looks for in H.264.
    std::fill(packet->data, packet->data + 16, uint8_t{0x55});
    // Valid times rule out a refusal on account of the timestamps.
    packet->pts = packet->dts = 0;
    EXPECT_FALSE(output.write(std::move(packet)));
    EXPECT_EQ(output.writeFailures(), 1u);
    output.discard();
    EXPECT_TRUE(hasLine(capture.text(), "<tessara>[file_output]" + errorText(AVERROR_INVALIDDATA)))
        << capture.text();
}

// A second close answers false without logging, and neither it nor the destructor changes the
// finished file.
TEST_F(OpenOutput, SecondCloseDoesNothing) {
    while (!packets_.empty()) EXPECT_TRUE(output_->write(nextPacket()));
    EXPECT_TRUE(output_->close());
    const int64_t size = fileSize(path_.c_str());
    EXPECT_GT(size, 0);
    test::CaptureFd capture;
    EXPECT_FALSE(output_->close());
    output_.reset();
    EXPECT_EQ(capture.text(), "");
    EXPECT_EQ(fileSize(path_.c_str()), size);
    EXPECT_EQ(readBack(path_).packets, 4);
}

// Follows four packets: the first and third land in the first file, the second is lost on the
// moved-from object, and the fourth goes to the second file.
TEST_F(OpenOutput, DestructionAndMoveAssignmentFinishTheFile) {
    EXPECT_TRUE(output_->write(nextPacket()));
    FileOutput moved(std::move(*output_));
    EXPECT_TRUE(moved.isOpen());
    // The move hands the open file over, and the source behaves like an output that never opened.
    EXPECT_FALSE(output_->isOpen());
    test::CaptureFd capture;
    EXPECT_FALSE(output_->write(nextPacket()));
    EXPECT_TRUE(hasLine(capture.text(), "<tessara>[file_output]invalid instance."));
    EXPECT_TRUE(moved.write(nextPacket()));

    // Assigning over an open output writes its trailer first.
    const std::string second = dir_.path("second.mp4");
    moved = FileOutput(second, {encoder_.get()}, {}, "");
    EXPECT_TRUE(moved.isOpen());
    // The first file is already complete here, though `moved` lives on with the second one open.
    EXPECT_EQ(readBack(path_).packets, 2);
    EXPECT_TRUE(moved.write(nextPacket()));
    // Destroys the moved-from object, which no longer owns an output.
    output_.reset();
    { FileOutput finishing(std::move(moved)); }
    EXPECT_EQ(readBack(second).packets, 1);
}

// What is at the output path stays as it was until a file worth keeping replaces it.
TEST(FileOutput, TheOldFileStaysUntilTheNewOneIsKept) {
    test::ScratchDir dir_;
    const std::string path = dir_.path("kept.mp4");
    writeText(path, "precious");
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    // Run with the privilege to give files away, the test also sees the owner kept.
    const bool privileged = ::geteuid() == 0;
    constexpr unsigned kOtherId = 12345;
    if (privileged) {
        ASSERT_EQ(::chown(path.c_str(), kOtherId, kOtherId), 0);
    }
    enum class End { Finish, FinishEmpty, Discard };
    // Finish comes last because it alone replaces the old text, which the two rounds before it
    // must leave in place.
    for (const End end : {End::FinishEmpty, End::Discard, End::Finish}) {
        SCOPED_TRACE(static_cast<int>(end));
        // Each round needs a new encoder, because encodePictures drains the one it is given.
        CodecContextPtr encoder = openVideoEncoder({1, 25});
        ASSERT_TRUE(encoder);
        FileOutput output(path, {encoder.get()}, {}, "");
        ASSERT_TRUE(output.isOpen());
        if (end != End::FinishEmpty) {
            for (PacketPtr& packet : encodePictures(encoder.get(), 3)) {
                packet->stream_index = 0;
                EXPECT_TRUE(output.write(std::move(packet)));
            }
        }
        EXPECT_EQ(readText(path), "precious");
        // The one hidden file is the temporary output beside the destination; it receives the
        // packets while the old file stays readable.
        EXPECT_EQ(hiddenFiles(dir_), 1u);
        if (end == End::Discard) {
            output.discard();
        } else {
            // A file without packets is not worth keeping: finish answers Empty and the old file
            // remains.
            EXPECT_EQ(output.finish(), end == End::Finish ? OutputEnd::Kept : OutputEnd::Empty);
        }
        EXPECT_EQ(hiddenFiles(dir_), 0u);
        if (end != End::Finish) {
            EXPECT_EQ(readText(path), "precious");
        }
    }
    EXPECT_EQ(readBack(path).packets, 3);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type bits and keeps the permissions, which the new file must take
    // over from the old one.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    if (privileged) {
        EXPECT_EQ(info.st_uid, kOtherId);
        EXPECT_EQ(info.st_gid, kOtherId);
    }
}

// Runs through an existing link, a dangling link, a folder and a device node. All outputs share
// one encoder for their parameters and one list of four packets, of which three are used.
TEST(FileOutput, DestinationsThatAreNotPlainFiles) {
    test::ScratchDir dir_;
    CodecContextPtr encoder = openVideoEncoder({1, 25});
    ASSERT_TRUE(encoder);
    PacketList packets = encodePictures(encoder.get(), 4);
    ASSERT_EQ(packets.size(), 4u);
    const auto nextPacket = [&packets] {
        PacketPtr packet = std::move(packets.front());
        packets.pop_front();
        packet->stream_index = 0;
        return packet;
    };
    // A link keeps pointing at the file it names, which gets the new content.
    const std::string target = dir_.path("target.mp4");
    const std::string link = dir_.path("link.mp4");
    writeText(target, "old");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    {
        FileOutput output(link, {encoder.get()}, {}, "");
        ASSERT_TRUE(output.isOpen());
        EXPECT_TRUE(output.write(nextPacket()));
        EXPECT_EQ(output.finish(), OutputEnd::Kept);
    }
    struct stat info {};
    // lstat looks at the link itself; stat would follow it and could not tell whether a plain file
    // had replaced it.
    ASSERT_EQ(::lstat(link.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_EQ(readBack(target).packets, 1);

    // A link to a file not made yet: the file is made where it points, beside the link.
    const std::string dangling = dir_.path("dangling.mp4");
    // A relative target counts from the link's own folder, not from the working directory of the
    // test.
    ASSERT_EQ(::symlink("made.mp4", dangling.c_str()), 0);
    {
        FileOutput output(dangling, {encoder.get()}, {}, "");
        ASSERT_TRUE(output.isOpen());
        EXPECT_TRUE(output.write(nextPacket()));
        EXPECT_EQ(output.finish(), OutputEnd::Kept);
    }
    ASSERT_EQ(::lstat(dangling.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_EQ(readBack(dir_.path("made.mp4")).packets, 1);

    // A folder is refused and left alone.
    const std::string folder = dir_.path("folder.mp4");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    {
        test::CaptureFd capture;
        FileOutput output(folder, {encoder.get()}, {}, "");
        EXPECT_FALSE(output.isOpen());
        EXPECT_TRUE(hasLine(capture.text(),
                            "<tessara>[file_output]" + errorText(AVERROR(EISDIR)) + ": " + folder));
    }
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));

    // A device is written in place and never removed, whatever the end: a null device of
    // the test's own, so that a fault cannot take the system's.
    const std::string device = dir_.path("null.ts");
    // Making a device node takes privileges. This part stands last so that skipping it leaves the
    // checks above already done.
    if (::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
        GTEST_SKIP() << "no permission to make a device node";
    }
    // Finishing and discarding both have to leave the node a character device; replacing it by a
    // temporary file or deleting it would show in the stat below.
    for (const bool keep : {true, false}) {
        FileOutput output(device, {encoder.get()}, {}, "");
        ASSERT_TRUE(output.isOpen());
        if (keep) {
            EXPECT_TRUE(output.write(nextPacket()));
            EXPECT_EQ(output.finish(), OutputEnd::Kept);
        } else {
            output.discard();
        }
        ASSERT_EQ(::stat(device.c_str(), &info), 0);
        EXPECT_TRUE(S_ISCHR(info.st_mode));
    }
    EXPECT_EQ(hiddenFiles(dir_), 0u);
}

}  // namespace
}  // namespace tessara
