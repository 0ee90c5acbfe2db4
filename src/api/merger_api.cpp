// The merger family of exports, its registry and the relays that carry a merge's reports from
// the worker threads to the host's callbacks.
#include <cstdio>
#include <list>
#include <memory>
#include <string>
#include <utility>

#include "api/registry.h"
#include "exec/thread_pool.h"
#include "exec/log.h"
#include "exec/trace_lines.h"
#include "merger/av_merger.h"
#include "tessara2.h"

namespace tessara {
namespace {


struct MergerCallbacks {
    int userData = -1;
    StateCallback state = nullptr;
    FinishCallback finish = nullptr;
    ErrorCallback error = nullptr;
    MergerProgressCallback progress = nullptr;
};

struct MergerEntry {
    int handle = 0;
    MergerCallbacks callbacks;  // guarded by the registry's mutex
    std::unique_ptr<AVMerger> instance;
    std::list<std::string> sources;  // guarded by the registry's mutex
};

using MergerMng = Registry<MergerEntry>;

// Never destroyed: at exit the jobs still registered end on the pool's threads, which report
// through the registry, and destroying their instances afterwards would wait for a pool that
// runs nothing any more.
MergerMng& registry() {
    static MergerMng* const instance = new MergerMng;
    return *instance;
}

// Created at load, as the registry is meant to exist before the first export runs.
[[maybe_unused]] const MergerMng& kLoaded = registry();

// The callbacks of `handle` as they are now, copied under the mutex; false when the handle is
// no longer known and the report is to be dropped. At exit the host has left main and its
// callbacks may use what is already destroyed: the reports of jobs ending then are dropped.
bool callbacksOf(int handle, MergerCallbacks& out) {
    if (ThreadPool::unloading()) return false;
    return registry().read(handle, [&](const MergerEntry& e) { out = e.callbacks; });
}

void relayState(int state, int handle) {
    traceMergerStateRelay(1);
    MergerCallbacks cb;
    if (!callbacksOf(handle, cb)) return;
    MergerMng::ReportScope scope(handle);
    if (cb.state) {
        cb.state(state, cb.userData);
        traceMergerStateRelay(2);
    }
}

void relayFinish(int completed, int handle) {
    MergerCallbacks cb;
    if (!callbacksOf(handle, cb)) return;
    MergerMng::ReportScope scope(handle);
    if (cb.finish) cb.finish(completed, cb.userData);
}

void relayError(int errorNo, const char* text, int handle) {
    MergerCallbacks cb;
    if (!callbacksOf(handle, cb)) return;
    MergerMng::ReportScope scope(handle);
    if (cb.error) cb.error(errorNo, text, cb.userData);
}

void relayProgress(int sourceIndex, float percent, int handle) {
    MergerCallbacks cb;
    if (!callbacksOf(handle, cb)) return;
    MergerMng::ReportScope scope(handle);
    if (cb.progress) cb.progress(sourceIndex, percent, cb.userData);
}

// Stops the merge and waits for its final reports.
void finishEntry(MergerEntry& entry) {
    if (entry.instance) entry.instance->stopAndWait();
}

}  // namespace
}  // namespace tessara

using tessara::MergerEntry;
using tessara::MergerMng;
using tessara::registry;

extern "C" int Merger_create(void) {
    return registry().create([](int handle) {
        auto entry = std::make_shared<MergerEntry>();
        entry->handle = handle;
        entry->instance = std::make_unique<tessara::AVMerger>();
        return entry;
    });
}

extern "C" int Merger_destroy(int handle) {
    // Also here nothing may reach the host's C code as an exception.
    return tessara::guardedExport(0, [handle] {
        registry().destroy(handle, tessara::finishEntry);
        return 0;
    });
}

extern "C" int Merger_setCallback(int handle, StateCallback state, FinishCallback finish,
                                  ErrorCallback error, MergerProgressCallback progress,
                                  int userData) {
    const tessara::MergerCallbacks callbacks{userData, state, finish, error, progress};
    auto entry = registry().update(handle, [&](MergerEntry& e) {
        tessara::traceMergerCallbackUpdate(1);
        e.callbacks = callbacks;
    });
    if (!entry) return -1;
    // Outside the registry's mutex: the merger has a lock of its own, which a report being
    // sent may hold while its relay waits for the registry's.
    if (entry->instance) {
        tessara::traceMergerCallbackUpdate(2);
        entry->instance->setCallback(tessara::relayState, tessara::relayFinish, tessara::relayError,
                                     tessara::relayProgress, handle);
    }
    return 0;
}

extern "C" void Merger_sourceAdd(int handle, const char* path) {
    if (path == nullptr) return;
    registry().update(handle, [path](MergerEntry& e) { e.sources.emplace_back(path); });
}

extern "C" void Merger_sourceReset(int handle) {
    registry().update(handle, [](MergerEntry& e) { e.sources.clear(); });
}

extern "C" int Merger_start(int handle, const MergeRequest* request) {
    std::list<std::string> sources;
    const auto entry = registry().update(handle, [&](MergerEntry& e) { sources = e.sources; });
    if (!entry) return -1;
    if (!entry->instance) return -2;
    if (request == nullptr) return -1;
    std::string outputPath = request->outputPath != nullptr ? request->outputPath : "";
    return tessara::guardedExport(-1, [&] {
        return entry->instance->start(std::move(sources), std::move(outputPath));
    });
}

extern "C" int Merger_stop(int handle) {
    const auto entry = registry().find(handle);
    if (!entry) return -1;
    if (!entry->instance) return -2;
    return tessara::guardedExport(-3, [&] { return entry->instance->stop(); });
}
