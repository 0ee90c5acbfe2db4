// FileInput: the demuxer of one media file or network address.
//
// Opened in the constructor; an instance that failed to open answers every operation with
// "invalid instance." and an empty result. Used by one thread at a time. Packets come back in
// file order with the stream's own timestamps, a pts worked out by the demuxer where the file
// leaves it unset; the caller tests isEndOfInput to stop reading.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "media/handles.h"

struct AVStream;

namespace tessara {

using OptionMap = std::unordered_map<std::string, std::string>;

// The options handed to the demuxer for `path`: the caller's, with a 15 s network time-out
// and certificate checking added (and overriding the caller's) for http and https addresses.
OptionMap inputOpenOptions(const std::string& path, OptionMap options);

// What a reader does after the input gave no packet.
enum class ReadOutcome {
    EndOfInput,  // the input has ended (or is gone)
    Retry,       // a read failed: try again
    GiveUp,      // reads keep failing without the input ending: the source is given up
};

class FileInput {
public:
    FileInput(std::string path, OptionMap options);
    FileInput(FileInput&& other) noexcept;
    FileInput& operator=(FileInput&&) = delete;
    FileInput(const FileInput&) = delete;
    ~FileInput();

    bool isOpen() const { return inputContext_ != nullptr; }
    AVFormatContext* formatContext() const { return inputContext_.get(); }
    int bestAudioStream() const;
    int bestVideoStream() const;
    AVStream* stream(unsigned index) const;

    // The next packet of any stream, or an empty handle (end of input or a read error).
    PacketPtr read();
    bool isEndOfInput() const { return endOfInput_ && pending_.empty(); }
    // Read errors since the last packet that arrived.
    int consecutiveReadErrors() const { return readErrors_; }
    // A source whose reads fail this often in a row without reaching its end is given up by
    // every loop that reads until the end.
    static constexpr int kMaxConsecutiveReadErrors = 64;
    bool readsExhausted() const { return readErrors_ >= kMaxConsecutiveReadErrors; }
    // What a reader does after read() gave no packet, by the rule above.
    ReadOutcome afterEmptyRead() const;
    bool seek(int streamIndex, int64_t timestamp, int flags);
    // Places the input at the key frame of the stream at or before `instantUs` (microseconds
    // on the streams' clock) less `leadUs`: the stream's next packet is that key frame.
    // Demuxers that seek to the nearest packet, key frame or not (MPEG-TS, MPEG-PS), may land
    // past it: then the seek goes further back, and at last the file is opened afresh at its
    // start, which invalidates the AVStream pointers taken before; so does a file that cannot
    // seek. False when the file cannot be opened again.
    bool seekToKeyFrame(int streamIndex, int64_t instantUs, int64_t leadUs = 0);
    // The decoding time (its dts, else its pts; microseconds on the streams' clock) of the key
    // frame that the last seekToKeyFrame placed the input at; nullopt when it carried none, or
    // the seek ended by opening the file afresh.
    std::optional<int64_t> keyFrameUs() const { return keyFrameUs_; }
    void close();

private:
    // Whether the input is open and has the stream; logs why not.
    bool seekable(int streamIndex) const;
    int bestStream(int mediaType) const;
    enum class KeyFrame { AtOrBefore, After, NotSeen, Unbounded };
    // Reads on to the stream's first key frame, keeping what it read for read() (without the
    // stream's packets before that key frame): whether it lies at or before `instantUs`, after
    // it, came not before the end of input, or not within a bound of packets and bytes.
    KeyFrame findKeyFrame(int streamIndex, int64_t instantUs);
    bool rewind();

    std::string path_;
    OptionMap options_;
    InputContextPtr inputContext_;
    std::deque<PacketPtr> pending_;  // read ahead by seekToKeyFrame, handed out first
    bool endOfInput_ = false;
    int readErrors_ = 0;
    std::optional<int64_t> keyFrameUs_;
};

// Whether a video stream holds a picture rather than moving video: cover art (an attached
// picture) or a single still image.
bool isStillPicture(const AVStream* stream);

// The video stream that a job takes from the input opened from `path`: the best one, passing
// over attached pictures (cover art is no video, and a copy cannot seek on it), and over a
// single still image in a file with an audio-only extension. A file such as an Ogg with
// Theora keeps its real video whatever its extension. -1 when there is none.
int jobVideoStream(const FileInput& input, std::string_view path);

// The bounded-read rule on its own: `consecutiveFailures` failed reads, or the end.
ReadOutcome readOutcome(bool endOfInput, int consecutiveFailures);

// How readToEnd ended.
enum class ReadEnd {
    EndOfInput,  // the input has ended
    GivenUp,     // its reads kept failing (afterEmptyRead)
    Stopped,     // `visit` returned false, or `stopped` returned true
};

// The demux loop of a job that reads a whole source at once: hands each packet, in file order,
// to `visit(PacketPtr)`, which returns false to stop, until the input ends or is given up by
// the bounded-read rule. `stopped()` is asked before every read, failed reads included.
template <class Visit, class Stopped>
ReadEnd readToEnd(FileInput& input, Visit&& visit, Stopped&& stopped) {
    for (;;) {
        if (stopped()) return ReadEnd::Stopped;
        PacketPtr packet = input.read();
        if (!packet) {
            const ReadOutcome read = input.afterEmptyRead();
            if (read == ReadOutcome::Retry) continue;
            return read == ReadOutcome::GiveUp ? ReadEnd::GivenUp : ReadEnd::EndOfInput;
        }
        if (!visit(std::move(packet))) return ReadEnd::Stopped;
    }
}

template <class Visit>
ReadEnd readToEnd(FileInput& input, Visit&& visit) {
    return readToEnd(input, std::forward<Visit>(visit), [] { return false; });
}

}  // namespace tessara
