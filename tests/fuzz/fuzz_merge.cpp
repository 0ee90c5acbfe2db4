// libFuzzer target: a merge of arbitrary file bytes through the C interface, by copying (MP4,
// Matroska) or into FLAC, with the input as the only source or twice in a row. The request
// follows from a hash of the input. The merge is stopped after a bounded time; the checks are
// those every merge keeps: a state 0 report, at most one finish, no report after destroy, no
// file when it failed and no temporary file left behind.
#include <tessara2.h>

#include "fuzz_jobs.h"
#include "fuzz_support.h"

namespace {

using tessara::fuzz::reports;

void onState(int state, int) { reports().state(state, state == 0 ? 100 : 0); }
void onFinish(int completed, int) { reports().finish(completed); }
void onError(int, const char*, int) { reports().error(); }
void onProgress(int, float, int) { reports().other(); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    tessara::fuzz::initializeJobs(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input = tessara::fuzz::writeInput(data, size);
    const uint32_t h = tessara::fuzz::hashOf(data, size);
    static const char* const kOutputs[] = {"mkv", "mp4", "flac"};
    const std::string name = std::string("out.") + kOutputs[(h >> 1) % 3];
    const std::string output = tessara::fuzz::scratchDir() + "/" + name;

    reports().reset();
    const int handle = Merger_create();
    Merger_setCallback(handle, onState, onFinish, onError, onProgress, handle);
    Merger_sourceAdd(handle, input.c_str());
    if ((h >> 3) & 1) Merger_sourceAdd(handle, input.c_str());
    const MergeRequest request{output.c_str()};
    const int started = Merger_start(handle, &request);
    if (started == 0) reports().waitForIdle();
    Merger_destroy(handle);
    reports().closed();

    // Every merge that was accepted ended with a state 0 report before its destroy returned.
    if (started == 0 && reports().idle() == 0) __builtin_trap();
    if (started != 0 && reports().idle() != 0) __builtin_trap();
    if (reports().finishes() > 1) __builtin_trap();
    const bool failed = started != 0 || (reports().errors() > 0 && !reports().completed());
    if (failed && tessara::fuzz::exists(output)) __builtin_trap();
    tessara::fuzz::checkScratch(name);
    return 0;
}
