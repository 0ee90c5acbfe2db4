// Media information of streams whose length the container does not state: the packets' times
// tell it, and a stream that sends its pictures and sound in bursts keeps the stretches
// between them; a raw stream's made-up times count its pictures at its rate.
#include <gtest/gtest.h>

#include <tessara2.h>

#include "support/test_support.h"

namespace {

using namespace tessara::test;

struct RawInfoCase {
    const char* name;
    const char* file;
    int durationMs;
    int toleranceMs;
};

TEST(RawInfo, TheDurationIsThePacketsSpan) {
    const RawInfoCase cases[] = {
        // sound to 4.2 s, the last pictures at 4.0 s: the durations alone sum to 0.6 s
        {"Matroska without a Duration, in bursts", "rawinfo_bursts.mkv", 4200, 50},
        {"raw H.264 of one picture at 24 fps", "rawinfo_one.h264", 41, 2},
        {"raw H.264 of 2 s at 25 fps", "raw.h264", 2000, 2},
    };
    for (const RawInfoCase& c : cases) {
        SCOPED_TRACE(c.name);
        MediaInfoRecord info{};
        ASSERT_EQ(MediaInfo_getInfo(fixture(c.file).c_str(), &info), 0);
        EXPECT_NEAR(info.duration, c.durationMs, c.toleranceMs);
    }
}

}  // namespace
