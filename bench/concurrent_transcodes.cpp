// tessara_concurrent_transcodes JOBS IN OUTDIR [WIDTHxHEIGHT BITRATE [FPS SAMPLE_RATE]]: a
// small host that starts JOBS transcoders at once in this one process (H.264 + AAC into
// OUTDIR/job_<i>.mp4) and waits for every final report. Without FPS and SAMPLE_RATE it reads
// them from the input first.
//
// While the jobs run, a sampler reads this process's thread count from /proc/self/status.
// The pool threads are the ones that deliver the callbacks, so their ids are collected there.
// One JSON line goes to standard output; the library's diagnostic lines go to standard error.
#include <tessara2.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Jobs {
    std::mutex mutex;
    std::condition_variable changed;
    int ended = 0;
    int completed = 0;
    std::set<long> poolThreads;
    // Seconds from the first start: when each job reported running, and when each ended.
    std::vector<double> running;
    std::vector<double> ends;
};

Jobs jobs;
std::chrono::steady_clock::time_point started;

double sinceStart() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

void onMessage(int kind, int value1, int value2, float, const char*, int) {
    const long tid = static_cast<long>(::syscall(SYS_gettid));
    std::lock_guard lock(jobs.mutex);
    jobs.poolThreads.insert(tid);
    if (kind == TESSARA_MESSAGE_STATE && value1 == TESSARA_STATE_RUNNING && value2 == 0)
        jobs.running.push_back(sinceStart());
    if (kind == TESSARA_MESSAGE_STATE && value1 == TESSARA_STATE_IDLE &&
        value2 >= TESSARA_SUBSTATE_COMPLETED) {
        ++jobs.ended;
        jobs.ends.push_back(sinceStart());
        if (value2 == TESSARA_SUBSTATE_COMPLETED) ++jobs.completed;
        jobs.changed.notify_all();
    }
}

// The "Threads:" line of /proc/self/status: one short read, where listing /proc/self/task
// would cost the jobs measurable time with hundreds of threads.
int threadCount() {
    FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return 0;
    char line[256];
    int count = 0;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "Threads: %d", &count) == 1) break;
    }
    std::fclose(status);
    return count;
}

// Samples the thread count every few milliseconds until told to stop.
class ThreadSampler {
public:
    ThreadSampler() : thread_([this] { run(); }) {}
    ~ThreadSampler() {
        stop_ = true;
        thread_.join();
    }
    int peak() const { return peak_.load(); }

private:
    void run() {
        while (!stop_) {
            const int now = threadCount();
            if (now > peak_) peak_ = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    std::atomic<bool> stop_{false};
    std::atomic<int> peak_{0};
    std::thread thread_;
};

bool parseSize(const char* text, int& width, int& height) {
    return std::sscanf(text, "%dx%d", &width, &height) == 2 && width > 0 && height > 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 6 && argc != 8) {
        std::fprintf(stderr, "usage: %s JOBS IN OUTDIR [WIDTHxHEIGHT BITRATE [FPS SAMPLE_RATE]]\n",
                     argv[0]);
        return 2;
    }
    const int count = std::atoi(argv[1]);
    int width = 1280, height = 720;
    int bitRate = 2000000;
    float frameRate = 0.0f;
    int sampleRate = 0;
    if (count < 1 || (argc >= 6 && (!parseSize(argv[4], width, height) ||
                                    (bitRate = std::atoi(argv[5])) <= 0)) ||
        (argc == 8 && ((frameRate = std::strtof(argv[6], nullptr)) <= 0.0f ||
                       (sampleRate = std::atoi(argv[7])) <= 0))) {
        std::fprintf(stderr, "bad arguments\n");
        return 2;
    }
    if (argc != 8) {
        MediaInfoRecord info{};
        if (MediaInfo_getInfo(argv[2], &info) != 0) {
            std::fprintf(stderr, "cannot read %s\n", argv[2]);
            return 1;
        }
        frameRate = info.frameRate > 0.0f ? info.frameRate : 30.0f;
        sampleRate = info.sampleRate > 0 ? info.sampleRate : 48000;
    }
    std::vector<std::string> outputs;
    for (int i = 0; i < count; ++i)
        outputs.push_back(std::string(argv[3]) + "/job_" + std::to_string(i) + ".mp4");

    VideoConfig video{TESSARA_FORMAT_H264, width, height, bitRate, frameRate};
    AudioConfig audio{TESSARA_FORMAT_AAC, 2, sampleRate, 128000};
    const int peakBefore = threadCount();
    ThreadSampler sampler;
    started = std::chrono::steady_clock::now();
    std::vector<int> handles;
    for (int i = 0; i < count; ++i) {
        TranscodeConfig config{};
        config.inputPath = argv[2];
        config.outputPath = outputs[static_cast<size_t>(i)].c_str();
        config.video = 1;
        config.audio = 1;
        config.mode = TESSARA_MODE_TRANSCODE;
        config.profile = 2;  // main
        const int handle = Transcoder_create();
        Transcoder_setCommonMessageCallback(handle, onMessage, handle);
        if (Transcoder_start(handle, &config, &video, &audio) != 0) {
            std::fprintf(stderr, "job %d refused\n", i);
            return 1;
        }
        handles.push_back(handle);
    }
    {
        std::unique_lock lock(jobs.mutex);
        jobs.changed.wait(lock, [&] { return jobs.ended == count; });
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    for (const int handle : handles) Transcoder_destroy(handle);
    std::lock_guard lock(jobs.mutex);
    const auto list = [](const std::vector<double>& times) {
        std::string text;
        for (const double t : times) text += (text.empty() ? "" : ", ") + std::to_string(t);
        return "[" + text + "]";
    };
    std::printf(
        "{\"jobs\": %d, \"completed\": %d, \"wall\": %.3f, \"threads_before\": %d, "
        "\"peak_threads\": %d, \"pool_threads\": %zu, \"running_at\": %s, \"ended_at\": %s}\n",
        count, jobs.completed, wall, peakBefore, sampler.peak(), jobs.poolThreads.size(),
        list(jobs.running).c_str(), list(jobs.ends).c_str());
    return jobs.completed == count ? 0 : 1;
}
