/*
 * Reads, writes and ends a job's run one step at a time. nextTurn() looks at the job's state
 * before it touches the input, so a stopped or paused job takes no packet. A write refused in
 * writeReady() stays recorded in the Sink, and concludeRun() then returns Failed whatever end was
 * asked for.
 */
#include "media/pipeline_step.h"

#include <chrono>
#include <thread>
#include <utility>

extern "C" {
#include <libavcodec/packet.h>
}

#include "exec/thread_pool.h"
#include "media/job_codes.h"

namespace tessara {
namespace {

// How long a paused job's step waits before it posts itself again.
constexpr std::chrono::milliseconds kPausedWait{100};

Ending askedEnding(JobEnd end) {
    switch (end) {
        case JobEnd::Failed:
        case JobEnd::SetupFailed: return Ending::Failed;
        case JobEnd::Stopped: return Ending::Stopped;
        case JobEnd::Truncated: return Ending::Partial;
        case JobEnd::Completed: break;
    }
    return Ending::Completed;
}

}  // namespace

StepRead nextTurn(const Job& job, FileInput& input) {
    const int state = job.state();
    if (state == kStateIdle || ThreadPool::unloading()) return {StepTurn::Stopped, {}};
    if (state == kStatePaused) {
        // This blocks the job's thread, so a resume or stop may go unnoticed for about 100 ms.
        std::this_thread::sleep_for(kPausedWait);
        return {StepTurn::Paused, {}};
    }
    if (PacketPtr packet = input.read()) return {StepTurn::Packet, std::move(packet)};
    switch (input.afterEmptyRead()) {
        case ReadOutcome::EndOfInput: return {StepTurn::InputEnded, {}};
        case ReadOutcome::GiveUp: return {StepTurn::GivenUp, {}};
        case ReadOutcome::Retry: break;
    }
    return {StepTurn::Retry, {}};
}

bool writeReady(Sink& output, PacketList packets, int outputIndex) {
    for (PacketPtr& packet : packets) {
        // An earlier refusal gives true here, so callers learn of it from refused(), not from this
        // result.
        if (output.refused()) return true;
        packet->stream_index = outputIndex;
        if (!output.write(std::move(packet))) return false;
    }
    return true;
}

RunEnd concludeRun(Sink& output, JobEnd end) {
    const SinkVerdict verdict = output.conclude(askedEnding(end));
    // SetupFailed comes back as Failed too, while Truncated stays Truncated even when its file is
    // withheld.
    return {verdict.ending == Ending::Failed ? JobEnd::Failed : end, verdict};
}

}  // namespace tessara
