// The tags and chapters that an output takes over from its source: which tags are left out,
// the encoder tag, the streams' tags, and chapters cut to a window and moved.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "media/handles.h"
#include "media/metadata.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
}

namespace tessara {
namespace {

// Stands for an open end in the table below. It is the largest int64_t, so it must reach the
// window as it is: multiplied by 1000 it would overflow.
constexpr int64_t kNone = std::numeric_limits<int64_t>::max();

// A context that holds chapters (in ms) but no file.
struct Source {
    InputContextPtr context{avformat_alloc_context()};

    // Appends one chapter in milliseconds. The array and the chapter come from FFmpeg's own
    // allocators because FFmpeg frees them together with the context.
    void addChapter(int64_t startMs, int64_t endMs, const char* title) {
        AVFormatContext* c = context.get();
        // On the first call the array is still null, which av_realloc_array treats as a fresh
        // allocation; each later call makes room for one more pointer.
        c->chapters = static_cast<AVChapter**>(
            av_realloc_array(c->chapters, c->nb_chapters + 1, sizeof(AVChapter*)));
        // Zeroed memory matters here: av_dict_set below needs a null metadata pointer to start a
        // new dictionary.
        auto* chapter = static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter)));
        chapter->id = 7;  // the same for every chapter: the output numbers them anew
        chapter->time_base = AVRational{1, 1000};
        chapter->start = startMs;
        chapter->end = endMs;
        av_dict_set(&chapter->metadata, "title", title, 0);
        c->chapters[c->nb_chapters++] = chapter;
    }
};

// Picks the muxer by name alone and opens no file, so the tests read the tags and chapters
// straight from the context without writing a header.
OutputContextPtr outputFor(const char* muxer) {
    AVFormatContext* context = nullptr;
    avformat_alloc_output_context2(&context, nullptr, muxer, nullptr);
    return OutputContextPtr(context);
}

// With flags 0 the whole key must match but its case does not count, so "artist" also finds
// "ARTIST". A missing tag becomes "(none)", which lets presence and absence be checked by the same
// string comparison.
std::string tag(AVDictionary* dictionary, const char* key) {
    const AVDictionaryEntry* entry = av_dict_get(dictionary, key, nullptr, 0);
    return entry != nullptr ? entry->value : "(none)";
}

struct Placed {
    int64_t startMs;
    int64_t endMs;
    std::string title;
    bool operator==(const Placed&) const = default;
};

// Reads the output's chapters back in milliseconds, whatever time base they were stored in, so the
// expected values hold for any muxer. It also checks that the ids run 1, 2, 3 and so on, although
// every source chapter has id 7.
std::vector<Placed> placed(const AVFormatContext* output) {
    std::vector<Placed> chapters;
    for (unsigned i = 0; i < output->nb_chapters; ++i) {
        const AVChapter* c = output->chapters[i];
        EXPECT_EQ(c->id, static_cast<int64_t>(i + 1));
        chapters.push_back({av_rescale_q(c->start, c->time_base, AVRational{1, 1000}),
                            av_rescale_q(c->end, c->time_base, AVRational{1, 1000}),
                            tag(c->metadata, "title")});
    }
    return chapters;
}

// The part of the source from fromMs to toMs lands at atMs in the output. A chapter is first cut
// to that part, then moved by atMs - fromMs: with 1200 to 3000 landing at 200, "Two" (1000 to
// 2500) is cut to 1200 to 2500 and becomes 200 to 1500.
struct WindowCase {
    const char* name;
    int64_t fromMs;
    int64_t toMs;  // kNone: to the end
    int64_t atMs;
    std::vector<Placed> expected;
};

class ChapterWindows : public ::testing::TestWithParam<WindowCase> {};

TEST_P(ChapterWindows, AreCutToTheWindowAndMovedToWhereItLands) {
    const WindowCase& c = GetParam();
    Source source;
    source.addChapter(0, 1000, "One");
    source.addChapter(1000, 2500, "Two");
    source.addChapter(2500, 4000, "Three");
    source.addChapter(4000, AV_NOPTS_VALUE, "Unended");  // left out: it tells no length
    OutputContextPtr output = outputFor("matroska");
    MediaWindow window;
    window.fromUs = c.fromMs * 1000;
    // The open end skips the conversion to microseconds that the other values need.
    window.toUs = c.toMs == kNone ? kNone : c.toMs * 1000;
    window.atUs = c.atMs * 1000;
    appendChapters(source.context.get(), output.get(), window);
    EXPECT_EQ(placed(output.get()), c.expected);
}

// The last two cases expect no chapters. In the window from 1000 to 1000, "One" ends where "Two"
// begins, so neither keeps any length; a window from 5000 starts after "Three" has ended at 4000.
INSTANTIATE_TEST_SUITE_P(
    Metadata, ChapterWindows,
    ::testing::Values(
        WindowCase{"whole", 0, kNone, 0,
                   {{0, 1000, "One"}, {1000, 2500, "Two"}, {2500, 4000, "Three"}}},
        WindowCase{"clip", 1200, 3000, 0, {{0, 1300, "Two"}, {1300, 1800, "Three"}}},
        WindowCase{"clip_after_a_lead", 1200, 3000, 200,
                   {{200, 1500, "Two"}, {1500, 2000, "Three"}}},
        WindowCase{"second_source_of_a_merge", 0, kNone, 4040,
                   {{4040, 5040, "One"}, {5040, 6540, "Two"}, {6540, 8040, "Three"}}},
        WindowCase{"source_clock_from_1400_ms", 1400, kNone, 0,
                   {{0, 1100, "Two"}, {1100, 2600, "Three"}}},
        WindowCase{"a_window_between_chapter_ends", 1000, 1000, 0, {}},
        WindowCase{"past_every_chapter", 5000, kNone, 0, {}}),
    [](const ::testing::TestParamInfo<WindowCase>& info) { return std::string(info.param.name); });

// One source serves all three muxers, so carrying the tags must leave the source's own dictionary
// intact. The source's encoder value has to give way to encoderTag(), not merely be dropped.
TEST(Metadata, ContainerTagsLeaveOutTheSourceFilesOwnAndNameThisLibrary) {
    Source source;
    // The address of the field is needed, since av_dict_set creates the dictionary on the first
    // call and stores the new pointer there.
    AVDictionary** tags = &source.context->metadata;
    av_dict_set(tags, "title", "A Title", 0);
    av_dict_set(tags, "ARTIST", "Someone", 0);
    av_dict_set(tags, "ENCODER", "Lavf59.27.100", 0);
    av_dict_set(tags, "major_brand", "isom", 0);
    av_dict_set(tags, "compatible_brands", "isomiso2avc1mp41", 0);
    av_dict_set(tags, "creation_time", "2020-01-01T00:00:00.000000Z", 0);
    for (const char* muxer : {"matroska", "mp4", "mp3"}) {
        SCOPED_TRACE(muxer);
        OutputContextPtr output = outputFor(muxer);
        carryContainerTags(source.context.get(), output.get());
        EXPECT_EQ(tag(output->metadata, "title"), "A Title");
        EXPECT_EQ(tag(output->metadata, "artist"), "Someone");
        EXPECT_EQ(tag(output->metadata, "encoder"), encoderTag());
        EXPECT_EQ(tag(output->metadata, "major_brand"), "(none)");
        EXPECT_EQ(tag(output->metadata, "compatible_brands"), "(none)");
        EXPECT_EQ(tag(output->metadata, "creation_time"), "(none)");
        // MP4's muxer writes its own name unless the encoding tool names another.
        EXPECT_EQ(tag(output->metadata, "encoding_tool"),
                  std::string(muxer) == "mp4" ? encoderTag() : "(none)");
    }
}

// The source has no streams here, so the rate can come only from the output's stream, which
// therefore has to exist, with its type and rate set, before the tags are carried.
TEST(Metadata, ATimecodeIsKeptOnlyWhereTheVideosRateCountsIt) {
    struct Case {
        const char* timecode;
        AVRational rate;  // {0, 1}: no video stream
        bool kept;
    };
    const Case cases[] = {
        {"00:00:10:00", {25, 1}, true},
        {"00:00:10;00", {30000, 1001}, true},
        {"00:00:10;00", {25, 1}, false},  // drop-frame counting needs 30000/1001
        {"00:00:10:00", {0, 1}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.timecode) + " at " + std::to_string(c.rate.num));
        Source source;
        av_dict_set(&source.context->metadata, "timecode", c.timecode, 0);
        OutputContextPtr output = outputFor("mov");
        AVStream* stream = avformat_new_stream(output.get(), nullptr);
        // A rate of 0 makes the only stream an audio one, so no video is left to count the
        // timecode.
        stream->codecpar->codec_type = c.rate.num > 0 ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO;
        stream->avg_frame_rate = c.rate;
        carryContainerTags(source.context.get(), output.get());
        EXPECT_EQ(tag(output->metadata, "timecode"), c.kept ? c.timecode : "(none)");
    }
}

TEST(Metadata, StreamsKeepLanguageTitleAndDefaultFlagOnly) {
    Source source;
    AVStream* from = avformat_new_stream(source.context.get(), nullptr);
    av_dict_set(&from->metadata, "language", "fre", 0);
    av_dict_set(&from->metadata, "title", "Voice", 0);
    av_dict_set(&from->metadata, "DURATION", "00:00:04.000000000", 0);
    av_dict_set(&from->metadata, "encoder", "Lavc59 aac", 0);
    for (const int disposition : {AV_DISPOSITION_DEFAULT, 0}) {
        SCOPED_TRACE(disposition);
        // The extra flag is set in both rounds and must vanish in both; the default flag must come
        // through when set and stay clear when not.
        from->disposition = disposition | AV_DISPOSITION_ORIGINAL;
        OutputContextPtr output = outputFor("matroska");
        AVStream* to = avformat_new_stream(output.get(), nullptr);
        carryStreamTags(from, to);
        EXPECT_EQ(tag(to->metadata, "language"), "fre");
        EXPECT_EQ(tag(to->metadata, "title"), "Voice");
        EXPECT_EQ(tag(to->metadata, "DURATION"), "(none)");
        EXPECT_EQ(tag(to->metadata, "encoder"), "(none)");
        EXPECT_EQ(to->disposition, disposition);
    }
}

// Ogg holds its tags in each stream's comment header and none of the container's.
TEST(Metadata, OggStreamsCarryTheContainerTagsBesideTheirOwn) {
    Source source;
    av_dict_set(&source.context->metadata, "title", "A Title", 0);
    av_dict_set(&source.context->metadata, "artist", "Someone", 0);
    AVStream* from = avformat_new_stream(source.context.get(), nullptr);
    // The same key as in the container with another value: the stream's own title must win, while
    // the artist, which the stream lacks, is filled in from the container.
    av_dict_set(&from->metadata, "title", "Voice", 0);
    OutputContextPtr output = outputFor("ogg");
    // The output stream must exist before the call, as it is the one that receives the tags of the
    // single source stream in the list.
    avformat_new_stream(output.get(), nullptr);
    carryMetadata(source.context.get(), output.get(), {from}, MediaWindow{});
    EXPECT_EQ(tag(output->streams[0]->metadata, "artist"), "Someone");
    EXPECT_EQ(tag(output->streams[0]->metadata, "title"), "Voice");
    EXPECT_EQ(tag(output->streams[0]->metadata, "encoder"), encoderTag());
}

}  // namespace
}  // namespace tessara
