#include "tessara2.h"

#include "snapshot/snapshot.h"

namespace {

int capture(const SnapshotRequest* request, bool fast) {
    if (request == nullptr) return tessara::Snapshot::ConfigError;
    tessara::Snapshot snapshot;
    return snapshot.capture(request->inputPath ? request->inputPath : "",
                            request->outputPath ? request->outputPath : "", request->time,
                            request->width, request->height, fast);
}

}  // namespace

extern "C" int Snapshot_accurate(const SnapshotRequest* request) { return capture(request, false); }
extern "C" int Snapshot_fast(const SnapshotRequest* request) { return capture(request, true); }
