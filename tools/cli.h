// The command table of the tessara command. Each command registers itself from its own file.
#pragma once

#include <string>
#include <vector>

namespace cli {

using Args = std::vector<std::string>;

struct Command {
    const char* name;
    int (*run)(const Args& args);
    const char* usage;  // one line: arguments and what the command does
};

// Adds a command; called from a static initialiser in the command's file.
bool registerCommand(const Command& command);

// "WIDTHxHEIGHT"; false when the text is not that.
bool parseSize(const std::string& text, int* width, int* height);

}  // namespace cli
