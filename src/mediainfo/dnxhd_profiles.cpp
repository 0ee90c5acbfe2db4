/*
 * Keeps the DNxHD profiles as a constant array and picks one for a picture size and bit rate. The
 * first call of instance() constructs the table object, which formats all rows into one text and
 * traces it; later calls return the same object. Lookups read the constant array and not a member,
 * so the object holds no data of its own.
 */
#include "mediainfo/dnxhd_profiles.h"

#include "exec/log.h"
#include "exec/trace_lines.h"

#include <array>
#include <string>

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace tessara {
namespace {

constexpr int kYuv422p = AV_PIX_FMT_YUV422P;

// This helper and the next fix the scan flag and the pixel format, so a row states just its size,
// Mbit/s and frame rate as a fraction.
constexpr DnxhdProfile progressive(int width, int height, int mbps, int num, int den) {
    return {width, height, 0, mbps, kYuv422p, num, den};
}
constexpr DnxhdProfile interlaced(int width, int height, int mbps, int num, int den) {
    return {width, height, 1, mbps, kYuv422p, num, den};
}

// Row order is part of the behaviour, since a lookup takes the first match. The first row of a
// size is also its fallback: 175 Mbit/s at 24000/1001 for 1920x1080, the interlaced 120 Mbit/s row
// for 1440x1080. Sorting the rows or putting a new one at the head of its size changes which
// profile existing jobs get.
constexpr std::array<DnxhdProfile, 58> kProfiles = {{
    progressive(1920, 1080, 175, 24000, 1001),
    progressive(1920, 1080, 185, 25, 1),
    progressive(1920, 1080, 365, 50, 1),
    progressive(1920, 1080, 440, 60000, 1001),
    progressive(1920, 1080, 115, 24000, 1001),
    progressive(1920, 1080, 120, 25, 1),
    progressive(1920, 1080, 145, 30000, 1001),
    progressive(1920, 1080, 240, 50, 1),
    progressive(1920, 1080, 290, 60000, 1001),
    progressive(1920, 1080, 175, 24000, 1001),
    progressive(1920, 1080, 185, 25, 1),
    progressive(1920, 1080, 220, 30000, 1001),
    progressive(1920, 1080, 365, 50, 1),
    progressive(1920, 1080, 440, 60000, 1001),

    interlaced(1920, 1080, 185, 25, 1),
    interlaced(1920, 1080, 220, 30000, 1001),
    interlaced(1920, 1080, 120, 25, 1),
    interlaced(1920, 1080, 145, 30000, 1001),
    interlaced(1920, 1080, 185, 25, 1),
    interlaced(1920, 1080, 220, 30000, 1001),

    interlaced(1440, 1080, 120, 25, 1),
    interlaced(1440, 1080, 145, 30000, 1001),

    progressive(1280, 720, 90, 24000, 1001),
    progressive(1280, 720, 90, 25, 1),
    progressive(1280, 720, 180, 50, 1),
    progressive(1280, 720, 220, 60000, 1001),
    progressive(1280, 720, 90, 24000, 1001),
    progressive(1280, 720, 90, 25, 1),
    progressive(1280, 720, 110, 30000, 1001),
    progressive(1280, 720, 180, 50, 1),
    progressive(1280, 720, 220, 60000, 1001),
    progressive(1280, 720, 60, 24000, 1001),
    progressive(1280, 720, 60, 25, 1),
    progressive(1280, 720, 75, 30000, 1001),
    progressive(1280, 720, 120, 50, 1),
    progressive(1280, 720, 145, 60000, 1001),

    progressive(1920, 1080, 36, 24000, 1001),
    progressive(1920, 1080, 36, 25, 1),
    progressive(1920, 1080, 45, 30000, 1001),
    progressive(1920, 1080, 75, 50, 1),
    progressive(1920, 1080, 90, 60000, 1001),
    progressive(1920, 1080, 350, 24000, 1001),
    progressive(1920, 1080, 390, 25, 1),
    progressive(1920, 1080, 440, 30000, 1001),
    progressive(1920, 1080, 730, 50, 1),
    progressive(1920, 1080, 880, 60000, 1001),

    progressive(960, 720, 42, 0, 0),
    progressive(960, 720, 60, 0, 0),
    progressive(960, 720, 75, 0, 0),
    progressive(960, 720, 115, 0, 0),

    progressive(1440, 1080, 63, 0, 0),
    progressive(1440, 1080, 84, 0, 0),
    progressive(1440, 1080, 100, 0, 0),
    progressive(1440, 1080, 110, 0, 0),

    interlaced(1440, 1080, 80, 0, 0),
    interlaced(1440, 1080, 90, 0, 0),
    interlaced(1440, 1080, 100, 0, 0),
    interlaced(1440, 1080, 110, 0, 0),
}};

// The whole table as one text, so that it reaches standard error in one write.
std::string tableText() {
    std::string text;
    for (const DnxhdProfile& p : kProfiles) {
        appendDnxhdTableRow(text, p.width, p.height, p.interlaced, p.bitRateMbps, p.pixelFormat,
                            p.frameRateNum, p.frameRateDen);
    }
    return text;
}

}  // namespace

DnxhdProfileTable::DnxhdProfileTable() { traceDnxhdTable(tableText()); }

const DnxhdProfileTable& DnxhdProfileTable::instance() {
    static const DnxhdProfileTable table;
    return table;
}

// The span points into the constant array, so it stays valid for the whole run of the program.
std::span<const DnxhdProfile> DnxhdProfileTable::records() const { return kProfiles; }

int DnxhdProfileTable::findDnxhdProfile(int width, int height, int64_t bitRate,
                                        DnxhdProfile& out) const {
    // Remembers the first row of the right size while the search goes on for an exact bit rate.
    // 1280x720 at 110000000 finds the 110 Mbit/s row; at 8000000 nothing matches and the first
    // 1280x720 row, 90 Mbit/s at 24000/1001, is the answer.
    const DnxhdProfile* sameSize = nullptr;
    for (const DnxhdProfile& p : kProfiles) {
        if (p.width != width || p.height != height) continue;
        // The frame rate and scan type play no part in the match: 1920x1080 at 440000000 gives the
        // 60000/1001 row, although a 30000/1001 row with the same bit rate follows further down.
        if (int64_t{p.bitRateMbps} * 1000000 == bitRate) {
            out = p;
            return 0;
        }
        if (sameSize == nullptr) sameSize = &p;
    }
    if (sameSize == nullptr) return -1;
    out = *sameSize;
    return 0;
}

}  // namespace tessara
