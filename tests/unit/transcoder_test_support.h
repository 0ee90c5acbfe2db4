// Helpers of the transcoder tests: a thread-safe log of the reports a job sends, settings that
// fit the fixtures, and a summary of an output file read back packet by packet.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "media/compat.h"
#include "media/file_input.h"
#include "transcoder/av_transcoder.h"

namespace tessara::test {

struct Report {
    enum Kind { State, CommonState, Finish, Error, Progress };
    Kind kind = State;
    int first = 0;   // state, completed or error number
    int second = 0;  // sub-state
    float percent = 0.0f;
    std::string text;
};

// Records every report of the transcoder it is attached to. The relays find the log by the
// handle they are given, so reports that arrive after the log is gone are dropped.
class ReportLog {
public:
    explicit ReportLog(AVTranscoder& transcoder) {
        std::lock_guard lock(registryMutex());
        handle_ = nextHandle()++;
        registry()[handle_] = this;
        transcoder.setRelays(relays(), handle_);
    }
    ~ReportLog() {
        std::lock_guard lock(registryMutex());
        registry().erase(handle_);
    }
    ReportLog(const ReportLog&) = delete;
    ReportLog& operator=(const ReportLog&) = delete;

    int handle() const { return handle_; }

    // Runs on the job's thread after a report of that kind was recorded.
    void onReport(std::function<void(const Report&)> hook) {
        std::lock_guard lock(mutex_);
        hook_ = std::move(hook);
    }

    std::vector<Report> reports() const {
        std::lock_guard lock(mutex_);
        return reports_;
    }

    // Waits (bounded) for a common-state report with that state and sub-state.
    bool waitForState(int state, int subState) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(120), [&] {
            return std::any_of(reports_.begin(), reports_.end(), [&](const Report& r) {
                return r.kind == Report::CommonState && r.first == state && r.second == subState;
            });
        });
    }

    // Waits (bounded) for the `nth` final state report (one per job); its sub-state, or -1.
    int waitForEnd(int nth = 1) {
        std::unique_lock lock(mutex_);
        int subState = -1;
        changed_.wait_for(lock, std::chrono::seconds(120), [&] {
            int seen = 0;
            for (const Report& r : reports_) {
                if (r.kind == Report::CommonState && r.first == 0 && r.second >= 100 &&
                    ++seen == nth) {
                    subState = r.second;
                    return true;
                }
            }
            return false;
        });
        return subState;
    }

    // The reports without progress ones before the end, as text: "state 1 0", "finish 1", ...
    std::vector<std::string> outline() const {
        std::vector<std::string> lines;
        for (const Report& r : reports()) {
            switch (r.kind) {
                case Report::State: break;  // the common state carries the same state
                case Report::CommonState:
                    lines.push_back("state " + std::to_string(r.first) + " " +
                                    std::to_string(r.second));
                    break;
                case Report::Finish: lines.push_back("finish " + std::to_string(r.first)); break;
                case Report::Error:
                    lines.push_back("error " + std::to_string(r.first) + " " + r.text);
                    break;
                case Report::Progress:
                    if (r.percent == 100.0f) lines.push_back("progress 100");
                    break;
            }
        }
        return lines;
    }

    static TranscoderRelays relays() {
        TranscoderRelays relays;
        relays.state = [](int state, int handle) {
            record(handle, {Report::State, state, 0, 0.0f, {}});
        };
        relays.commonState = [](int state, int subState, int handle) {
            record(handle, {Report::CommonState, state, subState, 0.0f, {}});
        };
        relays.finish = [](int completed, int handle) {
            record(handle, {Report::Finish, completed, 0, 0.0f, {}});
        };
        relays.error = [](int errorNo, const char* text, int handle) {
            record(handle, {Report::Error, errorNo, 0, 0.0f, text != nullptr ? text : ""});
        };
        relays.progress = [](float percent, int handle) {
            record(handle, {Report::Progress, 0, 0, percent, {}});
        };
        return relays;
    }

private:
    static std::mutex& registryMutex() {
        static std::mutex mutex;
        return mutex;
    }
    static std::map<int, ReportLog*>& registry() {
        static std::map<int, ReportLog*> logs;
        return logs;
    }
    static int& nextHandle() {
        static int handle = 1000;
        return handle;
    }

    static void record(int handle, Report report) {
        std::function<void(const Report&)> hook;
        {
            std::lock_guard lock(registryMutex());
            const auto it = registry().find(handle);
            if (it == registry().end()) return;
            ReportLog& log = *it->second;
            std::lock_guard own(log.mutex_);
            log.reports_.push_back(report);
            hook = log.hook_;
            log.changed_.notify_all();
        }
        if (hook) hook(report);
    }

    int handle_ = -1;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Report> reports_;
    std::function<void(const Report&)> hook_;
};

// H.264 320x240 at 25 fps and AAC stereo 44.1 kHz, both on.
inline TranscodeSettings basicSettings(const std::string& in, const std::string& out) {
    TranscodeSettings s;
    s.inputPath = in;
    s.outputPath = out;
    s.video = true;
    s.audio = true;
    s.videoSettings = {AV_CODEC_ID_H264, 320, 240, 800000, 25.0f, 25, 1};
    s.audioSettings = {AV_CODEC_ID_AAC, 2, 44100, 128000};
    return s;
}

struct StreamSummary {
    AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
    AVCodecID codec = AV_CODEC_ID_NONE;
    int width = 0;
    int height = 0;
    AVRational frameRate{0, 1};
    int channels = 0;
    int sampleRate = 0;
    int rotation = 0;
    int packets = 0;
    double first = 0.0;     // seconds: smallest pts
    double firstDts = 0.0;  // seconds: dts of the first packet
    double end = 0.0;       // seconds: largest pts + duration
    double length() const { return end - first; }
};

struct MediaSummary {
    bool open = false;
    std::string format;
    std::vector<StreamSummary> streams;
    const StreamSummary* find(AVMediaType type) const {
        for (const StreamSummary& s : streams) {
            if (s.type == type) return &s;
        }
        return nullptr;
    }
};

// Reads the file back through FileInput and measures every stream from its packets.
inline MediaSummary summarize(const std::string& path) {
    MediaSummary summary;
    FileInput input(path, {});
    if (!input.isOpen()) return summary;
    summary.open = true;
    AVFormatContext* context = input.formatContext();
    summary.format = context->iformat->name;
    std::vector<std::optional<double>> firsts(context->nb_streams), ends(context->nb_streams),
        firstDts(context->nb_streams);
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        const AVStream* st = context->streams[i];
        StreamSummary s;
        s.type = st->codecpar->codec_type;
        s.codec = st->codecpar->codec_id;
        s.width = st->codecpar->width;
        s.height = st->codecpar->height;
        s.frameRate = st->avg_frame_rate;
        s.channels = compat::channelCount(st->codecpar);
        s.sampleRate = st->codecpar->sample_rate;
        if (const auto rotation = compat::streamRotation(st))
            s.rotation = std::atoi(rotation->text.c_str());
        summary.streams.push_back(s);
    }
    while (PacketPtr packet = input.read()) {
        const auto index = static_cast<size_t>(packet->stream_index);
        if (index >= summary.streams.size() || packet->pts == AV_NOPTS_VALUE) continue;
        const AVRational tb = context->streams[index]->time_base;
        const double start = static_cast<double>(packet->pts) * av_q2d(tb);
        const double end = static_cast<double>(packet->pts + packet->duration) * av_q2d(tb);
        ++summary.streams[index].packets;
        if (!firstDts[index] && packet->dts != AV_NOPTS_VALUE) {
            firstDts[index] = static_cast<double>(packet->dts) * av_q2d(tb);
        }
        if (!firsts[index] || start < *firsts[index]) firsts[index] = start;
        if (!ends[index] || end > *ends[index]) ends[index] = end;
    }
    for (size_t i = 0; i < summary.streams.size(); ++i) {
        summary.streams[i].first = firsts[i].value_or(0.0);
        summary.streams[i].end = ends[i].value_or(0.0);
        summary.streams[i].firstDts = firstDts[i].value_or(0.0);
    }
    return summary;
}

// What `ffmpeg -v error` prints while decoding the whole file: empty for a clean file.
inline std::string decodeErrors(const std::string& path) {
    const std::string command = "ffmpeg -nostdin -v error -i '" + path + "' -f null - 2>&1";
    std::string text;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return "popen failed";
    char buffer[512];
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) text += buffer;
    const int status = ::pclose(pipe);
    if (status != 0 && text.empty()) text = "ffmpeg exit status " + std::to_string(status);
    return text;
}

}  // namespace tessara::test
