// Shared pieces of the tessara command: the command table, the console that keeps the
// library's diagnostic lines apart from the command's own output, signal handling, the
// overwrite rule, and parsers for the values that several commands take.
//
// Everything here runs on the main thread unless said otherwise; the console's reader thread
// is the only other thread, and it touches nothing but the console's own state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

using Args = std::vector<std::string>;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

struct Command {
    const char* name;
    int (*run)(const Args& args);
    const char* summary;  // one line for the command list
    const char* help;     // the full text of "tessara NAME --help"
};

// Adds a command; called from a static initialiser in the command's file.
bool registerCommand(const Command& command);

// ---- Console ---------------------------------------------------------------------------------

enum class Verbosity { Quiet, Normal, Verbose };

// Options that every command takes, taken out of the arguments by main.
struct Settings {
    Verbosity verbosity = Verbosity::Normal;
    enum class Overwrite { Ask, Always, Never } overwrite = Overwrite::Ask;
    // Where "--" stood among the arguments left to the command: the ones from there on are
    // operands even when they start with "-".
    size_t operandsFrom = SIZE_MAX;
};
const Settings& settings();

// The library writes its diagnostics to the process's standard error and output. From here
// on they go into a pipe read by a thread of this file: shown (on standard error) only when
// verbose, and kept so that a failure can quote the library's last word. The command's own
// text goes to out() and err(), copies of the original streams.
void startConsole(const Settings& settings);
// Drains the pipe and ends the reader; later library lines are dropped (shown when verbose).
void stopConsole();
FILE* out();
FILE* err();
bool errIsTerminal();

// Writes one of the command's lines to err(), first clearing a progress line drawn in place.
void printError(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same for notes, which -q silences.
void printNote(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Marks that a progress line stands on the terminal (without a newline), or no longer does.
void setProgressDrawn(bool drawn);
// Writes progress text as it is to err() (nothing with -q); `drawnAfter` tells whether it
// leaves a line without its newline that the next message must clear first.
void writeProgress(const std::string& text, bool drawnAfter);

// Forgets the diagnostic lines seen so far: the next failure's cause comes from lines after.
void clearLibraryLines();
// The cause of a failure as the library's recent lines tell it: a system error text (such as
// "No space left on device") when one of them ends with one, else the last line without its
// prefix and tag, else "". `tag` is set to the component tag of that line ("[file_output]").
// In a batch, `job` (the index given to setLineOwner) limits the lines to those that can be
// that job's: the lines of its own setting up when it failed then (`settingUp`), else lines
// that came in while no other job was being set up.
std::string libraryCause(std::string* tag = nullptr, int job = -1, bool settingUp = false);
// Marks the lines that come in from now on as those of setting up `job` (-1: none), after the
// lines written so far have been taken in. A batch sets its jobs up one at a time.
void setLineOwner(int job);

// ---- Signals ---------------------------------------------------------------------------------

// SIGINT, SIGTERM and SIGHUP ask the running jobs to stop, except one that was ignored when
// the process started (nohup), which stays ignored; four in a row end the process at once
// (see checkForcedEnd). SIGXFSZ is ignored so that a file-size limit ends as a write
// failure. Safe to call more than once.
void installStopSignals();
// The first stop signal received, 0 when none.
int stopSignal();
// Called by a waiting loop every few tens of milliseconds once stopSignal() is set. A second
// signal counts only after the stop had its chance (kForceGrace); then it ends the process
// at once with 128 + the first signal, having removed the unfinished temporary files of the
// outputs that mayWrite() allowed and said what each output path holds (`output` is unused).
void checkForcedEnd(const std::string& output);
// Ends the process at once, as a forced end does, when a stop got no answer: no job ended or
// reported anything for kUnansweredStop after it was asked (a job blocked reading an input
// that delivers nothing, such as a pipe whose writer is silent, which FFmpeg cannot interrupt).
void endUnansweredStop();
constexpr int kUnansweredStopSeconds = 5;
// 128 + the first stop signal (130 for Ctrl-C).
int interruptedStatus();

// ---- Files -----------------------------------------------------------------------------------

// Whether `path` may be written, by the -y/-n rule: an existing file is replaced with -y,
// kept with -n, and otherwise only after a yes on the terminal; not interactive, it is kept.
// Prints the refusal. Paths that are not regular files (devices, URLs) are always allowed.
// An allowed path is recorded with what stands there (see outputs.h).
bool mayWrite(const std::string& path);
bool isUrl(const std::string& path);
// A FIFO or another file that cannot be read twice (standard input, a pipe).
bool isOneShot(const std::string& path);
// The system's reason why `path` cannot be read, or "" when it can be opened.
std::string readProblem(const std::string& path);
// The system's reason why `path` cannot be created (missing folder, no permission, a folder
// at the path), or "" when nothing stands in the way.
std::string writeProblem(const std::string& path);
// The system's reason why the folder of `path` cannot take more data (full), or "".
std::string spaceProblem(const std::string& path);
// Size of a file in bytes, -1 when it cannot be seen.
long long fileSize(const std::string& path);
// Bytes written so far to `output` by a job that began at `since` (seconds of the real-time
// clock): the file itself once it is newer than that, else a file beside it whose name holds
// the output's name (the library may write into a temporary file that it renames at the end).
// `found` keeps the file found between calls.
long long writtenSize(const std::string& output, double since, std::string& found);
// Seconds of the real-time clock now, for writtenSize.
double wallClock();
std::string extensionOf(const std::string& path);  // lower case, without the dot
std::string baseName(const std::string& path);      // without folders and extension

// ---- Values ----------------------------------------------------------------------------------

std::string lower(std::string text);
std::optional<long long> parseInteger(const std::string& text);
// "800000", "800k" or "2.5M", as bit/s from 1 to INT32_MAX.
std::optional<int> parseBitRate(const std::string& text);
// A time in milliseconds, 0 to INT32_MAX, written as ffmpeg takes it: seconds ("5", "1.5",
// "5s"), "500ms", MM:SS or HH:MM:SS, each with an optional fraction (".mmm").
std::optional<int64_t> parseTime(const std::string& text);
// How times are written, for help texts and messages.
inline constexpr const char* kTimeForms = "seconds (5, 1.5), MM:SS, HH:MM:SS[.mmm] or 500ms";
// "WIDTHxHEIGHT" where one side may be -1 (keep the aspect ratio) or -2 (keep it, even).
// Any other value below 1 is refused. false when the text is not that.
bool parseSize(const std::string& text, int* width, int* height);
// Fills a side given as -1 or -2 from the other side and the source's shape.
void fitAspect(int sourceWidth, int sourceHeight, int* width, int* height);

// "01:02:03" for seconds; "--:--:--" for a negative value.
std::string formatClock(double seconds);
// "12.3 MiB", "850 KiB", "312 B".
std::string formatBytes(long long bytes);
std::string jsonString(std::string_view text);

}  // namespace cli
