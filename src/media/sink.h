// Sink: the output side of every job, over one FileOutput.
//
// It holds the two rules that each job's output keeps the same way. A packet that did not get
// into the file is lost from it whatever comes after, so the first refused write refuses every
// later one and the job is to end; such an output is never kept. And a job ends its output
// through conclude(): nothing written, no file. Used by one thread at a time.
#pragma once

#include <string>
#include <utility>

#include "media/file_output.h"
#include "media/handles.h"

namespace tessara {

// How a job came to its end, before and after the rule of its output. Partial: the input was
// given up before its end, and the job fails with what was written before.
enum class Ending { Completed, Stopped, Failed, Partial };

// What became of a job's file at its end.
enum class SinkEnd {
    Kept,        // the file is in place at the destination
    Empty,       // no packet was written: no file is left
    Unreadable,  // a stream without any packet made the file unreadable: no file is left
    Failed,      // the trailer or the final rename failed, or the output was not open
    Refused,     // the muxer refused a packet: nothing is kept
    Discarded,   // the job failed before its end: nothing is kept
    Withheld,    // a partial job's file was not kept, for a file stood at the destination
};

// What conclude() made of a job's end: how the job ends and what became of its file.
struct SinkVerdict {
    Ending ending;
    SinkEnd written;

    // The job ran to its end, or was stopped, and no packet of it is in a file.
    bool nothingWritten() const {
        return written == SinkEnd::Empty || written == SinkEnd::Unreadable ||
               written == SinkEnd::Withheld;
    }
};

class Sink {
public:
    // Opens the output as FileOutput's constructors do.
    template <typename... Args>
    explicit Sink(Args&&... args) : output_(std::forward<Args>(args)...) {}

    bool isOpen() const { return output_.isOpen(); }
    const std::string& openFailure() const { return output_.openFailure(); }
    // The opened muxer context (borrowed); null when not open.
    AVFormatContext* formatContext() const { return output_.formatContext(); }

    // Writes the packet (taken over, always released); false when it was not written, now
    // or by an earlier refusal.
    bool write(PacketPtr packet);
    // True once a write failed: the job is to end as failed.
    bool refused() const { return refused_; }

    // The one rule by which every job ends its output. A job that failed, or whose packets
    // were refused, keeps nothing and fails. Otherwise the file is finished; one that is not
    // left in place (no packet, unreadable, trailer or rename failed) fails the job, except
    // after a stop, which keeps its own reports with or without a file. A partial job keeps
    // its file only where it replaces nothing: a file at the destination stays as it was.
    SinkVerdict conclude(Ending ending);
    // Closes without keeping anything, as after a failure.
    void discard() { output_.discard(); }

private:
    FileOutput output_;
    bool refused_ = false;
};

}  // namespace tessara
