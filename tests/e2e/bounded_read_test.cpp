// A source whose reads fail again and again without ever reaching its end: an HTTP server
// on the loopback interface announces the whole file but sends only its first bytes and
// closes, so FFmpeg's HTTP reader reports the same I/O error for every further read. The
// media information and the snapshot must give such a source up after a bounded number of
// consecutive failures, say so in the log, and return.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <tessara2.h>

#include "support/job_host.h"

#include "support/corrupt_corpus.h"
#include "support/test_support.h"

namespace {

using tessara::test::CaptureFd;
using tessara::test::fixture;

// Serves one file over HTTP/1.1 on 127.0.0.1. Every answer states the full length (and
// honours a byte range), but stops sending at `cut` and closes the connection.
class CutShortHttpServer {
public:
    CutShortHttpServer(const std::string& file, size_t cut) : body_(readAll(file)), cut_(cut) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "cannot listen on 127.0.0.1: " << std::strerror(errno);
            return;
        }
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    ~CutShortHttpServer() {
        stopping_ = true;
        if (acceptor_.joinable()) acceptor_.join();
        for (std::thread& t : connections_) t.join();
        if (listener_ >= 0) ::close(listener_);
    }

    CutShortHttpServer(const CutShortHttpServer&) = delete;
    CutShortHttpServer& operator=(const CutShortHttpServer&) = delete;

    int port() const { return port_; }
    size_t size() const { return body_.size(); }

private:
    static std::string readAll(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    void acceptLoop() {
        while (!stopping_) {
            pollfd wait{listener_, POLLIN, 0};
            if (::poll(&wait, 1, 50) <= 0) continue;
            const int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0) continue;
            connections_.emplace_back([this, client] { answer(client); });
        }
    }

    void answer(int client) {
        // A client that stops reading must not hold the server up.
        timeval timeout{5, 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
        std::string request;
        char buffer[2048];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
            if (n <= 0) break;
            request.append(buffer, static_cast<size_t>(n));
        }
        size_t start = 0;
        if (const auto at = request.find("Range: bytes="); at != std::string::npos) {
            start = std::stoul(request.substr(at + 13));
        }
        start = std::min(start, body_.size());
        std::ostringstream head;
        if (start > 0) {
            head << "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " << start << "-"
                 << body_.size() - 1 << "/" << body_.size() << "\r\n";
        } else {
            head << "HTTP/1.1 200 OK\r\n";
        }
        head << "Content-Length: " << body_.size() - start
             << "\r\nAccept-Ranges: bytes\r\nConnection: close\r\n\r\n";
        sendAll(client, head.str());
        if (start < cut_) sendAll(client, body_.substr(start, cut_ - start));
        ::close(client);
    }

    static void sendAll(int client, const std::string& data) {
        size_t sent = 0;
        while (sent < data.size()) {
            const ssize_t n = ::send(client, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<size_t>(n);
        }
    }

    std::string body_;
    size_t cut_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::vector<std::thread> connections_;  // touched by the acceptor thread only until join
};

int countLines(const std::string& text, const std::string& line) {
    std::istringstream in(text);
    int count = 0;
    for (std::string current; std::getline(in, current);) count += current == line;
    return count;
}

constexpr auto kCallBound = std::chrono::seconds(30);
constexpr int kReadErrorBound = 64;
// The transport stream's first 6000 bytes hold its tables and the start of the first
// picture: enough to open it, not enough for a complete picture.
constexpr size_t kCut = 6000;

struct Observed {
    int result;
    std::string log;
};

template <class Call>
Observed observe(const std::string& what, Call call) {
    CaptureFd capture;
    const int result = tessara::test::callWithin(what, kCallBound, call);
    return {result, capture.text()};
}

// Without a '.' in the address the snapshot reads from the start without seeking (it would
// otherwise ask the server for ranges past the cut, and fail its seek before reading).
std::string address(const CutShortHttpServer& server, const std::string& name = "clip") {
    return "http://localhost:" + std::to_string(server.port()) + "/" + name;
}

void expectGivenUpAfterTheBound(const Observed& observed, const std::string& givingUp) {
    const int givenUp = countLines(observed.log, givingUp);
    const int failures = countLines(observed.log, "<tessara>[file_input]Input/output error");
    EXPECT_GE(givenUp, 1) << observed.log;
    // Every read loop reads until the bound, not beyond: the error never clears.
    EXPECT_EQ(failures, givenUp * kReadErrorBound);
}

// The scans for the duration and the first-second statistics, and the ADTS frame count.
TEST(BoundedReads, MediaInfoGivesUpASourceThatFailsForever) {
    struct Source {
        const char* fixture;
        size_t cut;
        const char* name;
    };
    // Sources whose streams state no bit rate (raw H.264) or only a guessed duration (raw
    // MPEG-1), so that probing them reads on.
    for (const Source& source : {Source{"raw.h264", kCut, "clip.h264"},
                                 Source{"vbr.m1v", 60000, "clip.m1v"},
                                 Source{"tone.aac", 3000, "clip.aac"}}) {
        SCOPED_TRACE(source.fixture);
        CutShortHttpServer server(fixture(source.fixture), source.cut);
        ASSERT_GT(server.size(), source.cut);
        ASSERT_GT(server.port(), 0);
        const std::string url = address(server, source.name);
        MediaInfoRecord info{};
        const Observed observed =
            observe("MediaInfo_getInfo", [&] { return MediaInfo_getInfo(url.c_str(), &info); });
        // The header arrived, so the source opens and its streams are known; the duration
        // counts only what arrived (the whole files last 3 s and 2 s).
        EXPECT_EQ(observed.result, 0);
        EXPECT_GE(info.hasVideo + info.hasAudio, 1);
        EXPECT_GT(info.duration, 0);
        EXPECT_LT(info.duration, 1000);
        expectGivenUpAfterTheBound(observed, "<tessara>[file_input]too many read errors, giving up.");
    }
}

TEST(BoundedReads, SnapshotGivesUpASourceThatFailsForever) {
    CutShortHttpServer server(fixture("av.ts"), kCut);
    ASSERT_GT(server.size(), kCut);
    ASSERT_GT(server.port(), 0);
    const std::string url = address(server);
    tessara::test::ScratchDir dir;
    for (const bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "Snapshot_fast" : "Snapshot_accurate");
        const std::string output = dir.path(fast ? "fast.jpg" : "accurate.jpg");
        SnapshotRequest request{};
        request.time = 500;
        request.inputPath = url.c_str();
        request.outputPath = output.c_str();
        request.width = 96;
        request.height = 72;
        const Observed observed = observe("snapshot", [&] {
            return fast ? Snapshot_fast(&request) : Snapshot_accurate(&request);
        });
        // Whatever the decoder still makes of the first, partial picture: a documented code.
        EXPECT_LE(observed.result, TESSARA_SNAPSHOT_OK);
        EXPECT_GE(observed.result, TESSARA_SNAPSHOT_WRITE_FAILED);
        expectGivenUpAfterTheBound(observed, "<tessara>[Snapshot]too many read errors, giving up.");
    }
}

TEST(BoundedReads, TranscodeOfASourceThatFailsForeverEndsAsAFailure) {
    namespace host = tessara::test::host;
    CutShortHttpServer server(fixture("av.ts"), kCut);
    ASSERT_GT(server.port(), 0);
    const std::string url = address(server);
    tessara::test::ScratchDir dir;
    for (const int mode : {TESSARA_MODE_TRANSCODE, TESSARA_MODE_FAST_COPY}) {
        SCOPED_TRACE(mode);
        const std::string output = dir.path("out" + std::to_string(mode) + ".mkv");
        int userData = 0;
        const int handle = host::createLoggedTranscoder(userData);
        host::TranscodeJob job(url, output, mode);
        tessara::test::CaptureFd quiet;
        ASSERT_EQ(job.start(handle), 0);
        ASSERT_TRUE(host::JobReports::get().waitForTranscoderEnd(userData, std::chrono::seconds(60)));
        Transcoder_destroy(handle);
        const std::string log = quiet.text();
        // Never "completed" for a truncated input; what was read stays as a valid file.
        EXPECT_EQ(host::transcoderOutcome(host::JobReports::get().events(userData)), "failed");
        EXPECT_NE(log.find("failed reads."), std::string::npos) << log;
        // A copy keeps the cut last packet as it came; a transcode decodes cleanly.
        if (host::fileExists(output)) {
            MediaInfoRecord info{};
            EXPECT_EQ(MediaInfo_getInfo(output.c_str(), &info), 0);
            if (mode == TESSARA_MODE_TRANSCODE) {
                EXPECT_EQ(host::decodeErrors(output), "");
            }
        }
    }
}

}  // namespace
