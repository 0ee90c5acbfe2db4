// The temporary file an output is written into: its name, what a later output removes of
// those left behind, and the file at the path when a job is cut short.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "media/file_output.h"
#include "media/sink.h"
#include "support/test_support.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace tessara {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> hiddenNames(const test::ScratchDir& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.dir())) {
        const std::string name = entry.path().filename().string();
        if (name.front() == '.') names.push_back(name);
    }
    return names;
}

void writeText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::string readText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A one-stream raw PCM output, enough to write and keep a file of any container name.
bool pcmStream(AVStream* stream) {
    stream->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    stream->codecpar->codec_id = AV_CODEC_ID_PCM_S16LE;
    stream->codecpar->sample_rate = 8000;
    stream->codecpar->ch_layout = AV_CHANNEL_LAYOUT_MONO;
    stream->codecpar->format = AV_SAMPLE_FMT_S16;
    stream->time_base = {1, 8000};
    return true;
}

PacketPtr pcmPacket(int64_t pts) {
    PacketPtr packet = allocPacket();
    if (!packet || av_new_packet(packet.get(), 160) < 0) return {};
    std::fill(packet->data, packet->data + 160, 0);
    packet->pts = packet->dts = pts;
    packet->duration = 80;
    return packet;
}

// A process number that no process has now: a child's, once it has been reaped.
pid_t endedProcess() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

// Names of 1 to 255 bytes (the usual limit): the temporary name stays within the limit, is
// hidden and marked with the process, keeps the extension where there is room, never cuts a
// UTF-8 character, and the finished file takes the full name.
TEST(OutputTemporary, NameStaysWithinTheLimit) {
    const std::string euro = "\xE2\x82\xAC";  // three bytes
    struct Case {
        std::string name;
        bool keepsExtension;
    };
    std::string utf8;
    while (utf8.size() < 245) utf8 += euro;
    const std::vector<Case> cases = {
        {"a.wav", true},
        {std::string(200, 'n') + ".wav", true},
        {std::string(240, 'n') + ".wav", true},
        {std::string(251, 'n') + ".wav", true},
        {utf8 + ".wav", true},
        {std::string(255, 'x'), true},  // no extension at all
        {"n." + std::string(240, 'e'), false},  // an extension too long to keep
    };
    const std::string mark = ".tessara-" + std::to_string(::getpid()) + "-";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.size());
        test::ScratchDir dir;
        const std::string path = dir.path(c.name);
        FileOutput output(path, 1, pcmStream, "wav");
        ASSERT_TRUE(output.isOpen()) << output.openFailure();
        const auto names = hiddenNames(dir);
        ASSERT_EQ(names.size(), 1u);
        const std::string& temporary = names[0];
        EXPECT_LE(temporary.size(), 255u);
        EXPECT_NE(temporary.find(mark), std::string::npos) << temporary;
        const auto dot = c.name.rfind('.');
        if (c.keepsExtension && dot != std::string::npos && dot > 0) {
            EXPECT_EQ(temporary.substr(temporary.size() - (c.name.size() - dot)), c.name.substr(dot));
        }
        // The shortened name is still valid UTF-8: it ends before a whole character.
        const std::string stem = temporary.substr(1, temporary.find(mark) - 1);
        EXPECT_EQ(c.name.compare(0, stem.size(), stem), 0);
        if (c.name.find(euro) == 0) {
            EXPECT_EQ(stem.size() % 3, 0u) << stem.size();
        }
        EXPECT_TRUE(output.write(pcmPacket(0)));
        EXPECT_EQ(output.finish(), OutputEnd::Kept);
        EXPECT_TRUE(fs::is_regular_file(path));
        EXPECT_TRUE(hiddenNames(dir).empty());
    }
}

// Opening an output removes the temporary files of the same output whose process has ended,
// and nothing else: not those of running processes (this one, process 1), not one a process
// still holds locked, not a symbolic link or what it points to, not another output's.
TEST(OutputTemporary, LeftoversOfEndedProcessesAreRemoved) {
    test::ScratchDir dir;
    test::ScratchDir elsewhere;
    const std::string ended = std::to_string(endedProcess());
    const std::string self = std::to_string(::getpid());
    const std::string outside = elsewhere.path("outside.wav");
    writeText(outside, "keep me");
    struct Leftover {
        std::string name;
        bool removed;
    };
    const std::vector<Leftover> leftovers = {
        {".out.tessara-" + ended + "-abcdef.wav", true},
        {".out.tessara-" + self + "-abcdef.wav", false},
        {".out.tessara-1-abcdef.wav", false},
        {".out.tessara-" + ended + "-locked.wav", false},
        {".out.tessara-" + ended + "-linked.wav", false},
        {".other.tessara-" + ended + "-abcdef.wav", false},
        {".out.tessara-" + ended + "-abcdef.mp4", false},
        {".out.tessara-" + ended + "-abc.wav", false},
        {"out.tessara-" + ended + "-abcdef.wav", false},
    };
    int lockFd = -1;
    for (const Leftover& leftover : leftovers) {
        const std::string path = dir.path(leftover.name);
        if (leftover.name.find("linked") != std::string::npos) {
            ASSERT_EQ(::symlink(outside.c_str(), path.c_str()), 0);
            continue;
        }
        writeText(path, "left");
        if (leftover.name.find("locked") != std::string::npos) {
            lockFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_EQ(::flock(lockFd, LOCK_EX | LOCK_NB), 0);
        }
    }
    {
        FileOutput output(dir.path("out.wav"), 1, pcmStream, "");
        ASSERT_TRUE(output.isOpen());
        for (const Leftover& leftover : leftovers) {
            SCOPED_TRACE(leftover.name);
            EXPECT_EQ(fs::exists(fs::symlink_status(dir.path(leftover.name))), !leftover.removed);
        }
        output.discard();
    }
    EXPECT_EQ(readText(outside), "keep me");
    ::close(lockFd);
}

// A job cut short by its input (Partial) keeps what it wrote only where no file stood: the
// file at the path stays as it was. Completed and stopped jobs replace it as before.
TEST(OutputTemporary, PartialJobKeepsTheFileAtThePath) {
    struct Case {
        Ending ending;
        bool fileBefore;
        SinkEnd written;
        bool replaced;
    };
    const Case cases[] = {
        {Ending::Partial, true, SinkEnd::Withheld, false},
        {Ending::Partial, false, SinkEnd::Kept, true},
        {Ending::Completed, true, SinkEnd::Kept, true},
        {Ending::Stopped, true, SinkEnd::Kept, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.ending) * 10 + (c.fileBefore ? 1 : 0));
        test::ScratchDir dir;
        const std::string path = dir.path("out.wav");
        if (c.fileBefore) writeText(path, "old");
        Sink sink(path, 1, pcmStream, "");
        ASSERT_TRUE(sink.isOpen());
        EXPECT_TRUE(sink.write(pcmPacket(0)));
        const SinkVerdict verdict = sink.conclude(c.ending);
        EXPECT_EQ(verdict.written, c.written);
        EXPECT_EQ(verdict.ending, c.ending);
        EXPECT_EQ(verdict.nothingWritten(), c.written == SinkEnd::Withheld);
        EXPECT_EQ(readText(path) != "old" && fs::exists(path), c.replaced);
        if (!c.replaced && c.fileBefore) {
            EXPECT_EQ(readText(path), "old");
        }
        EXPECT_TRUE(hiddenNames(dir).empty());
    }
}

}  // namespace
}  // namespace tessara
