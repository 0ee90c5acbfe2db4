// The option table of a command: one entry per option drives the parser, the help text, the
// man page and the checks that apply to the options as a group.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"

namespace cli {

// Option flags.
inline constexpr unsigned kEncodes = 1;  // says how to encode: meaningless for a stream copy
inline constexpr unsigned kCommon = 2;   // taken out by main for every command; listed only

struct Option {
    std::string names;   // "--video", or "-y, --yes": the last name is the one messages use
    std::string values;  // placeholders of its values, one word each ("START END"); "" a flag
    std::string help;    // the help text; "\n" breaks a line
    // Takes the option's values; returns why they are refused, "" when they are taken.
    std::function<std::string(const Args& values)> take;
    unsigned flags = 0;

    size_t arity() const;
    std::string name() const;  // the name messages use
};

using OptionTable = std::vector<Option>;

// What the arguments held besides the options.
struct Parsed {
    Args operands;
    std::vector<const Option*> given;  // in the order given
    bool has(const std::string& name) const;
};

// Reads `args` by the table: "--name VALUE..." or "--name=VALUE" (one value), and after "--"
// (main tells where it stood) every argument is an operand. A usage error's message
// otherwise ("bad value for --fps '0': ...").
std::optional<std::string> parseArguments(const OptionTable& table, const Args& args,
                                          Parsed& parsed);

// The table as the lines of --help ("  --video CODEC        h264 hevc ...").
std::string helpOf(const OptionTable& table);
// The table's options as man page entries (.TP paragraphs): the command's own, or the
// common ones.
std::string manOf(const OptionTable& table, bool common);

// The hidden arguments with which the build asks a command for its man page entries
// ("--man-options", "--man-common"); false when `args` are not those.
bool printManEntries(const OptionTable& table, const Args& args);

// The options every command takes (taken out by main), for help texts and the man page.
const OptionTable& commonOptions();

// "tessara: MESSAGE" and the pointer to the command's help; the usage error's exit status.
int usageError(const char* command, const std::string& message);

}  // namespace cli
