// DnxhdProfileTable: the DNxHD profiles that MXF outputs are encoded with.
//
// A fixed list of 58 profiles in a fixed order, duplicates included. It is built on first use
// (thread-safe; the build writes every record to standard error once per process) and
// read-only afterwards, so lookups from any thread need no lock.
#pragma once

#include <cstdint>
#include <span>

namespace tessara {

struct DnxhdProfile {
    int width = 0;
    int height = 0;
    int interlaced = 0;   // 0 or 1
    int bitRateMbps = 0;  // Mbit/s
    int pixelFormat = 0;  // AV_PIX_FMT_YUV422P for every record
    int frameRateNum = 0;  // 0/0: no frame rate
    int frameRateDen = 0;
};

class DnxhdProfileTable {
public:
    static const DnxhdProfileTable& instance();

    // The first record of that size whose Mbit/s x 1000000 equals `bitRate` (bit/s), else the
    // first of that size whatever its bit rate: 0 with the record copied to `out`. -1 when no
    // record has that size (`out` unchanged).
    int findDnxhdProfile(int width, int height, int64_t bitRate, DnxhdProfile& out) const;

    std::span<const DnxhdProfile> records() const;

private:
    DnxhdProfileTable();
};

}  // namespace tessara
