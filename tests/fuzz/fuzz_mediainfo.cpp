// libFuzzer target: MediaInfo_getInfo on arbitrary file bytes.
#include <cstdio>

#include <tessara2.h>

#include "fuzz_support.h"

// Each input becomes a scratch file, since the call takes a path, and is removed before the next
// run.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    tessara::fuzz::initialize(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = tessara::fuzz::writeInput(data, size);
    MediaInfoRecord info;
    const int result = MediaInfo_getInfo(path.c_str(), &info);
    // Rejecting the bytes with -1 is fine; any other nonzero result traps, so libFuzzer reports
    // the input as a crash.
    if (result != 0 && result != -1) __builtin_trap();
    std::remove(path.c_str());
    return 0;
}
