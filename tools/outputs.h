// What the tessara commands leave at their output paths. Every path that cli::mayWrite()
// allows is recorded with what stood there then, so that the command can tell the file its
// job wrote from the one that was there before, and so that a forced end (see
// cli::checkForcedEnd) can remove the unfinished temporary files of those outputs: files of
// this process only, named as the library names them (".NAME.tessara-PID-XXXXXX.EXT").
#pragma once

#include <string>

namespace cli {

// True when a regular file stands at `path` that this run wrote: the path was allowed by
// mayWrite() and the file there is not the one that stood there then.
bool writtenByThisRun(const std::string& path);
// Marks the job of `path` as completed: a forced end leaves its file alone.
void markCompleted(const std::string& path);
// "NAME.partial.EXT" for "NAME.EXT" ("NAME.partial-2.EXT" for attempt 2, and so on).
std::string partialName(const std::string& path, int attempt = 1);
// A stopped job's shorter file must not pass for a finished one (a rerun with -n would skip
// it): the file this run wrote at `output` is renamed to the first free partialName() (the
// file a symbolic link points to is renamed beside it). Returns where the file is now: the
// new name, `output` itself when it could not be renamed, or "" when this run left no file
// there (whatever stood there before is untouched).
std::string setAsideStopped(const std::string& output);

}  // namespace cli
