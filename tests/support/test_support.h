// Shared helpers of the test programs: fixture paths, scratch files and capture of the
// standard error stream, where the library's log lines go.
#pragma once

#include <string>

namespace tessara::test {

// Path of a generated fixture.
std::string fixture(const std::string& name);

// A fresh, empty directory for one test's output files, removed with the object.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
};

// Redirects file descriptor 2 (or 1) into a temporary file while alive. text() stops the
// capture and returns what was written.
class CaptureFd {
public:
    explicit CaptureFd(int fd = 2);
    ~CaptureFd();
    CaptureFd(const CaptureFd&) = delete;
    CaptureFd& operator=(const CaptureFd&) = delete;
    std::string text();

private:
    void stop();
    int fd_;
    int saved_ = -1;
    std::string file_;
    std::string text_;
};

// True when `haystack` holds `line` as a whole line.
bool hasLine(const std::string& haystack, const std::string& line);

}  // namespace tessara::test
