// The mechanics that every job's run steps share, whatever the job does with its packets.
//
// A job runs as a chain of steps on its Job's thread, one packet each: the step asks
// nextTurn() what comes, hands a packet to its own route, writes what its encoders made
// ready through writeReady(), and at the end lets concludeRun() apply the output's rule.
// Everything here is used on the job's thread only.
#pragma once

#include "exec/job.h"
#include "media/file_input.h"
#include "media/handles.h"
#include "media/sink.h"

namespace tessara {

// What a step does with its turn.
enum class StepTurn {
    Stopped,     // the job was stopped, or the library is being unloaded: the run ends
    Paused,      // the job is paused: the step waited a moment and posts itself again
    Packet,      // a packet was read
    Retry,       // a read failed: the next step reads again
    InputEnded,  // the input has ended
    GivenUp,     // reads kept failing without the input ending: the source is given up
};

struct StepRead {
    StepTurn turn = StepTurn::Retry;
    PacketPtr packet;  // Packet: the packet read
};

// Asks the job whether it goes on, then reads the input's next packet under the bounded-read
// rule. At unload the pool waits for its threads, so a paused job would keep one for ever: it
// is taken as stopped then.
StepRead nextTurn(const Job& job, FileInput& input);

// Writes the packets, in order, as stream `outputIndex` of the output; stops at the first
// refusal (the output then refuses every later packet). False exactly when this call's write
// was the one refused.
bool writeReady(Sink& output, PacketList packets, int outputIndex);

// How a job's run ended once its output is concluded.
struct RunEnd {
    JobEnd end;
    SinkVerdict verdict;
};

// Concludes the output for a run that ends as `end` and says how the job ends: as asked
// (Truncated keeps its file as Completed does, unless it would replace a file), or Failed when
// the output's rule failed it.
RunEnd concludeRun(Sink& output, JobEnd end);

}  // namespace tessara
