/*
 * Passes packets to the file until one write fails; that failure stays in refused_, which
 * conclude() weighs before the ending it was asked for.
 */
#include "media/sink.h"

#include "exec/log.h"

namespace tessara {

bool Sink::write(PacketPtr packet) {
    if (refused_) return false;
    if (output_.write(std::move(packet))) return true;
    refused_ = true;
    return false;
}

SinkVerdict Sink::conclude(Ending ending) {
    if (ending == Ending::Failed || refused_) {
        output_.discard();
        return {Ending::Failed, refused_ ? SinkEnd::Refused : SinkEnd::Discarded};
    }
    // Decided before finish(), which would put the partial file in place of the existing one.
    if (ending == Ending::Partial && output_.replacesFile()) {
        log(LogTag::fileOutput, "the part written is not kept: the file at the output path stays as it was.");
        output_.discard();
        return {ending, SinkEnd::Withheld};
    }
    switch (output_.finish()) {
        case OutputEnd::Kept: return {ending, SinkEnd::Kept};
        // A stopped job may end without a file, but Completed and Partial turn into Failed.
        case OutputEnd::Empty: return {ending == Ending::Stopped ? ending : Ending::Failed, SinkEnd::Empty};
        case OutputEnd::Unreadable:
            return {ending == Ending::Stopped ? ending : Ending::Failed, SinkEnd::Unreadable};
        case OutputEnd::Failed: break;
    }
    return {Ending::Failed, SinkEnd::Failed};
}

}  // namespace tessara
