/*
 * Builds scratch folders and output captures on temporary names that the system makes unique, so
 * test programs running side by side do not collide. When the file or folder cannot be created,
 * the whole process aborts.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tessara::test {

std::string fixture(const std::string& name) { return std::string(TESSARA_FIXTURE_DIR) + "/" + name; }

ScratchDir::ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessara-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

CaptureFd::CaptureFd(int fd) : fd_(fd) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessara-capture-XXXXXX").string();
    const int target = ::mkstemp(pattern.data());
    if (target < 0) std::abort();
    file_ = pattern;
    // Text that stdio still buffers belongs to the old target; without this flush it would end up
    // in the capture file.
    std::fflush(fd == 2 ? stderr : stdout);
    saved_ = ::dup(fd_);
    ::dup2(target, fd_);
    ::close(target);
}

CaptureFd::~CaptureFd() {
    stop();
    std::remove(file_.c_str());
}

void CaptureFd::stop() {
    if (saved_ < 0) return;
    std::fflush(fd_ == 2 ? stderr : stdout);
    ::dup2(saved_, fd_);
    ::close(saved_);
    // Marks the capture as over, so the destructor after text() neither restores the descriptor
    // twice nor reads the file again.
    saved_ = -1;
    std::ifstream in(file_);
    std::stringstream buffer;
    buffer << in.rdbuf();
    text_ = buffer.str();
}

std::string CaptureFd::text() {
    stop();
    return text_;
}

bool hasLine(const std::string& haystack, const std::string& line) {
    std::istringstream in(haystack);
    for (std::string current; std::getline(in, current);) {
        if (current == line) return true;
    }
    return false;
}

}  // namespace tessara::test
