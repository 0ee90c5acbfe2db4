// The transcoder family of exports, its registry and the relays that carry a job's reports
// from the worker thread to the host's callbacks, and the version export.
#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>

extern "C" {
#include <libavutil/rational.h>
}

#include "api/registry.h"
#include "exec/thread_pool.h"
#include "exec/log.h"
#include "exec/trace_lines.h"
#include "media/media_time.h"
#include "mediainfo/codec_table.h"
#include "tessara2.h"
#include "transcoder/av_transcoder.h"

namespace tessara {
namespace {


struct TranscoderCallbacks {
    int userData = -1;
    CommonMessageCallback message = nullptr;
    CommonStateCallback commonState = nullptr;
    StateCallback state = nullptr;
    FinishCallback finish = nullptr;
    ErrorCallback error = nullptr;
    ProgressCallback progress = nullptr;
};

struct TranscoderEntry {
    int handle = 0;
    TranscoderCallbacks callbacks;  // guarded by the registry's mutex
    std::unique_ptr<AVTranscoder> instance;
};

using TranscoderMng = Registry<TranscoderEntry>;

// Never destroyed: at exit the jobs still registered end on the pool's threads, which report
// through the registry, and destroying their instances afterwards would wait for a pool that
// runs nothing any more.
TranscoderMng& registry() {
    static TranscoderMng* const instance = new TranscoderMng;
    return *instance;
}

// Created at load, as the registry is meant to exist before the first export runs.
[[maybe_unused]] const TranscoderMng& kLoaded = registry();

// The callbacks of `handle` as they are now, copied under the mutex; false when the handle is
// no longer known and the report is to be dropped. At exit the host has left main and its
// callbacks may use what is already destroyed: the reports of jobs ending then are dropped.
bool callbacksOf(int handle, TranscoderCallbacks& out) {
    if (ThreadPool::unloading()) return false;
    return registry().read(handle, [&](const TranscoderEntry& e) { out = e.callbacks; });
}

void relayState(int state, int handle) {
    TranscoderCallbacks cb;
    if (!callbacksOf(handle, cb)) return;
    TranscoderMng::ReportScope scope(handle);
    if (cb.state) cb.state(state, cb.userData);
}

void relayCommonState(int state, int subState, int handle) {
    TranscoderCallbacks cb;
    if (!callbacksOf(handle, cb)) return;
    TranscoderMng::ReportScope scope(handle);
    if (cb.commonState) cb.commonState(state, subState, cb.userData);
    if (cb.message) cb.message(TESSARA_MESSAGE_STATE, state, subState, 0.0f, "ok", cb.userData);
}

void relayFinish(int completed, int handle) {
    TranscoderCallbacks cb;
    if (!callbacksOf(handle, cb)) return;
    TranscoderMng::ReportScope scope(handle);
    if (cb.finish) cb.finish(completed, cb.userData);
}

void relayError(int errorNo, const char* text, int handle) {
    TranscoderCallbacks cb;
    if (!callbacksOf(handle, cb)) return;
    TranscoderMng::ReportScope scope(handle);
    if (cb.error) cb.error(errorNo, text, cb.userData);
    if (cb.message) cb.message(TESSARA_MESSAGE_ERROR, errorNo, 0, 0.0f, text, cb.userData);
}

void relayProgress(float percent, int handle) {
    TranscoderCallbacks cb;
    if (!callbacksOf(handle, cb)) return;
    TranscoderMng::ReportScope scope(handle);
    if (cb.progress) cb.progress(percent, cb.userData);
    if (cb.message) cb.message(TESSARA_MESSAGE_PROGRESS, 0, 0, percent, "ok", cb.userData);
}

constexpr TranscoderRelays kRelays{relayState, relayCommonState, relayFinish, relayError,
                                   relayProgress};

// Every setter replaces the whole record, which clears what the other setters installed.
int updateCallback(int handle, const TranscoderCallbacks& callbacks) {
    auto entry = registry().update(handle, [&](TranscoderEntry& e) {
        traceTranscoderCallbackUpdate(1);
        e.callbacks = callbacks;
    });
    if (!entry) return -1;
    // Outside the registry's mutex: the instance has a lock of its own, which its worker may
    // hold while a relay waits for the registry's.
    if (entry->instance) {
        traceTranscoderCallbackUpdate(2);
        entry->instance->setRelays(kRelays, handle);
    }
    return 0;
}

AVCodecID codecOfFormat(int formatCode) {
    const CodecTable& table = CodecTable::instance();
    return table.codecIdOf(table.codecCodeOfFormat(formatCode));
}

TranscodeSettings settingsOf(const TranscodeConfig& config, const VideoConfig& video,
                             const AudioConfig& audio) {
    TranscodeSettings s;
    s.inputPath = config.inputPath ? config.inputPath : "";
    s.outputPath = config.outputPath ? config.outputPath : "";
    s.video = config.video != 0;
    s.audio = config.audio != 0;
    s.clip = config.clip != 0;
    s.start = config.start;
    s.end = config.end;
    s.caption = config.caption != 0;
    s.mode = config.mode;
    s.rateControl = config.rateControl;
    s.profile = config.profile;

    const AVRational rate = encodingFrameRate(video.frameRate);
    s.videoSettings.codecId = codecOfFormat(video.codec);
    s.videoSettings.width = video.width;
    s.videoSettings.height = video.height;
    s.videoSettings.bitRate = video.bitRate;
    s.videoSettings.frameRate = video.frameRate;
    s.videoSettings.frameRateNum = rate.num;
    s.videoSettings.frameRateDen = rate.den;

    s.audioSettings.codecId = codecOfFormat(audio.codec);
    s.audioSettings.channels = audio.channels;
    s.audioSettings.sampleRate = audio.sampleRate;
    s.audioSettings.bitRate = audio.bitRate;
    return s;
}

// Stops the job and waits until it has sent its final reports; the instance goes with the
// entry's last reference.
void finishEntry(TranscoderEntry& entry) {
    if (entry.instance) entry.instance->stopAndWait();
}

}  // namespace
}  // namespace tessara

using tessara::registry;
using tessara::TranscoderEntry;
using tessara::TranscoderMng;

extern "C" int Transcoder_create(void) {
    return registry().create([](int handle) {
        auto entry = std::make_shared<TranscoderEntry>();
        entry->handle = handle;
        entry->instance = std::make_unique<tessara::AVTranscoder>();
        return entry;
    });
}

extern "C" int Transcoder_destroy(int handle) {
    // Also here nothing may reach the host's C code as an exception.
    return tessara::guardedExport(0, [handle] {
        registry().destroy(handle, tessara::finishEntry);
        return 0;
    });
}

extern "C" int Transcoder_setCallback(int handle, StateCallback state, FinishCallback finish,
                                      ErrorCallback error, ProgressCallback progress,
                                      int userData) {
    tessara::TranscoderCallbacks cb;
    cb.userData = userData;
    cb.state = state;
    cb.finish = finish;
    cb.error = error;
    cb.progress = progress;
    return tessara::updateCallback(handle, cb);
}

extern "C" int Transcoder_setCommonCallback(int handle, CommonStateCallback state,
                                            FinishCallback finish, ErrorCallback error,
                                            ProgressCallback progress, int userData) {
    tessara::TranscoderCallbacks cb;
    cb.userData = userData;
    cb.commonState = state;
    cb.finish = finish;
    cb.error = error;
    cb.progress = progress;
    return tessara::updateCallback(handle, cb);
}

extern "C" int Transcoder_setCommonMessageCallback(int handle, CommonMessageCallback message,
                                                   int userData) {
    tessara::TranscoderCallbacks cb;
    cb.userData = userData;
    cb.message = message;
    return tessara::updateCallback(handle, cb);
}

extern "C" int Transcoder_start(int handle, const TranscodeConfig* config,
                                const VideoConfig* video, const AudioConfig* audio) {
    const auto entry = registry().find(handle);
    if (!entry) return -1;
    if (!entry->instance) return -2;
    if (config == nullptr || video == nullptr || audio == nullptr) return -1;
    return tessara::guardedExport(tessara::AVTranscoder::kNotStarted, [&] {
        return entry->instance->start(tessara::settingsOf(*config, *video, *audio));
    });
}

extern "C" int Transcoder_pause(int handle, int pause) {
    const auto entry = registry().find(handle);
    if (!entry) return -1;
    if (!entry->instance) return -2;
    return tessara::guardedExport(-3, [&] { return entry->instance->pause(pause != 0); });
}

extern "C" int Transcoder_stop(int handle) {
    const auto entry = registry().find(handle);
    if (!entry) return -1;
    if (!entry->instance) return -2;
    return tessara::guardedExport(-3, [&] { return entry->instance->stop(); });
}

extern "C" const char* Quenta_version(void) {
    static char version[16];
    // Written once: hosts may read the buffer on one thread while another calls again.
    static std::once_flag formatted;
    tessara::traceBuildTime();
    std::call_once(formatted, [] { std::snprintf(version, sizeof(version), "%s", "v0.3"); });
    tessara::traceVersion(version);
    return version;
}
