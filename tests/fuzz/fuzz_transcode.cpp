// libFuzzer target: a transcode of arbitrary file bytes through the C interface, re-encoded
// or copied into the new container. The request (mode, container, codecs, streams, clip)
// follows from a hash of the input, so each input always makes the same one. The output is
// small and the job is stopped after a bounded time; the checks are those every job keeps:
// one final sequence, no report after destroy, no file after a failure before the job ran and
// no temporary file left behind.
#include <tessara2.h>

#include "fuzz_jobs.h"
#include "fuzz_support.h"

namespace {

using tessara::fuzz::reports;

void onState(int state, int subState, int) { reports().state(state, subState); }
void onFinish(int completed, int) { reports().finish(completed); }
void onError(int, const char*, int) { reports().error(); }
void onProgress(float, int) { reports().other(); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    tessara::fuzz::initializeJobs(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input = tessara::fuzz::writeInput(data, size);
    const uint32_t h = tessara::fuzz::hashOf(data, size);
    const bool copy = (h & 1) != 0;
    static const char* const kReencoded[] = {"mp4", "mkv", "avi"};
    static const char* const kCopied[] = {"mkv", "mp4", "ts", "flv", "avi"};
    const std::string name =
        std::string("out.") + (copy ? kCopied[(h >> 1) % 5] : kReencoded[(h >> 1) % 3]);
    const std::string output = tessara::fuzz::scratchDir() + "/" + name;

    TranscodeConfig config{};
    config.inputPath = input.c_str();
    config.outputPath = output.c_str();
    const uint32_t streams = (h >> 4) % 3;  // both, video only, audio only
    config.video = streams != 2;
    config.audio = streams != 1;
    if ((h >> 6) & 1) {
        config.clip = 1;
        config.start = static_cast<int32_t>((h >> 7) % 3) * 300;
        config.end = config.start + 800;
    }
    config.caption = (h >> 9) % 8 == 0;
    config.mode = copy ? TESSARA_MODE_FAST_COPY : TESSARA_MODE_TRANSCODE;
    const VideoConfig video{((h >> 12) & 1) ? TESSARA_FORMAT_MPEG4 : TESSARA_FORMAT_H264, 64, 48,
                            100000, 10.0f};
    const AudioConfig audio{((h >> 13) & 1) ? TESSARA_FORMAT_MP3 : TESSARA_FORMAT_AAC, 1, 22050,
                            32000};

    reports().reset();
    const int handle = Transcoder_create();
    Transcoder_setCommonCallback(handle, onState, onFinish, onError, onProgress, handle);
    const int started = Transcoder_start(handle, &config, &video, &audio);
    if (started == 0) reports().waitForIdle();
    Transcoder_destroy(handle);
    reports().closed();

    // A started job sent exactly one final sequence before its destroy returned.
    if (reports().finals() != (started == 0 ? 1 : 0)) __builtin_trap();
    if (reports().finishes() > 1) __builtin_trap();
    // A job refused or failed before it ran (no finish report) leaves no file. A failure
    // while running may keep a valid file (an input given up after failed reads), which
    // its reports do not tell from a failed write.
    const bool neverRan = started != 0 || (reports().lastFinal() == TESSARA_SUBSTATE_FAILED &&
                                           reports().finishes() == 0);
    if (neverRan && tessara::fuzz::exists(output)) __builtin_trap();
    tessara::fuzz::checkScratch(name);
    return 0;
}
