// FileOutput: the muxer of one output file.
//
// Opened in the constructor: the container is chosen by the short name or else by the path's
// extension, the caller fills each stream, and the header is written. The file is written
// under a hidden temporary name beside the destination, ".NAME.tessara-PID-XXXXXX.EXT" (NAME
// shortened to keep within the folder's name limit), locked while it is written, and only
// renamed over the destination by finish() when it holds packets and reads back. Opening
// first removes such files of the same destination whose process no longer runs; until then whatever is at the path stays as it was,
// and an output that ends without anything worth keeping removes only its temporary file. A
// destination that is not a regular file is never replaced: a device is written directly and
// a folder refuses the opening. An instance that failed to open answers write() with
// "invalid instance." and false. Packets come in the time base each stream had when its
// initialiser returned and are rescaled to the muxer's. Copied packets that the container
// needs in another form (length-prefixed H.264 or HEVC into AVI, which takes start codes)
// pass the bitstream filter that converts them, as the streams' parameters do before the
// header. Used by one thread at a time; the trailer is written once, by finish(), close(),
// discard() or the destructor.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

extern "C" {
#include <libavutil/rational.h>
}

#include "media/handles.h"
#include "media/muxed_dts.h"

struct AVBSFContext;
struct AVCodecContext;
struct AVStream;

namespace tessara {

// Fills a new output stream's codec parameters and time base (and, for a copied stream, its
// frame rates); false aborts the opening.
using StreamPredicate = std::function<bool(AVStream*)>;
// Runs on the output's context once its streams are filled, before the header: the tags and
// chapters that the file carries.
using ContextHook = std::function<void(AVFormatContext*)>;

// The muxer short name for an output extension: "mpegts" for "trp", "mov" for "m4b" and
// "m4r", empty (the file name decides) for any other.
std::string outputFormatFor(std::string_view extension);

// How an output ended, as finish() found it.
enum class OutputEnd {
    Kept,        // the file is in place at the destination
    Empty,       // no packet was written: no file is left
    Unreadable,  // a stream without any packet made the file unreadable: no file is left
    Failed,      // the trailer or the final rename failed, or the output was not open
};

class FileOutput {
public:
    // `formatName` is a muxer short name; empty (or unknown) lets the path's extension decide.
    FileOutput(const std::string& path, unsigned streamCount, const StreamPredicate& initialise,
               const std::string& formatName, const ContextHook& beforeHeader = {});
    // One stream per opened encoder context (borrowed), in stream order, with the encoder's
    // parameters and time base; `extra` (may be empty) runs after that and can refuse.
    FileOutput(const std::string& path, const std::vector<AVCodecContext*>& encoders,
               const StreamPredicate& extra, const std::string& formatName,
               const ContextHook& beforeHeader = {});
    FileOutput(FileOutput&& other) noexcept;
    // Finishes this instance's own file first, as finish() does.
    FileOutput& operator=(FileOutput&& other) noexcept;
    FileOutput(const FileOutput&) = delete;
    FileOutput& operator=(const FileOutput&) = delete;
    ~FileOutput();

    bool isOpen() const { return outputContext_ != nullptr; }
    // Why the opening failed, as logged; empty when it did not fail.
    const std::string& openFailure() const { return openFailure_; }
    // The opened muxer context (borrowed); null when not open.
    AVFormatContext* formatContext() const { return outputContext_.get(); }

    // Rescales the packet (taken over, always released) from its stream's recorded time base
    // and writes it interleaved. False when nothing was written: not open, empty packet, no
    // such stream, or the muxer refused it (then the output stays open).
    bool write(PacketPtr packet);
    // Packets refused by the muxer since opening.
    unsigned writeFailures() const { return writeFailures_; }
    // Packets with data that the muxer took since opening. Without any, most containers'
    // files cannot be read back even with their trailer (Matroska, MP4, MPEG-TS).
    unsigned packetsWritten() const { return packetsWritten_; }
    // True when some stream has not received a packet: demuxers cannot tell such a stream's
    // format, and decoding the file fails on it.
    bool hasEmptyStream() const;

    // Writes the trailer, closes the file and keeps it (renamed over the destination, with
    // the mode and, where the process may, the owner of the file it replaces) only when packets were written and it can be read
    // back; otherwise removes it. A second call does nothing and answers Failed.
    OutputEnd finish();
    // finish(), true only when the file was kept.
    bool close() { return finish() == OutputEnd::Kept; }
    // Closes without keeping anything: the destination stays as it was before the opening.
    void discard();
    // True when a regular file stood at the destination at the opening: finish() replaces it.
    bool replacesFile() const { return replacedMode_ >= 0; }

private:
    // Sets up the conversion that the muxer needs for each stream (none for most), and for
    // AVI a time base of half frames for video that names its frame rate.
    bool attachConversions(AVFormatContext* context);
    // Rescales one packet of a valid stream from its recorded time base and writes it.
    bool writeMuxed(AVPacket* packet);
    // Moves a dts that goes back after the one before, as the muxer needs (MuxedDts).
    void repairDts(AVPacket* packet);
    // Sends the packet through its stream's conversion and writes what comes out.
    bool writeConverted(AVBSFContext* conversion, PacketPtr packet);
    void flushConversions();
    void fail(std::string reason);
    void closeContext(bool& finished);
    void removeWritten();
    void releaseLock();
    bool moveIntoPlace();

    OutputContextPtr outputContext_;
    std::string destination_;  // where the file ends up (a symbolic link resolved)
    std::string writePath_;    // the temporary file, or the destination when written directly
    bool direct_ = false;      // the destination is a device or pipe: written, never removed
    int replacedMode_ = -1;    // permission bits of the regular file being replaced, or -1
    uid_t replacedOwner_ = static_cast<uid_t>(-1);
    gid_t replacedGroup_ = static_cast<gid_t>(-1);
    int lockFd_ = -1;          // holds the temporary file's lock while it is written
    std::string openFailure_;
    std::vector<AVRational> streamTimeBases_;
    unsigned writeFailures_ = 0;
    unsigned packetsWritten_ = 0;
    std::vector<bool> streamWritten_;
    std::vector<BitstreamFilterPtr> conversions_;  // per stream; empty handle: none
    MuxedDts muxedDts_;
};

// True when the file at `path` opens as media and a demuxer can describe each of its streams.
// A closed output can fail this: Matroska keeps a stream that never got a packet, without
// its picture or sample format, and most containers without any packet cannot be read.
bool written_file_is_readable(const std::string& path);

}  // namespace tessara
