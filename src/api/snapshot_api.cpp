/*
 * Both exports share one capture path, differing only in the fast flag, and return its result
 * code, or ConfigError for a null request.
 */
#include "tessara2.h"

#include "api/registry.h"
#include "media/utils.h"
#include "snapshot/snapshot.h"

namespace {

int capture(const SnapshotRequest* request, bool fast) {
    if (request == nullptr) return tessara::Snapshot::ConfigError;
    // What the capture throws (memory ran out) means that no picture was written.
    const int result = tessara::guardedExport(tessara::Snapshot::WriteFailed, [&] {
        tessara::Snapshot snapshot;
        return snapshot.capture(request->inputPath ? request->inputPath : "",
                                request->outputPath ? request->outputPath : "", request->time,
                                request->width, request->height, fast);
    });
    // Runs after success and failure alike; the snapshot, local to the lambda, is already
    // destroyed, so its memory is released by then.
    tessara::returnFreeMemory();
    return result;
}

}  // namespace

extern "C" int Snapshot_accurate(const SnapshotRequest* request) { return capture(request, false); }
extern "C" int Snapshot_fast(const SnapshotRequest* request) { return capture(request, true); }
