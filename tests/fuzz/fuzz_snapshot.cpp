// libFuzzer target: Snapshot_accurate and Snapshot_fast on arbitrary file bytes. The mode,
// the time and the picture size follow from a hash of the input, so each input always
// makes the same request.
#include <sys/stat.h>

#include <cstdio>

#include <tessara2.h>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    tessara::fuzz::initialize(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input = tessara::fuzz::writeInput(data, size);
    const std::string output = tessara::fuzz::scratchDir() + "/picture.jpg";
    const uint32_t h = tessara::fuzz::hashOf(data, size);
    SnapshotRequest request{};
    request.time = static_cast<int32_t>((h >> 1) % 4) * 700;
    request.inputPath = input.c_str();
    request.outputPath = output.c_str();
    request.width = 32 + static_cast<int32_t>((h >> 3) % 3) * 48;
    request.height = 24 + static_cast<int32_t>((h >> 5) % 3) * 36;
    const int result = (h & 1) != 0 ? Snapshot_fast(&request) : Snapshot_accurate(&request);
    if (result > TESSARA_SNAPSHOT_OK || result < TESSARA_SNAPSHOT_WRITE_FAILED) __builtin_trap();
    // A failed capture must leave no picture behind.
    struct stat st;
    if (result != TESSARA_SNAPSHOT_OK && ::stat(output.c_str(), &st) == 0) __builtin_trap();
    std::remove(output.c_str());
    std::remove(input.c_str());
    return 0;
}
