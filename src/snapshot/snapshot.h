// Snapshot: one still picture of a video at a given time, scaled and written as MJPEG.
//
// Everything runs on the caller's thread. Each capture builds its own pipeline (input,
// software decoder, filter, encoder, output) and releases it before returning, so a Snapshot
// holds nothing between calls and several threads may each use their own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tessara {

class Snapshot {
public:
    // Results of capture.
    enum Result {
        Ok = 0,
        ConfigError = -1,  // bad request, output naming the input, or input not openable
        NoVideo = -2,
        SeekFailed = -3,
        NotFound = -4,     // the input ended before a suitable picture
        WriteFailed = -5,  // the picture could not be encoded or written
    };

    Snapshot();
    ~Snapshot();
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;

    // `timeMs` counts from the start of the media, as its duration does.
    // Accurate: the first picture at or after `timeMs`, decoded from the key frame before it; a
    // picture followed by a gap longer than a frame stands for that gap, the last one until the
    // media's stated end (at least for its duration), and a damaged picture (marked so, or decoded on a key frame that did not decode)
    // gives way to a clean one shown soon after.
    // Fast (forced above 1,000,000 pixels): the picture of the last key frame at or before it.
    // A width or height of -1 or -2 is taken from the other side at the display shape.
    // An input that cannot seek is read once.
    int capture(const std::string& inputPath, const std::string& outputPath, int64_t timeMs,
                int width, int height, bool fast);

private:
    struct Content;
    std::unique_ptr<Content> content_;
};

}  // namespace tessara
