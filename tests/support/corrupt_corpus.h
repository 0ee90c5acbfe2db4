// The damaged-input corpus that the fixture build writes to corpus/ (listed in
// corpus/index.txt), and the hostile paths that only exist at run time: a directory, a
// missing file, a name that is not UTF-8 and one with spaces and non-ASCII characters.
// Header-only, so that any test program can iterate the same inputs.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace tessara::test {

// File names (relative to the corpus folder) of every damaged input, in index order.
inline std::vector<std::string> corruptCorpusNames() {
    std::vector<std::string> names;
    std::ifstream index(fixture("corpus/index.txt"));
    for (std::string line; std::getline(index, line);) {
        if (!line.empty()) names.push_back(line);
    }
    return names;
}

inline std::string corruptCorpusPath(const std::string& name) { return fixture("corpus/" + name); }

// A test name made of the characters gtest accepts.
inline std::string corpusTestName(const std::string& name) {
    std::string out;
    for (const char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        out += plain ? c : '_';
    }
    return out;
}

// Runs call on a thread of its own and returns its result. A call that has not returned
// within the bound is a hang: the thread cannot be stopped, so the test program ends here
// with a message and a failing status.
template <class Call>
int callWithin(const std::string& what, std::chrono::seconds bound, Call call) {
    std::future<int> result = std::async(std::launch::async, call);
    if (result.wait_for(bound) == std::future_status::timeout) {
        // Both streams: the test may be capturing standard error at this moment.
        for (FILE* stream : {stdout, stderr}) {
            std::fprintf(stream, "HANG: %s did not return within %lld s\n", what.c_str(),
                         static_cast<long long>(bound.count()));
            std::fflush(stream);
        }
        std::_Exit(1);
    }
    return result.get();
}

struct HostilePath {
    std::string label;
    std::string path;
    bool isMedia;  // a readable copy of av.mp4 behind an unusual name
};

// Creates the run-time hostile paths inside its own scratch folder, removed with the object.
class HostilePaths {
public:
    HostilePaths() {
        namespace fs = std::filesystem;
        const std::string directory = dir_.path("folder.mp4");
        fs::create_directory(directory);
        const std::string nonUtf8 = dir_.path(std::string("bad\xff\xfe name.mp4"));
        const std::string spaced = dir_.path("clip with spaces \xc3\xa9t\xc3\xa9 \xe8\xa7\x86\xe9\xa2\x91.mp4");
        fs::copy_file(fixture("av.mp4"), nonUtf8);
        fs::copy_file(fixture("av.mp4"), spaced);
        paths_ = {
            {"directory", directory, false},
            {"missing", dir_.path("no such file.mp4"), false},
            {"non_utf8_name", nonUtf8, true},
            {"spaces_and_non_ascii_name", spaced, true},
        };
    }

    const std::vector<HostilePath>& paths() const { return paths_; }
    // A fresh place for output files of the same scratch folder.
    std::string output(const std::string& name) const { return dir_.path(name); }

private:
    ScratchDir dir_;
    std::vector<HostilePath> paths_;
};

}  // namespace tessara::test
