/*
 * Pins down two shared tables, the DNxHD profiles and the codec and container limits, first by
 * their contents and then through their lookups. The DNxHD rows are written out here a second
 * time, so a change to that table has to be made in both places. Lookups that can fail get an
 * output filled with marker values, which must survive the failure. Adjusted audio bit rates and
 * sample rates are judged by opening the real FFmpeg encoder with them. The race for the first use
 * runs in a child process, since earlier tests may already have built the tables in this one.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/pixfmt.h>
}

#include "media/compat.h"
#include "mediainfo/dnxhd_profiles.h"
#include "mediainfo/limits_table.h"
#include "support/test_support.h"

namespace tessara {

// GoogleTest picks this up by argument-dependent lookup, for failed comparisons and for
// PrintToString in the traces. It therefore sits in tessara itself and not in the unnamed
// namespace below, where that lookup would miss it.
void PrintTo(const VideoSettings& v, std::ostream* os) {
    *os << "{codec " << v.codecId << ", " << v.width << "x" << v.height << ", " << v.bitRate
        << " bit/s, " << v.frameRate << " (" << v.frameRateNum << "/" << v.frameRateDen << ")}";
}

void PrintTo(const AudioSettings& a, std::ostream* os) {
    *os << "{codec " << a.codecId << ", " << a.channels << " ch, " << a.sampleRate << " Hz, "
        << a.bitRate << " bit/s}";
}

namespace {

// --- DNxHD profiles -------------------------------------------------------------------------

struct ProfileGroup {
    // A group holds what a run of consecutive records has in common. Groups follow table order and
    // are not merged by size: progressive 1920x1080 occurs twice, as records 1 to 14 and again as
    // 37 to 46.
    int width;
    int height;
    int interlaced;
    std::vector<std::array<int, 3>> rates;  // Mbit/s, frame-rate numerator, denominator
};

// Expands the groups into flat records, in order. The group sizes are 14, 6, 2, 14, 10, 4, 4 and
// 4, which add up to 58; the lookup test's record numbers count along this sequence, so inserting
// a rate shifts every later number. The last three groups carry 0/0 as their frame rate.
std::vector<DnxhdProfile> expectedProfiles() {
    const ProfileGroup groups[] = {
        {1920, 1080, 0,
         {{175, 24000, 1001}, {185, 25, 1}, {365, 50, 1}, {440, 60000, 1001},
          {115, 24000, 1001}, {120, 25, 1}, {145, 30000, 1001}, {240, 50, 1},
          {290, 60000, 1001}, {175, 24000, 1001}, {185, 25, 1}, {220, 30000, 1001},
          {365, 50, 1}, {440, 60000, 1001}}},
        {1920, 1080, 1,
         {{185, 25, 1}, {220, 30000, 1001}, {120, 25, 1}, {145, 30000, 1001}, {185, 25, 1},
          {220, 30000, 1001}}},
        {1440, 1080, 1, {{120, 25, 1}, {145, 30000, 1001}}},
        {1280, 720, 0,
         {{90, 24000, 1001}, {90, 25, 1}, {180, 50, 1}, {220, 60000, 1001}, {90, 24000, 1001},
          {90, 25, 1}, {110, 30000, 1001}, {180, 50, 1}, {220, 60000, 1001}, {60, 24000, 1001},
          {60, 25, 1}, {75, 30000, 1001}, {120, 50, 1}, {145, 60000, 1001}}},
        {1920, 1080, 0,
         {{36, 24000, 1001}, {36, 25, 1}, {45, 30000, 1001}, {75, 50, 1}, {90, 60000, 1001},
          {350, 24000, 1001}, {390, 25, 1}, {440, 30000, 1001}, {730, 50, 1},
          {880, 60000, 1001}}},
        {960, 720, 0, {{42, 0, 0}, {60, 0, 0}, {75, 0, 0}, {115, 0, 0}}},
        {1440, 1080, 0, {{63, 0, 0}, {84, 0, 0}, {100, 0, 0}, {110, 0, 0}}},
        {1440, 1080, 1, {{80, 0, 0}, {90, 0, 0}, {100, 0, 0}, {110, 0, 0}}},
    };
    std::vector<DnxhdProfile> profiles;
    for (const ProfileGroup& g : groups) {
        for (const auto& r : g.rates) {
            // The pixel format is the same for every record, so it is filled in here and not
            // listed per group.
            profiles.push_back({g.width, g.height, g.interlaced, r[0], AV_PIX_FMT_YUV422P, r[1], r[2]});
        }
    }
    return profiles;
}

// Puts all seven fields on one line, in the format the table itself writes when it is built; the
// first-use test compares the two texts byte for byte, so spacing and newline matter. Seven ints
// of at most 11 characters, six spaces, the newline and the terminator need 85 bytes, which fits
// the buffer.
std::string describe(const DnxhdProfile& p) {
    char text[96];
    std::snprintf(text, sizeof(text), "%d %d %d %d %d %d %d\n", p.width, p.height, p.interlaced,
                  p.bitRateMbps, p.pixelFormat, p.frameRateNum, p.frameRateDen);
    return text;
}

TEST(DnxhdProfileTable, HoldsTheFiftyEightProfilesInOrder) {
    const auto records = DnxhdProfileTable::instance().records();
    const std::vector<DnxhdProfile> expected = expectedProfiles();
    // Checks the list in this file before the table, so that a slip in the groups is not mistaken
    // for a wrong table. Both size checks are fatal because the loop indexes the two lists
    // together.
    ASSERT_EQ(expected.size(), 58u);
    ASSERT_EQ(records.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(describe(records[i]), describe(expected[i])) << "record " << i + 1;
    }
}

struct ProfileLookup {
    int width;
    int height;
    int64_t bitRate;
    int record;  // 1-based table position, 0 for none
};

// A lookup tries size plus exact bit rate, then falls back to the first record of that size, and
// fails only when the size is absent. For 1280x720 at 60 Mbit/s the groups before it hold 14 + 6 +
// 2 = 22 records and the rate is the tenth of its group, hence record 32. For 960x720 at -1 no
// rate matches, so the first of that size, 47, is returned.
TEST(DnxhdProfileTable, FindsExactBitRateFirstThenFirstOfTheSize) {
    const ProfileLookup lookups[] = {
        {1920, 1080, 185000000, 2},   // 185 Mbit/s, 25/1
        {1920, 1080, 175000000, 1},   // duplicates: the first one wins
        {1920, 1080, 1000, 1},        // no such bit rate: first 1920x1080
        {1920, 1080, 880000000, 46},
        {1920, 1080, 185000000LL + (1LL << 32), 1},  // not taken for 185 Mbit/s modulo 2^32
        {1440, 1080, 120000000, 21},  // interlaced flag plays no part
        {1440, 1080, 63000000, 51},
        {1440, 1080, 0, 21},
        {1280, 720, 60000000, 32},
        {960, 720, 115000000, 50},
        {960, 720, -1, 47},
        {720, 576, 185000000, 0},
        {720, 576, 0, 0},
        {1080, 1920, 185000000, 0},
    };
    const DnxhdProfileTable& table = DnxhdProfileTable::instance();
    for (const ProfileLookup& l : lookups) {
        SCOPED_TRACE(std::to_string(l.width) + "x" + std::to_string(l.height) + " at " +
                     std::to_string(l.bitRate));
        // Seven different values, so that a failed lookup which writes even one field, or swaps
        // two, shows up in the text.
        DnxhdProfile out{1, 2, 3, 4, 5, 6, 7};
        const int rc = table.findDnxhdProfile(l.width, l.height, l.bitRate, out);
        if (l.record == 0) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(describe(out), "1 2 3 4 5 6 7\n");  // left alone
        } else {
            EXPECT_EQ(rc, 0);
            // The expected record is counted from 1, the span from 0.
            EXPECT_EQ(describe(out), describe(table.records()[l.record - 1]));
        }
    }
}

// Runs in a fresh process (the tables must not exist yet): threads race to the first use.
// Exit code 0 when the profiles were written once, in order, and every thread saw one table.
[[noreturn]] void raceToFirstUse() {
    constexpr int kThreads = 16;
    // Holds the threads back until all are started; without the gate the first thread could finish
    // building the tables before the last one exists.
    std::atomic<bool> go{false};
    // Sized up front, and each thread writes only its own element, so no lock is needed. The joins
    // make the values visible to the main thread.
    std::vector<const void*> dnxhd(kThreads), limits(kThreads);
    std::vector<int> found(kThreads);
    std::string text;
    {
        // Has to be in place before any thread starts, because the profiles are written during the
        // first use.
        test::CaptureFd capture;
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                while (!go.load()) std::this_thread::yield();
                DnxhdProfile out;
                // Contributes 1 when the lookup succeeds and yields the 185 Mbit/s record, which
                // also shows that no thread sees a half-filled table.
                found[i] = DnxhdProfileTable::instance().findDnxhdProfile(1920, 1080, 185000000, out) == 0 &&
                           out.bitRateMbps == 185;
                dnxhd[i] = &DnxhdProfileTable::instance();
                const VideoSettings hevc{AV_CODEC_ID_HEVC, 32, 32, 1, 1.0f, 1, 1};
                // A 32x32 HEVC picture is below the 64-pixel minimum, so a refusal is the right
                // answer and adds the second point; a correct thread ends with 2.
                found[i] += LimitsTable::instance().checkVideo("mp4", hevc) ? 0 : 1;
                limits[i] = &LimitsTable::instance();
            });
        }
        go = true;
        for (std::thread& t : threads) t.join();
        // Read only after the joins, so that the output of every thread is included.
        text = capture.text();
    }
    std::string expected;
    for (const DnxhdProfile& p : expectedProfiles()) expected += describe(p);
    // The exit code is a bit mask: 1 for wrong or repeated table text, 2 for threads that disagree
    // or got a wrong answer, 3 for both.
    int failures = text == expected ? 0 : 1;
    for (int i = 0; i < kThreads; ++i) {
        if (dnxhd[i] != dnxhd[0] || limits[i] != limits[0] || found[i] != 2) failures |= 2;
    }
    if (failures != 0) std::fprintf(stderr, "failures %d, table text:\n%s", failures, text.c_str());
    std::fflush(stderr);
    // Leaves without running static destructors or exit handlers, so the result depends on the
    // race alone. Stdio buffers need not be flushed on this path, hence the explicit flush before
    // it.
    std::_Exit(failures);
}

TEST(TablesFirstUse, BuildsEachTableOnceAndWritesTheProfilesOnce) {
    // The threadsafe style starts the test binary anew for the child, whereas the fast style forks
    // this process and would inherit tables built by earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The empty pattern matches any stderr output, so the exit code alone decides.
    EXPECT_EXIT(raceToFirstUse(), ::testing::ExitedWithCode(0), "");
}

// --- Codec and container limits -------------------------------------------------------------

VideoSettings video(AVCodecID codec, int width, int height, int bitRate = 500000,
                    float frameRate = 25.0f) {
    // The fraction is the frame rate cut to a whole number over 1: 25.0 gives 25/1, but 7.5 gives
    // 7/1. That suffices for inputs whose rate plays no part in the check.
    return {codec, width, height, bitRate, frameRate, static_cast<int>(frameRate), 1};
}

// Takes the sample rate before the channels, the reverse of the order in AudioSettings, so that
// most cases can leave the channels and bit rate at their defaults.
AudioSettings audio(AVCodecID codec, int sampleRate, int channels = 2, int bitRate = 128000) {
    return {codec, channels, sampleRate, bitRate};
}

// Seven is the sum of two video codecs, three audio codecs and one FLV record each for video and
// audio. The counts are asserted fatally because the records are then read by index.
TEST(LimitsTable, HoldsSevenRecordsWithTheirListsInOrder) {
    const LimitsTable& table = LimitsTable::instance();
    ASSERT_EQ(table.videoCodecs().size(), 2u);
    ASSERT_EQ(table.audioCodecs().size(), 3u);
    ASSERT_EQ(table.videoContainers().size(), 1u);
    ASSERT_EQ(table.audioContainers().size(), 1u);

    EXPECT_EQ(table.videoCodecs()[0].codecId, AV_CODEC_ID_HEVC);
    const VideoLimits& h263 = table.videoCodecs()[1];
    EXPECT_EQ(h263.codecId, AV_CODEC_ID_H263);
    std::vector<std::pair<int, int>> sizes;
    // Copied into pairs so that the whole list can be compared, order included, and printed on
    // failure.
    for (const FrameSize& s : h263.sizes) sizes.emplace_back(s.width, s.height);
    EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>{
                         {128, 96}, {176, 144}, {352, 288}, {704, 576}, {1408, 1152}}));

    // Row i belongs to codecs[i] below, so the two lists must be kept in step. Vector equality
    // also fixes the order of the rates.
    const std::vector<std::vector<int>> rates = {
        {44100, 48000, 32000, 22050, 24000, 16000, 11025, 12000, 8000},
        {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350},
        {48000, 44100, 32000},
    };
    const AVCodecID codecs[] = {AV_CODEC_ID_MP3, AV_CODEC_ID_AAC, AV_CODEC_ID_AC3};
    for (size_t i = 0; i < 3; ++i) {
        const AudioLimits& limits = table.audioCodecs()[i];
        EXPECT_EQ(limits.codecId, codecs[i]);
        EXPECT_EQ(limits.sampleRates, rates[i]);
        // An empty list sets no limit; that is why AAC with 6 channels at 1 bit/s passes in the
        // check test.
        EXPECT_TRUE(limits.channels.empty() && limits.bitRates.empty());
        EXPECT_EQ(limits.defaults, audio(codecs[i], 44100));
    }

    const ContainerVideoLimits& flvVideo = table.videoContainers()[0];
    EXPECT_EQ(flvVideo.container, "flv");
    EXPECT_EQ(flvVideo.codecs.size(), 9u);
    // The FLV limits are not tied to one codec: the codec list decides which codecs may enter, and
    // the limits then apply to those.
    EXPECT_EQ(flvVideo.limits.codecId, AV_CODEC_ID_NONE);
    const ContainerAudioLimits& flvAudio = table.audioContainers()[0];
    EXPECT_EQ(flvAudio.container, "flv");
    EXPECT_EQ(flvAudio.codecs.size(), 10u);
    EXPECT_EQ(flvAudio.limits.sampleRates, (std::vector<int>{44100, 22050, 11025}));
}

struct VideoCheck {
    const char* container;
    VideoSettings settings;
    bool fits;
};

// A setting fits only if both the codec's record and the container's accept it, and a missing
// record refuses nothing, so MPEG-4 in an unnamed container passes even at 0x0. HEVC sides may run
// from 64 to 8000 inclusive: 64x8000 fits, while 8001x64 and 64x63 each miss by one. H.263 needs
// an exact size from its list, whatever the bit rate or frame rate.
TEST(LimitsTable, CheckVideoAppliesCodecThenContainerLimits) {
    const VideoCheck checks[] = {
        {"mp4", video(AV_CODEC_ID_H263, 320, 240), false},
        {"mp4", video(AV_CODEC_ID_H263, 352, 288), true},
        {"3gp", video(AV_CODEC_ID_H263, 1408, 1152, 1, 7.5f), true},
        {"mp4", video(AV_CODEC_ID_HEVC, 32, 32), false},
        {"mp4", video(AV_CODEC_ID_HEVC, 9000, 9000), false},
        {"mp4", video(AV_CODEC_ID_HEVC, 64, 8000), true},
        {"mkv", video(AV_CODEC_ID_HEVC, 8001, 64), false},
        {"mkv", video(AV_CODEC_ID_HEVC, 64, 63), false},
        {"flv", video(AV_CODEC_ID_H264, 12345, 7, 1, 7.3f), true},
        {"flv", video(AV_CODEC_ID_HEVC, 1920, 1080), false},  // not an FLV codec
        {"flv", video(AV_CODEC_ID_H263, 320, 240), false},   // H.263's own sizes still apply
        {"flv", video(AV_CODEC_ID_FLV1, 540, 960), true},
        {"FLV", video(AV_CODEC_ID_HEVC, 1920, 1080), true},  // names compare case-sensitively
        {"avi", video(AV_CODEC_ID_MPEG4, 1, 1, 1, 1000.0f), true},
        {"", video(AV_CODEC_ID_MPEG4, 0, 0, 0, 0.0f), true},
    };
    for (const VideoCheck& c : checks) {
        SCOPED_TRACE(::testing::PrintToString(c.settings) + " in \"" + c.container + "\"");
        EXPECT_EQ(LimitsTable::instance().checkVideo(c.container, c.settings), c.fits);
    }
}

struct VideoReplacement {
    const char* container;
    VideoSettings current;
    int result;
    VideoSettings replacement;
};

// FLV answers with its own default, FLV1 at 540x960, even for H.263, which has a codec record of
// its own. Elsewhere the codec's record decides, and the size depends on the request: H.263 at
// 320x240 becomes 352x288, and HEVC at 32x32 is raised to 64x64. Bit rate and frame rate are not
// kept: 1 bit/s at 60 becomes 500000 at 25. MPEG-4 in MP4 has neither record, so the result is -1.
TEST(LimitsTable, VideoDefaultsFollowTheContainerElseTheCodec) {
    const VideoSettings untouched = video(AV_CODEC_ID_NONE, -1, -1, -1, -1.0f);
    const VideoReplacement cases[] = {
        {"mp4", video(AV_CODEC_ID_H263, 320, 240), 0, video(AV_CODEC_ID_H263, 352, 288)},
        {"mp4", video(AV_CODEC_ID_H263, 1920, 1080), 0, video(AV_CODEC_ID_H263, 176, 144)},
        {"mp4", video(AV_CODEC_ID_H263, 100, 5000), 0, video(AV_CODEC_ID_H263, 128, 96)},
        {"mp4", video(AV_CODEC_ID_H263, 1408, 1152, 9, 60.0f), 0, video(AV_CODEC_ID_H263, 176, 144)},
        {"mp4", video(AV_CODEC_ID_HEVC, 32, 32, 1, 60.0f), 0, video(AV_CODEC_ID_HEVC, 64, 64)},
        {"mp4", video(AV_CODEC_ID_HEVC, 9000, 9000), 0, video(AV_CODEC_ID_HEVC, 9000, 9000)},
        {"mkv", video(AV_CODEC_ID_HEVC, 32, 9000), 0, video(AV_CODEC_ID_HEVC, 64, 9000)},
        {"flv", video(AV_CODEC_ID_HEVC, 1920, 1080), 0, video(AV_CODEC_ID_FLV1, 540, 960)},
        {"flv", video(AV_CODEC_ID_H263, 320, 240), 0, video(AV_CODEC_ID_FLV1, 540, 960)},
        {"flv", video(AV_CODEC_ID_MPEG4, 320, 240), 0, video(AV_CODEC_ID_FLV1, 540, 960)},
        {"mp4", video(AV_CODEC_ID_MPEG4, 320, 240), -1, untouched},
    };
    for (const VideoReplacement& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.current) + " in \"" + c.container + "\"");
        VideoSettings out = untouched;
        EXPECT_EQ(LimitsTable::instance().videoDefaults(c.container, c.current, out), c.result);
        // Compared for failures too: with -1 the output must still hold the marker values.
        EXPECT_EQ(out, c.replacement);
    }
}

struct AudioCheck {
    const char* container;
    AudioSettings settings;
    bool fits;
};

// Both records count here as well. AAC itself allows 48000 Hz, but FLV takes only 44100, 22050 and
// 11025, so that pair fails; Nellymoser is admitted by FLV's codec list and still fails at 8000
// Hz. FLAC has no record, so 192000 Hz with 8 channels passes.
TEST(LimitsTable, CheckAudioAppliesCodecThenContainerLimits) {
    const AudioCheck checks[] = {
        {"mp4", audio(AV_CODEC_ID_AAC, 44100), true},
        {"flv", audio(AV_CODEC_ID_AAC, 44100, 6, 1), true},
        {"flv", audio(AV_CODEC_ID_AAC, 48000), false},
        {"m4a", audio(AV_CODEC_ID_AAC, 7350), true},
        {"m4a", audio(AV_CODEC_ID_AAC, 192000), false},
        {"mp3", audio(AV_CODEC_ID_MP3, 96000), false},
        {"mp3", audio(AV_CODEC_ID_MP3, 8000, 1, 8000), true},
        {"ac3", audio(AV_CODEC_ID_AC3, 22050), false},
        {"ac3", audio(AV_CODEC_ID_AC3, 32000), true},
        {"flv", audio(AV_CODEC_ID_VORBIS, 44100), false},  // not an FLV codec
        {"flv", audio(AV_CODEC_ID_PCM_S16LE, 11025), true},
        {"flv", audio(AV_CODEC_ID_NELLYMOSER, 8000), false},  // FLV rates still apply
        {"flac", audio(AV_CODEC_ID_FLAC, 192000, 8), true},
    };
    for (const AudioCheck& c : checks) {
        SCOPED_TRACE(::testing::PrintToString(c.settings) + " in \"" + c.container + "\"");
        EXPECT_EQ(LimitsTable::instance().checkAudio(c.container, c.settings), c.fits);
    }
}

struct AudioReplacement {
    const char* container;
    AudioSettings current;
    int result;
    AudioSettings replacement;
};

// The replacement is a complete set of defaults, not a repair of the one bad value: AC-3 at 22050
// Hz with 6 channels and 640000 bit/s comes back as 44100 Hz, stereo, 128000 bit/s. In FLV even
// the codec changes, to MP3.
TEST(LimitsTable, AudioDefaultsFollowTheContainerElseTheCodec) {
    const AudioSettings untouched{AV_CODEC_ID_NONE, -1, -1, -1};
    const AudioReplacement cases[] = {
        {"flv", audio(AV_CODEC_ID_AAC, 48000), 0, audio(AV_CODEC_ID_MP3, 44100)},
        {"flv", audio(AV_CODEC_ID_VORBIS, 44100, 1), 0, audio(AV_CODEC_ID_MP3, 44100)},
        {"ac3", audio(AV_CODEC_ID_AC3, 22050, 6, 640000), 0, audio(AV_CODEC_ID_AC3, 44100)},
        {"m4a", audio(AV_CODEC_ID_AAC, 192000, 1), 0, audio(AV_CODEC_ID_AAC, 44100)},
        {"mp3", audio(AV_CODEC_ID_MP3, 96000), 0, audio(AV_CODEC_ID_MP3, 44100)},
        {"ogg", audio(AV_CODEC_ID_VORBIS, 192000), -1, untouched},
    };
    for (const AudioReplacement& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.current) + " in \"" + c.container + "\"");
        AudioSettings out = untouched;
        EXPECT_EQ(LimitsTable::instance().audioDefaults(c.container, c.current, out), c.result);
        EXPECT_EQ(out, c.replacement);
    }
}


// Whether FFmpeg's encoder for the setting's codec opens with it.
bool encoderOpens(const AudioSettings& settings) {
    const AVCodec* codec = avcodec_find_encoder(settings.codecId);
    if (codec == nullptr) return false;
    AVCodecContext* context = avcodec_alloc_context3(codec);
    context->sample_rate = settings.sampleRate;
    // Uses the encoder's first declared format, so a refusal to open cannot come from the sample
    // format. The encoder must declare at least one.
    context->sample_fmt = compat::encoderSampleFormats(codec)[0];
    av_channel_layout_default(&context->ch_layout, settings.channels);
    context->bit_rate = settings.bitRate;
    context->time_base = AVRational{1, settings.sampleRate};
    // Everything above has to be set before this call, which validates it. The context is freed
    // whether or not the open succeeds.
    const bool opened = avcodec_open2(context, codec, nullptr) >= 0;
    avcodec_free_context(&context);
    return opened;
}

TEST(LimitsTable, AudioBitRatesComeIntoTheRangeTheEncoderOpensWith) {
    struct Shape {
        AVCodecID codec;
        int channels;
        int sampleRate;
    };
    const Shape shapes[] = {
        {AV_CODEC_ID_VORBIS, 1, 8000},   {AV_CODEC_ID_VORBIS, 1, 22050},
        {AV_CODEC_ID_VORBIS, 1, 48000},  {AV_CODEC_ID_VORBIS, 2, 11025},
        {AV_CODEC_ID_VORBIS, 2, 32000},  {AV_CODEC_ID_VORBIS, 2, 44100},
        {AV_CODEC_ID_VORBIS, 6, 48000},  {AV_CODEC_ID_VORBIS, 3, 16000},
        {AV_CODEC_ID_OPUS, 1, 48000},    {AV_CODEC_ID_OPUS, 2, 24000},
        {AV_CODEC_ID_WMAV2, 1, 8000},    {AV_CODEC_ID_WMAV2, 2, 44100},
    };
    for (const Shape& shape : shapes) {
        // The requests run from far below to far above what these encoders take, so both ends of
        // each range are exercised for each combination of codec, channels and sample rate.
        for (const int requested : {1, 8000, 64000, 315000, 1411200, 20000000}) {
            const AudioSettings asked{shape.codec, shape.channels, shape.sampleRate, requested};
            AudioSettings given = asked;
            given.bitRate = LimitsTable::instance().audioBitRateFor(asked);
            SCOPED_TRACE(::testing::PrintToString(asked) + " -> " + std::to_string(given.bitRate));
            EXPECT_TRUE(encoderOpens(given));
            // A rate the encoder already takes is left alone.
            if (encoderOpens(asked)) {
                EXPECT_EQ(given.bitRate, requested);
            }
        }
    }
    // Rates of codecs without a range, and rates that are refused anyway, stay as they are.
    const AudioSettings aac{AV_CODEC_ID_AAC, 2, 44100, 5000000};
    EXPECT_EQ(LimitsTable::instance().audioBitRateFor(aac), 5000000);
    const AudioSettings zero{AV_CODEC_ID_VORBIS, 2, 44100, 0};
    EXPECT_EQ(LimitsTable::instance().audioBitRateFor(zero), 0);
}

// Unsupported rates move to a supported one: Vorbis at 96000 Hz comes down to 48000, 7350 goes up
// to 8000, and 40000 goes to 44100. AAC at 96000 Hz is already valid and stays, and a rate of 0 is
// passed through.
TEST(LimitsTable, AudioSampleRatesComeToOnesTheEncoderOpensWith) {
    struct Case {
        AVCodecID codec;
        int asked;
        int given;
    };
    const Case cases[] = {
        {AV_CODEC_ID_VORBIS, 96000, 48000}, {AV_CODEC_ID_VORBIS, 44100, 44100},
        {AV_CODEC_ID_VORBIS, 7350, 8000},   {AV_CODEC_ID_VORBIS, 40000, 44100},
        {AV_CODEC_ID_OPUS, 44100, 48000},   {AV_CODEC_ID_OPUS, 22050, 24000},
        {AV_CODEC_ID_WMAV2, 88200, 48000},  {AV_CODEC_ID_AAC, 96000, 96000},
        {AV_CODEC_ID_VORBIS, 0, 0},
    };
    for (const Case& c : cases) {
        const AudioSettings asked{c.codec, 2, c.asked, 128000};
        SCOPED_TRACE(::testing::PrintToString(asked));
        EXPECT_EQ(LimitsTable::instance().audioSampleRateFor(asked), c.given);
        // A sample rate of 0 cannot open an encoder and would make the time base 1/0, so that case
        // ends with the comparison above.
        if (c.given > 0) {
            // With its bit rate brought into range too, as the transcoder's check does.
            AudioSettings given{c.codec, 2, c.given, 128000};
            // Asked for only after the sample rate is settled, since the bit rate is fitted to the
            // settings as a whole.
            given.bitRate = LimitsTable::instance().audioBitRateFor(given);
            EXPECT_TRUE(encoderOpens(given));
        }
    }
}

// The format that counts is the one the encoder will use, not the one requested: MPEG-4 asked for
// 4:4:4 encodes 4:2:0, so 361x203 becomes 360x202. Odd sides are rounded down, except that 1
// becomes 2, as rounding down would leave nothing. For 4:2:2 the height is made even too, 77 to
// 76. H.264 in 4:4:4 keeps 721x405 in software but not with the hardware flag set.
TEST(LimitsTable, EncodableSizeIsEvenWhereChromaIsHalved) {
    struct Case {
        AVCodecID codec;
        AVPixelFormat requested;
        bool hardware;
        FrameSize size;
        FrameSize expected;
    };
    const Case cases[] = {
        {AV_CODEC_ID_H264, AV_PIX_FMT_YUV420P, false, {721, 405}, {720, 404}},
        {AV_CODEC_ID_H264, AV_PIX_FMT_YUV444P, false, {721, 405}, {721, 405}},
        {AV_CODEC_ID_H264, AV_PIX_FMT_YUV444P, true, {721, 405}, {720, 404}},
        {AV_CODEC_ID_MPEG4, AV_PIX_FMT_YUV444P, false, {361, 203}, {360, 202}},  // takes 4:2:0
        {AV_CODEC_ID_MJPEG, AV_PIX_FMT_YUVJ422P, false, {99, 77}, {98, 76}},
        {AV_CODEC_ID_HEVC, AV_PIX_FMT_YUV420P, false, {1, 1}, {2, 2}},
        {AV_CODEC_ID_GIF, AV_PIX_FMT_RGB8, false, {99, 77}, {99, 77}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(avcodec_get_name(c.codec)) + " " +
                     std::to_string(c.size.width) + "x" + std::to_string(c.size.height));
        const FrameSize size = LimitsTable::encodableSize(c.codec, c.requested, c.hardware, c.size);
        EXPECT_EQ(size.width, c.expected.width);
        EXPECT_EQ(size.height, c.expected.height);
    }
}

}  // namespace
}  // namespace tessara
