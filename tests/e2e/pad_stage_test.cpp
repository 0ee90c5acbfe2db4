// The transcoder's pad stage through the public interface: left out when the scaled picture
// already fills the output (it would only copy every picture), kept when it letterboxes.
// The filter graph prints each stage's arguments, which tells the stages apart.
#include <gtest/gtest.h>
#include <tessara2.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "support/test_support.h"

namespace {

using tessara::test::CaptureFd;
using tessara::test::fixture;
using tessara::test::hasLine;
using tessara::test::ScratchDir;

// Carries the end of a job from the message callback to the waiting test. The mutex guards
// subState, and -1 means no end reported yet.
struct Ending {
    std::mutex mutex;
    std::condition_variable changed;
    int subState = -1;
};

Ending ending;

void onMessage(int kind, int value1, int value2, float, const char*, int) {
    // Only an idle state with a sub-state of 100 or more counts as the end. Other messages leave
    // subState alone, so the wait in transcode goes on.
    if (kind != TESSARA_MESSAGE_STATE || value1 != TESSARA_STATE_IDLE || value2 < 100) return;
    std::lock_guard lock(ending.mutex);
    ending.subState = value2;
    ending.changed.notify_all();
}

// Runs one transcode of av.mp4 (320x240) to the given size; the job's final sub-state.
int transcode(const std::string& output, int width, int height) {
    {
        std::lock_guard lock(ending.mutex);
        // The struct is shared by all runs: without this reset, the second case would see the
        // first one's result and return before its own job ended.
        ending.subState = -1;
    }
    const std::string input = fixture("av.mp4");
    TranscodeConfig config{};
    config.inputPath = input.c_str();
    config.outputPath = output.c_str();
    config.video = 1;
    config.audio = 1;
    config.profile = 2;
    VideoConfig video{TESSARA_FORMAT_H264, width, height, 400000, 30.0f};
    AudioConfig audio{TESSARA_FORMAT_AAC, 2, 44100, 128000};
    const int handle = Transcoder_create();
    Transcoder_setCommonMessageCallback(handle, onMessage, handle);
    if (Transcoder_start(handle, &config, &video, &audio) != 0) return -1;
    std::unique_lock lock(ending.mutex);
    // The predicate also covers a job that ends before the wait begins. After 60 seconds without
    // an end subState is still -1, which the caller's check for completion rejects.
    ending.changed.wait_for(lock, std::chrono::seconds(60), [] { return ending.subState >= 0; });
    const int subState = ending.subState;
    // Released before the destroy call, so that a message delivered meanwhile can take the mutex
    // in onMessage.
    lock.unlock();
    Transcoder_destroy(handle);
    return subState;
}

std::string pictureSize(const std::string& path) {
    // Prints width and height joined by an x, such as 640x360, the form the test builds for its
    // comparison.
    const std::string command = "ffprobe -v error -select_streams v:0 -show_entries "
                                "stream=width,height -of csv=s=x:p=0 '" + path + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return "popen failed";
    char line[64] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    ::pclose(pipe);
    std::string text = read ? line : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

TEST(PadStage, LeftOutWhenThePictureFillsTheOutputKeptWhenItLetterboxes) {
    struct Case {
        const char* name;
        int width, height;
        const char* padLine;  // nullptr: no pad stage expected
    };
    // The 4:3 source scales by the smaller ratio. For 640x360 that is min(2, 1.5), giving 480x360
    // and x = (640 - 480) / 2 = 80; for 320x320 it is 1, giving y = (320 - 240) / 2 = 40.
    const Case cases[] = {
        {"same size", 320, 240, nullptr},
        {"same aspect, larger", 640, 480, nullptr},
        {"wider output: bars left and right", 640, 360, "color=black:h=360:w=640:x=80:y=0"},
        {"taller output: bars above and below", 320, 320, "color=black:h=320:w=320:x=0:y=40"},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string output = dir.path(std::string("out_") + std::to_string(c.width) + "x" +
                                            std::to_string(c.height) + ".mp4");
        CaptureFd capture;
        const int subState = transcode(output, c.width, c.height);
        const std::string log = capture.text();
        ASSERT_EQ(subState, TESSARA_SUBSTATE_COMPLETED);
        // Shows that the graph's log was captured; with an empty log, the cases expecting no pad
        // would pass without proving anything.
        EXPECT_TRUE(hasLine(log, "<tessara>[video_filter]open success."));
        const bool anyPad = log.find("color=black:") != std::string::npos;
        if (c.padLine == nullptr) {
            EXPECT_FALSE(anyPad) << log;
        } else {
            EXPECT_TRUE(hasLine(log, c.padLine)) << log;
        }
        EXPECT_EQ(pictureSize(output),
                  std::to_string(c.width) + "x" + std::to_string(c.height));
    }
}

}  // namespace
