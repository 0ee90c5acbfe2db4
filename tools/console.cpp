// The console, signals and file checks of the tessara command (see cli.h).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "cli.h"
#include "outputs.h"

namespace {

// ---- Console state ---------------------------------------------------------------------------

struct Console {
    std::mutex mutex;            // the streams below and the kept lines
    FILE* out = stdout;
    FILE* err = stderr;
    bool errTerminal = false;
    bool verbose = false;
    bool quiet = false;
    bool progressDrawn = false;  // a progress line without its newline stands on err
    // The library's latest lines, oldest first, each with the job whose setting up it came
    // in (-1: none was being set up).
    std::deque<std::pair<std::string, int>> lines;
    std::string systemErrorLine;  // the library's latest line that ends in a system error
    int systemErrorOwner = -1;
    int lineOwner = -1;           // the job being set up, for the lines that come in now
    // Joinable exactly while the pipe is in use, which syncLines and stopConsole take as their
    // test for a running reader.
    std::thread reader;
    std::condition_variable synced;
    unsigned long syncsSeen = 0;   // marker lines the reader has passed
    unsigned long syncsSent = 0;
};

// Destroying a std::thread that is still joinable calls std::terminate, so a normal exit after
// startConsole needs stopConsole first.
Console console;
cli::Settings currentSettings;
constexpr size_t kKeptLines = 64;

// The caller holds console.mutex. The sequence returns to the first column and erases to the end
// of the line; off a terminal just the flag is dropped.
void clearProgressLocked() {
    if (console.progressDrawn && console.errTerminal) std::fputs("\r\033[K", console.err);
    console.progressDrawn = false;
}

std::string systemErrorIn(const std::string& line);

// What the output logs when a job cut short leaves the file at the output path alone.
constexpr const char* kNotKeptLine = "[file_output]the part written is not kept";

// A line that only marks how far the reader has come (see syncLines).
constexpr char kSyncMark = '\x01';

void keepLine(std::string line) {
    std::lock_guard lock(console.mutex);
    // The mark may land after a half-written line of another thread.
    if (const auto mark = line.find(kSyncMark); mark != std::string::npos) {
        line.erase(mark, 1);
        ++console.syncsSeen;
        console.synced.notify_all();
        if (line.empty()) return;
    }
    if (console.verbose) {
        clearProgressLocked();
        std::fprintf(console.err, "%s\n", line.c_str());
        std::fflush(console.err);
    }
    // Encoders print their statistics after a failure: the cause is kept apart from them.
    // A step that passes on the same error ("the output cannot be written: ...") leaves the
    // line of the step where it arose, whose tag tells the side.
    const std::string error = line.rfind("<tessara>", 0) == 0 ? systemErrorIn(line) : std::string();
    const bool repeated = !console.systemErrorLine.empty() &&
                          console.systemErrorOwner == console.lineOwner &&
                          systemErrorIn(console.systemErrorLine) == error;
    if (!error.empty() && !repeated) {
        console.systemErrorLine = line;
        console.systemErrorOwner = console.lineOwner;
    }
    console.lines.emplace_back(std::move(line), console.lineOwner);
    if (console.lines.size() > kKeptLines) console.lines.pop_front();
}

// Splits what arrives on the pipe into lines; FFmpeg ends some with '\r'.
void readLines(int fd) {
    // Carries an unfinished line from one read to the next, since a line may be split between two
    // blocks.
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        // Zero means that every write end of the pipe is closed, which stopConsole brings about; a
        // read error ends the loop as well.
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buffer[i];
            if (c == '\n' || c == '\r') {
                // Empty lines are skipped, so "\r\n" ends one line and does not add a second.
                if (!pending.empty()) keepLine(std::move(pending));
                pending.clear();
            } else {
                pending += c;
            }
        }
    }
    // The last text may have come without a line end.
    if (!pending.empty()) keepLine(std::move(pending));
    ::close(fd);
}

// The lowest number allowed is 3, so the copy cannot land on a standard descriptor that happens to
// be closed. A failure returns `fallback`, which startConsole recognises by comparing pointers.
FILE* copyOf(int fd, const char* mode, FILE* fallback) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return fallback;
    FILE* stream = ::fdopen(copy, mode);
    return stream != nullptr ? stream : fallback;
}

// A silenced note returns before the progress line is cleared, so -q leaves the terminal
// untouched. Text, newline and flush share one lock, which keeps the reader's verbose lines from
// cutting in.
void vprintLine(bool note, const char* format, va_list args) {
    std::lock_guard lock(console.mutex);
    if (note && console.quiet) return;
    clearProgressLocked();
    std::vfprintf(console.err, format, args);
    std::fputc('\n', console.err);
    std::fflush(console.err);
}

// ---- Signals ---------------------------------------------------------------------------------

// Lock-free atomics: read by other threads than the one the handler runs on.
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<int> firstSignal{0};
std::atomic<int> userErrorFd{2};  // the user's standard error, for the handler
std::atomic<int> signalCount{0};
std::atomic<int> signalPipe{-1};  // write end; the watcher reads the other

// Many signals in a row end the process from the watcher, in case the main thread is the
// one stuck.
constexpr int kSignalsForHardEnd = 4;

void onStopSignal(int signo) {
    const int saved = errno;
    int none = 0;
    firstSignal.compare_exchange_strong(none, signo);
    ++signalCount;
    if (const int fd = signalPipe; fd >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
    errno = saved;
}

// How long a stop has to finish the output before a further signal may cut it short.
constexpr auto kForceGrace = std::chrono::seconds(2);

// ---- Outputs ---------------------------------------------------------------------------------

// An output this process may write, and what stood at its path before.
struct OutputRecord {
    std::string path;
    bool completed = false;  // its job completed
    bool existed = false;    // a file stood there (its identity below)
    dev_t device = 0;
    ino_t inode = 0;
};

// Kept for the whole process (never freed): the watcher thread may read it during exit.
std::mutex& outputsMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}
std::vector<OutputRecord>& outputRecords() {
    static auto* records = new std::vector<OutputRecord>;
    return *records;
}

void recordOutput(const std::string& path) {
    OutputRecord record;
    record.path = path;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        record.existed = true;
        record.device = st.st_dev;
        record.inode = st.st_ino;
    }
    std::lock_guard lock(outputsMutex());
    for (OutputRecord& known : outputRecords()) {
        if (known.path == path) {
            known = record;
            return;
        }
    }
    outputRecords().push_back(std::move(record));
}

std::string folderOf(const std::string& path);

// The folder entry that a job writes beside: the file a symbolic link points to, since that
// is the file the library replaces.
std::string writtenPath(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    if (char* resolved = ::realpath(path.c_str(), nullptr)) {
        std::string out(resolved);
        std::free(resolved);
        return out;
    }
    return path;
}

// Whether `name` is one of this process's temporary files for an output named `outputName`:
// ".NAME.tessara-PID-XXXXXX.EXT", where the library may have shortened NAME and left out EXT.
bool isOwnTemporary(const std::string& name, const std::string& outputName) {
    const std::string mark = ".tessara-" + std::to_string(::getpid()) + "-";
    const auto at = name.find(mark);
    if (name.empty() || name[0] != '.' || at == std::string::npos) return false;
    const auto dot = outputName.rfind('.');
    const bool hasExtension = dot != std::string::npos && dot > 0;
    const std::string stem = hasExtension ? outputName.substr(0, dot) : outputName;
    const std::string extension = hasExtension ? outputName.substr(dot) : std::string();
    const std::string shortStem = name.substr(1, at - 1);
    if (stem.compare(0, shortStem.size(), shortStem) != 0 || shortStem.size() > stem.size()) {
        return false;
    }
    const size_t letters = at + mark.size();
    if (name.size() < letters + 6) return false;
    for (size_t i = letters; i < letters + 6; ++i) {
        if (std::isalnum(static_cast<unsigned char>(name[i])) == 0) return false;
    }
    const std::string rest = name.substr(letters + 6);
    return extension.compare(0, rest.size(), rest) == 0 && rest.size() <= extension.size();
}

bool writtenOver(const OutputRecord& record, const std::string& path);
std::string setAside(const std::string& output);

// Removes this process's unfinished temporary files of `record` (only plain files, only the
// folder's entries); appends to `message` what became of the output. A stop that had already
// put its shorter file in place has it set aside as a stopped job's file.
void removeOwnTemporaries(const OutputRecord& record, std::string& message) {
    if (!record.completed && writtenOver(record, record.path)) {
        const std::string kept = setAside(record.path);
        message += "tessara: forced to end; " + record.path + " was stopped: what was written " +
                   "so far is kept as " + kept + "\n";
        return;
    }
    const std::string written = writtenPath(record.path);
    const std::string folder = folderOf(written);
    const auto slash = written.find_last_of('/');
    const std::string outputName = slash == std::string::npos ? written : written.substr(slash + 1);
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return;
    DIR* dir = ::fdopendir(dirFd);
    if (dir == nullptr) {
        ::close(dirFd);
        return;
    }
    bool removed = false;
    std::string left;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (!isOwnTemporary(name, outputName)) continue;
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        if (::unlinkat(dirFd, name.c_str(), 0) == 0) {
            removed = true;
        } else {
            left = folder + "/" + name;
        }
    }
    ::closedir(dir);
    if (!left.empty()) {
        message += "tessara: forced to end; the unfinished output of " + record.path +
                   " is left as " + left + "\n";
    } else if (removed && record.existed) {
        message += "tessara: forced to end; " + record.path +
                   " stays as it was (the unfinished output was removed)\n";
    } else if (removed) {
        message += "tessara: forced to end; nothing was written to " + record.path +
                   " (the unfinished output was removed)\n";
    }
}

// Ends the process now with 128 + the first signal, removing the unfinished temporary files
// of the jobs still running first. Runs once; a second caller waits for the end.
[[noreturn]] void endAtOnce(const char* reason) {
    static std::atomic<bool> ending{false};
    if (ending.exchange(true)) {
        for (;;) ::pause();
    }
    std::string message = reason;
    {
        std::lock_guard lock(outputsMutex());
        for (const OutputRecord& record : outputRecords()) removeOwnTemporaries(record, message);
    }
    if (message == reason) message += "tessara: forced to end\n";
    // The console's lock may be held by a thread that is stuck: a progress line drawn in place
    // on a terminal is cleared without it.
    if (console.errTerminal) message.insert(0, "\r\033[K");
    for (size_t done = 0; done < message.size();) {
        const ssize_t n = ::write(userErrorFd, message.data() + done, message.size() - done);
        if (n <= 0 && errno != EINTR) break;
        if (n > 0) done += static_cast<size_t>(n);
    }
    ::_exit(128 + (firstSignal != 0 ? firstSignal.load() : SIGINT));
}

// Waits for the handler's bytes; ends the process when the signals come in a burst.
void watchSignals(int fd) {
    for (;;) {
        char bytes[16];
        const ssize_t n = ::read(fd, bytes, sizeof(bytes));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        if (signalCount >= kSignalsForHardEnd) {
            endAtOnce("tessara: received more than three signals; ending at once\n");
        }
    }
}

// ---- Errors of the system ----------------------------------------------------------------------

std::string systemText(int error) { return std::strerror(error); }

// "a.mp4" gives ".", "/a.mp4" gives "/" and "x/y/a.mp4" gives "x/y", so the result can always be
// passed to stat or opendir.
std::string folderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Strips "<tessara>" and a leading "[tag]" from a library line.
std::string lineText(const std::string& line, std::string* tag) {
    // "<tessara>[make_filter]find filter failed: x" gives the tag "[make_filter]" and the text
    // "find filter failed: x". Without a closed bracket at the start, `tag` keeps its old value.
    std::string text = line;
    if (text.rfind("<tessara>", 0) == 0) text.erase(0, 9);
    if (!text.empty() && text[0] == '[') {
        const auto close = text.find(']');
        if (close != std::string::npos) {
            if (tag != nullptr) *tag = text.substr(0, close + 1);
            text.erase(0, close + 1);
        }
    }
    return text;
}

// A system error text that `line` ends with ("...: No space left on device").
std::string systemErrorIn(const std::string& line) {
    // Built once, on the first call. Numbers without an error of their own are left out, as
    // strerror answers "Unknown error N" for them.
    static const std::vector<std::string> kTexts = [] {
        std::vector<std::string> texts;
        for (int e = 1; e < 134; ++e) {
            std::string text = std::strerror(e);
            if (text.rfind("Unknown error", 0) != 0) texts.push_back(std::move(text));
        }
        return texts;
    }();
    for (const std::string& text : kTexts) {
        // The length is tested first: for a shorter line the unsigned subtraction would wrap and
        // compare would throw.
        if (line.size() >= text.size() &&
            line.compare(line.size() - text.size(), text.size(), text) == 0) {
            return text;
        }
    }
    return {};
}

}  // namespace

// ---- Console -----------------------------------------------------------------------------------

const cli::Settings& cli::settings() { return currentSettings; }

// The order matters: buffered text is flushed, the terminal is tested and the streams are copied
// while descriptors 1 and 2 still lead to the user. After that both are pointed at the pipe, and
// the reader starts last.
void cli::startConsole(const Settings& settings) {
    currentSettings = settings;
    std::fflush(stdout);
    std::fflush(stderr);
    console.errTerminal = ::isatty(2) != 0;
    console.verbose = settings.verbosity == Verbosity::Verbose;
    console.quiet = settings.verbosity == Verbosity::Quiet;
    console.out = copyOf(1, "w", stdout);
    console.err = copyOf(2, "w", stderr);
    // Descriptor 2 is about to become the pipe, where the signal handler's last words would be
    // lost when the process ends.
    userErrorFd = ::fileno(console.err);
    if (console.err != stderr) std::setvbuf(console.err, nullptr, _IOLBF, 0);
    int fds[2];
    // Without two separate copies or a pipe nothing is redirected and no reader runs. Redirecting
    // anyway would send the command's own text into the pipe, and verbose lines would come back to
    // the reader without end.
    if (console.out == stdout || console.err == stderr || ::pipe2(fds, O_CLOEXEC) != 0) return;
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::close(fds[1]);
    // The library's standard output must not hold back lines until exit.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // The thread takes over the read end and closes it when it finishes.
    console.reader = std::thread(readLines, fds[0]);
}

// A second call, or one without a reader, does nothing. The flushes push the library's buffered
// text into the pipe before its write ends are replaced, so the reader still gets it. The kept
// lines stay, and libraryCause works afterwards.
void cli::stopConsole() {
    if (!console.reader.joinable()) return;
    std::fflush(stdout);
    std::fflush(stderr);
    // Closing the last write ends of the pipe lets the reader see its end.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, 1);
    ::dup2(console.verbose ? ::fileno(console.err) : null, 2);
    if (null >= 0) ::close(null);
    console.reader.join();
    std::fflush(console.out);
    std::fflush(console.err);
}

// Writing straight to out() or err() takes no lock and clears no progress line; printError and
// printNote do both.
FILE* cli::out() { return console.out; }
FILE* cli::err() { return console.err; }
bool cli::errIsTerminal() { return console.errTerminal; }

void cli::printError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprintLine(false, format, args);
    va_end(args);
}

void cli::printNote(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprintLine(true, format, args);
    va_end(args);
}

void cli::setProgressDrawn(bool drawn) {
    std::lock_guard lock(console.mutex);
    console.progressDrawn = drawn;
}

// The old progress line is not cleared here, so `text` must itself bring the "\r" that draws over
// it.
void cli::writeProgress(const std::string& text, bool drawnAfter) {
    std::lock_guard lock(console.mutex);
    if (console.quiet) return;
    std::fputs(text.c_str(), console.err);
    std::fflush(console.err);
    console.progressDrawn = drawnAfter;
}


namespace {

// Waits until the reader has taken in every line written so far, so that a cause read after
// a failed call includes that call's lines.
void syncLines(std::unique_lock<std::mutex>& lock) {
    // Without a reader nobody would count the mark, and the wait below would run its full second
    // for nothing.
    if (!console.reader.joinable()) return;
    const unsigned long wanted = ++console.syncsSent;
    // The reader needs this mutex to take in lines. Writing with it held could block on a full
    // pipe that the reader can no longer empty.
    lock.unlock();
    std::fflush(stdout);
    std::fflush(stderr);
    const char mark[2] = {kSyncMark, '\n'};
    // Written to the descriptor after the flushes, so it lands behind the text that stdio still
    // held. A write this short into a pipe is not split.
    const bool written = ::write(2, mark, sizeof(mark)) == static_cast<ssize_t>(sizeof(mark));
    lock.lock();
    if (!written) return;
    // The limit keeps a stalled reader from hanging the command; the caller then works with the
    // lines that have arrived. Comparing with >= lets a later mark satisfy an earlier wait.
    console.synced.wait_for(lock, std::chrono::seconds(1),
                            [&] { return console.syncsSeen >= wanted; });
}

}  // namespace

namespace {

// A line of the library's own verdict on a job ("...: the job fails.").
bool isVerdict(const std::string& line) {
    for (const char* end : {": the job fails.", ": the merge fails."}) {
        const size_t length = std::strlen(end);
        if (line.size() >= length && line.compare(line.size() - length, length, end) == 0) return true;
    }
    return false;
}

// Whether a line that came in while `owner` was being set up may tell the cause of `job`'s
// failure: any line when no job is named; a job that failed being set up takes the lines of
// its own setting up; one that failed later, those that came in while no other was being set
// up.
bool mayTell(int owner, int job, bool settingUp) {
    if (job < 0) return true;
    return settingUp ? owner == job : owner == job || owner < 0;
}

}  // namespace

std::string cli::libraryCause(std::string* tag, int job, bool settingUp) {
    std::unique_lock lock(console.mutex);
    syncLines(lock);
    const bool stickyTells =
        !console.systemErrorLine.empty() && mayTell(console.systemErrorOwner, job, settingUp);
    // The latest system error, or the library's own verdict on the job when that came after.
    for (auto it = console.lines.rbegin(); it != console.lines.rend(); ++it) {
        const std::string& line = it->first;
        if (!mayTell(it->second, job, settingUp)) continue;
        std::string found = systemErrorIn(line);
        if (!found.empty()) {
            // The same error passed on by a later step: the step where it arose tells the side.
            const bool passedOn = stickyTells && systemErrorIn(console.systemErrorLine) == found;
            if (tag != nullptr) lineText(passedOn ? console.systemErrorLine : line, tag);
            return found;
        }
        if (line.rfind("<tessara>", 0) == 0 && isVerdict(line)) return lineText(line, tag);
    }
    if (stickyTells) {
        if (tag != nullptr) lineText(console.systemErrorLine, tag);
        return systemErrorIn(console.systemErrorLine);
    }
    for (auto it = console.lines.rbegin(); it != console.lines.rend(); ++it) {
        // Lines of the library itself, not the status traces it prints beside them, nor the
        // output's account of what it kept after the cause.
        const std::string& line = it->first;
        if (!mayTell(it->second, job, settingUp) || line.rfind("<tessara>", 0) != 0 ||
            line.find(kNotKeptLine) != std::string::npos) {
            continue;
        }
        return lineText(line, tag);
    }
    return {};
}

void cli::setLineOwner(int job) {
    std::unique_lock lock(console.mutex);
    syncLines(lock);
    console.lineOwner = job;
}

void cli::clearLibraryLines() {
    std::unique_lock lock(console.mutex);
    syncLines(lock);
    console.lines.clear();
    console.systemErrorLine.clear();
    console.systemErrorOwner = -1;
}

// ---- Signals -----------------------------------------------------------------------------------

void cli::installStopSignals() {
    static const bool installed = [] {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            signalPipe = fds[1];
            std::thread(watchSignals, fds[0]).detach();
        }
        struct sigaction action {};
        action.sa_handler = onStopSignal;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        for (const int signo : {SIGINT, SIGTERM, SIGHUP}) {
            // A signal ignored by whoever started the process (nohup, a background job of a
            // shell) stays ignored.
            struct sigaction before {};
            if (sigaction(signo, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
            sigaction(signo, &action, nullptr);
        }
        return true;
    }();
    (void)installed;
    std::signal(SIGXFSZ, SIG_IGN);
}

int cli::stopSignal() { return firstSignal; }

int cli::interruptedStatus() { return 128 + (firstSignal != 0 ? firstSignal.load() : SIGINT); }

void cli::endUnansweredStop() {
    {
        std::lock_guard lock(console.mutex);
        clearProgressLocked();
        std::fflush(console.err);
    }
    endAtOnce(("tessara: the stop got no answer for " + std::to_string(kUnansweredStopSeconds) +
               " s (an input that delivers nothing, such as a silent pipe); ending at once\n")
                  .c_str());
}

void cli::checkForcedEnd(const std::string&) {
    using Clock = std::chrono::steady_clock;
    static Clock::time_point seenAt{};
    static int countAtGrace = -1;
    if (firstSignal == 0) return;
    const auto now = Clock::now();
    if (seenAt == Clock::time_point{}) {
        seenAt = now;
        return;
    }
    if (now - seenAt < kForceGrace) return;  // signals so soon after the first are ignored
    if (countAtGrace < 0) countAtGrace = signalCount;
    if (signalCount == countAtGrace) return;
    {
        std::lock_guard lock(console.mutex);
        clearProgressLocked();
        std::fflush(console.err);
    }
    endAtOnce("");
}

namespace {

// A regular file stands at `path` that is not the one recorded there.
bool writtenOver(const OutputRecord& record, const std::string& path) {
    struct stat st {};
    if (cli::isUrl(path) || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return !record.existed || record.device != st.st_dev || record.inode != st.st_ino;
}

}  // namespace

bool cli::writtenByThisRun(const std::string& path) {
    std::lock_guard lock(outputsMutex());
    for (const OutputRecord& record : outputRecords()) {
        if (record.path == path) return writtenOver(record, path);
    }
    return false;
}

void cli::markCompleted(const std::string& path) {
    std::lock_guard lock(outputsMutex());
    for (OutputRecord& record : outputRecords()) {
        if (record.path == path) record.completed = true;
    }
}

std::string cli::partialName(const std::string& path, int attempt) {
    const auto slash = path.find_last_of('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const auto dot = path.find_last_of('.');
    const bool hasExtension = dot != std::string::npos && dot > nameStart;
    const std::string mark = attempt > 1 ? ".partial-" + std::to_string(attempt) : ".partial";
    std::string stem = path.substr(0, hasExtension ? dot : path.size());
    const std::string extension = hasExtension ? path.substr(dot) : std::string();
    // A name near the limit gives up the end of its stem (never inside a UTF-8 character).
    const long limit = ::pathconf(folderOf(path).c_str(), _PC_NAME_MAX);
    const size_t nameMax = limit > 0 ? static_cast<size_t>(limit) : NAME_MAX;
    const size_t extra = mark.size() + extension.size();
    if (stem.size() - nameStart + extra > nameMax && nameMax > extra + 1) {
        size_t length = nameStart + nameMax - extra;
        while (length > nameStart + 1 && (static_cast<unsigned char>(stem[length]) & 0xC0) == 0x80) {
            --length;
        }
        stem.erase(length);
    }
    return stem + mark + extension;
}

std::string cli::setAsideStopped(const std::string& output) {
    if (!writtenByThisRun(output)) return {};
    return setAside(output);
}

namespace {

// Renames the file at `output` to its first free partial name; answers where it is now.
std::string setAside(const std::string& output) {
    const std::string written = writtenPath(output);
    for (int attempt = 1; attempt <= 99; ++attempt) {
        const std::string target = cli::partialName(written, attempt);
        if (::renameat2(AT_FDCWD, written.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
            return target;
        }
        if (errno == EEXIST) continue;
        // A file system without the flag: replace nothing all the same.
        struct stat st {};
        if (errno == EINVAL && ::lstat(target.c_str(), &st) != 0 && errno == ENOENT &&
            std::rename(written.c_str(), target.c_str()) == 0) {
            return target;
        }
        break;
    }
    return output;
}

}  // namespace

// ---- Files -------------------------------------------------------------------------------------

bool cli::isUrl(const std::string& path) { return path.find("://") != std::string::npos; }

// stat follows links, so "/dev/stdin" is judged by what stands behind it: a pipe or terminal
// counts, a redirected regular file does not. A path that cannot be examined gives false.
bool cli::isOneShot(const std::string& path) {
    if (isUrl(path)) return false;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode);
}

std::string cli::readProblem(const std::string& path) {
    if (isUrl(path)) return {};
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return systemText(errno);
    // A folder can pass the access test for reading, so it is turned away by type.
    if (S_ISDIR(st.st_mode)) return systemText(EISDIR);
    if (::access(path.c_str(), R_OK) != 0) return systemText(errno);
    return {};
}

std::string cli::writeProblem(const std::string& path) {
    if (isUrl(path)) return {};
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return systemText(EISDIR);
        if (::access(path.c_str(), W_OK) != 0) return systemText(errno);
    }
    // A path that does not exist yet is judged by its folder: for "new/a.mp4" a missing "new"
    // gives the text of ENOENT, a plain file called "new" that of ENOTDIR.
    const std::string folder = folderOf(path);
    if (::stat(folder.c_str(), &st) != 0) return systemText(errno);
    if (!S_ISDIR(st.st_mode)) return systemText(ENOTDIR);
    if (::access(folder.c_str(), W_OK) != 0) return systemText(errno);
    return {};
}

std::string cli::spaceProblem(const std::string& path) {
    struct statvfs fs {};
    if (isUrl(path) || ::statvfs(folderOf(path).c_str(), &fs) != 0) return {};
    // f_bavail counts the blocks open to ordinary users, so a disk with just its reserve for root
    // left counts as full.
    return fs.f_bavail == 0 ? systemText(ENOSPC) : std::string{};
}

long long cli::fileSize(const std::string& path) {
    struct stat st {};
    if (isUrl(path) || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return static_cast<long long>(st.st_size);
}

namespace {

// Size of a regular file changed at or after `since`, else -1.
long long sizeIfNewer(const std::string& path, double since) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    const double changed = st.st_mtim.tv_sec + st.st_mtim.tv_nsec / 1e9;
    // The second of slack allows for file systems with coarse time stamps: with `since` at 100.0,
    // a change at 99.4 still counts and one at 98.9 does not.
    return changed + 1.0 >= since ? static_cast<long long>(st.st_size) : -1;
}

}  // namespace

// File times are on the real-time clock, so a steady clock could not be compared with them.
double cli::wallClock() {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

long long cli::writtenSize(const std::string& output, double since, std::string& found) {
    if (isUrl(output)) return -1;
    if (const long long size = sizeIfNewer(output, since); size >= 0) return size;
    struct stat st {};
    if (::stat(output.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return -1;  // a device
    // The file found last time spares a scan of the folder. Once it is gone, for example renamed,
    // it is forgotten and the search starts again.
    if (!found.empty()) {
        const long long size = sizeIfNewer(found, since);
        if (size >= 0) return size;
        found.clear();
    }
    const std::string folder = folderOf(output);
    const auto slash = output.find_last_of('/');
    const std::string name = slash == std::string::npos ? output : output.substr(slash + 1);
    const std::string stem = baseName(output);
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return -1;
    long long best = -1;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string candidate = entry->d_name;
        if (candidate == name || candidate.find(stem) == std::string::npos) continue;
        // Only names that look like a temporary of this output, not like another output: its
        // whole name with something added, or its stem in a hidden or temporary name.
        const bool likeName = candidate.find(name) != std::string::npos;
        const bool likeTemporary = candidate[0] == '.' || candidate.find("tmp") != std::string::npos ||
                                   candidate.find("part") != std::string::npos;
        // For "movie.mp4", the names "movie.mp4.x1", ".movie-7" and "movie.tmp" pass, while
        // "movie.mkv" is taken for another output.
        if (!likeName && !likeTemporary) continue;
        const std::string path = folder + "/" + candidate;
        const long long size = sizeIfNewer(path, since);
        // The largest candidate wins. Starting from -1 lets an empty new file count with size 0,
        // while files that are too old, also -1, are never chosen.
        if (size > best) {
            best = size;
            found = path;
        }
    }
    ::closedir(dir);
    return best;
}

namespace {
bool mayReplace(const std::string& path);
}  // namespace

bool cli::mayWrite(const std::string& path) {
    if (isUrl(path)) return true;
    if (!mayReplace(path)) return false;
    recordOutput(path);
    return true;
}

namespace {

// The -y/-n rule for an existing regular file at `path`.
bool mayReplace(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
    switch (currentSettings.overwrite) {
        case cli::Settings::Overwrite::Always: return true;
        case cli::Settings::Overwrite::Never:
            cli::printError("tessara: %s already exists; not overwritten (-n)", path.c_str());
            return false;
        case cli::Settings::Overwrite::Ask: break;
    }
    if (::isatty(0) == 0 || !console.errTerminal) {
        cli::printError("tessara: %s already exists; not overwritten (give -y to replace it)",
                   path.c_str());
        return false;
    }
    {
        std::lock_guard lock(console.mutex);
        clearProgressLocked();
        std::fprintf(console.err, "File '%s' already exists. Overwrite? [y/N] ", path.c_str());
        std::fflush(console.err);
    }
    char answer[64] = {};
    if (std::fgets(answer, sizeof(answer), stdin) != nullptr &&
        (answer[0] == 'y' || answer[0] == 'Y')) {
        return true;
    }
    cli::printError("tessara: %s not overwritten", path.c_str());
    return false;
}

}  // namespace

std::string cli::extensionOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    const auto dot = path.find_last_of('.');
    // A dot before the last slash belongs to a folder: "v1.2/clip" has no extension,
    // "v1.2/clip.MP4" has "mp4".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    return lower(path.substr(dot + 1));
}

std::string cli::baseName(const std::string& path) {
    const auto slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const auto dot = name.find_last_of('.');
    // Just the last extension goes, so "x/clip.tar.gz" gives "clip.tar". A leading dot is part of
    // the name, and ".hidden" stays whole.
    if (dot != std::string::npos && dot > 0) name.erase(dot);
    return name;
}
