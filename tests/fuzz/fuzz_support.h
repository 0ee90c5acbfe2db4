// Shared set-up of the libFuzzer targets: quiet logging, and a scratch file that holds the
// input bytes under a name whose extension matches what the bytes look like (the library
// and FFmpeg both read the extension, as they would for a host's real file).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

namespace tessara::fuzz {

// FFmpeg and the library write many lines per input to standard error. Unless
// TESSARA_FUZZ_VERBOSE is set, the run asks libFuzzer for -close_fd_mask=3: libFuzzer then
// keeps a duplicate of standard error for its own output and the sanitizer reports, and
// points descriptors 1 and 2 at /dev/null. The flag goes right after the program name, so
// one given on the command line still wins.
inline void initialize(int* argc, char*** argv) {
    av_log_set_level(AV_LOG_QUIET);
    if (std::getenv("TESSARA_FUZZ_VERBOSE") != nullptr) return;
    static std::vector<char*> args;
    static char quiet[] = "-close_fd_mask=3";
    args.assign(*argv, *argv + *argc);
    args.insert(args.begin() + (args.empty() ? 0 : 1), quiet);
    args.push_back(nullptr);
    *argc = static_cast<int>(args.size()) - 1;
    *argv = args.data();
}

inline bool startsWith(const uint8_t* data, size_t size, size_t at, std::string_view magic) {
    return size >= at + magic.size() && std::memcmp(data + at, magic.data(), magic.size()) == 0;
}

// The extension a file with these first bytes would normally carry.
inline const char* extensionFor(const uint8_t* data, size_t size) {
    if (startsWith(data, size, 0, "ID3")) return "mp3";
    if (startsWith(data, size, 0, "fLaC")) return "flac";
    if (startsWith(data, size, 0, "OggS")) return "ogg";
    if (startsWith(data, size, 0, "FLV")) return "flv";
    if (startsWith(data, size, 0, "RIFF")) return startsWith(data, size, 8, "AVI ") ? "avi" : "wav";
    if (startsWith(data, size, 0, "\x1a\x45\xdf\xa3")) return "mkv";
    for (const char* box : {"ftyp", "moov", "mdat", "free", "wide"}) {
        if (startsWith(data, size, 4, box)) return "mp4";
    }
    if (startsWith(data, size, 0, std::string_view("\0\0\0\1", 4)) ||
        startsWith(data, size, 0, std::string_view("\0\0\1", 3))) {
        return "h264";
    }
    if (size >= 189 && data[0] == 0x47 && data[188] == 0x47) return "ts";
    if (size >= 2 && data[0] == 0xFF && (data[1] & 0xF6) == 0xF0) return "aac";
    if (size >= 2 && data[0] == 0xFF && (data[1] & 0xE0) == 0xE0) return "mp3";
    return "bin";
}

// FNV-1a: a stable number per input, to vary the request with the input.
inline uint32_t hashOf(const uint8_t* data, size_t size) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
    return h;
}

// A private folder for this process's scratch files.
inline const std::string& scratchDir() {
    static const std::string dir = [] {
        std::string pattern = "/tmp/tessara-fuzz-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        return pattern;
    }();
    static const bool removedAtExit = std::atexit([] { ::rmdir(scratchDir().c_str()); }) == 0;
    (void)removedAtExit;
    return dir;
}

// Writes the bytes to the scratch input file and returns its path.
inline std::string writeInput(const uint8_t* data, size_t size) {
    const std::string path = scratchDir() + "/input." + extensionFor(data, size);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) std::abort();
    for (size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) std::abort();
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    return path;
}

}  // namespace tessara::fuzz
