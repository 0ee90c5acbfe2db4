/*
 * Copies codec settings into plain structs, examines paths and files, converts UTF-8 to UTF-16 and
 * picks codec thread counts. The functions keep no changing state, so they need no order of calls.
 * Some build on others: toWide decodes one code point at a time through decodeUtf8, and
 * decoderThreadCount takes its share of what codecThreadCount allows.
 */
#include "media/utils.h"

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/cpu.h>
}

#include "media/compat.h"

namespace tessara {
namespace {

const std::array<std::string_view, 23>& audioExtensions() {
    static const std::array<std::string_view, 23> list = {
        "mp3", "wav",  "m4a", "rm",   "mka", "wma", "aac", "ac3", "ape", "ogg", "iff", "aif",
        "opus", "amr", "au",  "flac", "mp2", "mpa", "ra",  "ram", "m4b", "m4p", "m4r"};
    return list;
}

// Decodes one UTF-8 sequence at s[i]; advances i. Returns U+FFFD for malformed input.
char32_t decodeUtf8(std::string_view s, size_t& i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i++);
    if (lead < 0x80) return lead;
    int extra = 0;
    char32_t cp = 0;
    // The smallest code point that needs this many bytes. It exposes overlong forms: C0 80 decodes
    // to 0, which is below 0x80, and is rejected.
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        extra = 1, cp = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2, cp = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3, cp = lead & 0x07, minimum = 0x10000;
    } else {
        return 0xFFFD;
    }
    for (int k = 0; k < extra; ++k) {
        // The offending byte is not consumed, so decoding resumes at it: E2 41 gives U+FFFD and
        // then 'A'.
        if (i >= s.size() || (byte(i) & 0xC0) != 0x80) return 0xFFFD;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (byte(i++) & 0x3F);
    }
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
    return cp;
}

}  // namespace

VideoParams video_params_from(const AVCodecContext* context) {
    VideoParams params;
    params.codecId = context->codec_id;
    params.frameRate = context->framerate;
    params.pixelFormat = context->pix_fmt;
    params.width = context->width;
    params.height = context->height;
    return params;
}

AudioParams audio_params_from(const AVCodecContext* context) {
    AudioParams params;
    params.codecId = context->codec_id;
    params.sampleFormat = context->sample_fmt;
    params.channelLayout = compat::channelMask(context);
    params.sampleRate = context->sample_rate;
    params.frameSize = context->frame_size;
    return params;
}

std::string fileExtension(std::string_view path) {
    const auto dot = path.rfind('.');
    if (dot == std::string_view::npos) return {};
    std::string extension(path.substr(dot + 1));
    // tolower is defined only for values of unsigned char (and EOF).
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    return extension;
}

bool isAudioFile(std::string_view path) {
    if (path.find('.') == std::string_view::npos) return false;
    const std::string extension = fileExtension(path);
    const auto& list = audioExtensions();
    return std::find(list.begin(), list.end(), extension) != list.end();
}

std::u16string toWide(std::string_view utf8) {
    std::u16string out;
    // No sequence yields more UTF-16 units than it has bytes (four bytes give two units, a
    // malformed one gives one), so this reserve is enough.
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        const char32_t cp = decodeUtf8(utf8, i);
        if (cp >= 0x10000) {
            // Code points above U+FFFF become a surrogate pair. For U+1F600, v is 0xF600, the high
            // half 0xD83D and the low half 0xDE00.
            const char32_t v = cp - 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

int64_t fileSize(const char* path) {
    if (path == nullptr) return 0;
    struct stat info {};
    if (::stat(path, &info) != 0 || !S_ISREG(info.st_mode)) return 0;
    return static_cast<int64_t>(info.st_size);
}

void removeFile(const char* path) {
    if (path != nullptr) std::remove(path);
}

bool sameFile(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) return false;
    // Equal text matches without asking the file system, even when nothing exists at the path.
    // Different spellings and links need the stat calls below.
    if (std::string_view(a) == std::string_view(b)) return true;
    struct stat sa {}, sb {};
    if (::stat(a, &sa) != 0 || ::stat(b, &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool sameFileAsAny(const std::list<std::string>& paths, const std::string& path) {
    return std::any_of(paths.begin(), paths.end(), [&](const std::string& candidate) {
        return sameFile(candidate.c_str(), path.c_str());
    });
}

std::string takeFront(std::list<std::string>& list) {
    // The list must not be empty, as front() is undefined then. The string is moved out before
    // pop_front destroys its element.
    std::string front = std::move(list.front());
    list.pop_front();
    return front;
}

int codecThreadCount() {
    constexpr int kMaxThreads = 16;
    const int cpus = av_cpu_count();
    if (cpus <= 1) return 1;
    // 8 CPUs give 9 threads; 32 CPUs are capped at 16.
    return std::min(cpus + 1, kMaxThreads);
}

int decoderThreadCount(bool beforeToneMapping) {
    constexpr int kFewestSplit = 4;
    constexpr int kFewestBeforeToneMapping = 2;
    const int all = codecThreadCount();
    // With 9 codec threads a decoder gets 4, or 2 before tone mapping; with 16 it gets 8 or 2. Up
    // to 4 are not split at all.
    if (all <= kFewestSplit) return all;
    return beforeToneMapping ? std::max(all / 8, kFewestBeforeToneMapping)
                             : std::max(all / 2, kFewestSplit);
}

// Under a sanitizer its own allocator holds the memory, and glibc's may never have been set
// up: a first malloc_trim would then set it up, unguarded, from several threads at once.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define TESSARA_TRIM_MALLOC 1
#endif

void returnFreeMemory() {
#ifdef TESSARA_TRIM_MALLOC
    malloc_trim(0);
#endif
}

bool rotationSwaps(int degrees) {
    // Whole turns drop out first: 450 becomes 90 and swaps, 180 does not.
    const int r = degrees % 360;
    return (r >= 46 && r <= 134) || (r >= 226 && r <= 314);
}

}  // namespace tessara
