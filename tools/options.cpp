// The option tables' parser, help text and man page (see options.h).
#include "options.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace {

// Reads a command's arguments against its option table and writes the same table out as help text
// and man page entries. words() splits the comma, space and newline lists held in an Option, so
// the parser, arity() and both writers agree on names and value counts. parseArguments() hands the
// values of an option to its `take` function and then records the option in Parsed, where has()
// finds it by any of its names. Parsed keeps pointers into the table, so the table must outlive it
// unchanged.
constexpr size_t kHelpColumn = 23;  // where the help text of an option starts
constexpr size_t kHelpWidth = 86;   // the longest line of a help text

// Leading spaces and empty pieces are dropped: "-v, --verbose" split at ',' gives "-v" and
// "--verbose", and an empty text gives an empty list.
std::vector<std::string> words(const std::string& text, char separator) {
    std::vector<std::string> out;
    std::string word;
    std::istringstream stream(text);
    while (std::getline(stream, word, separator)) {
        while (!word.empty() && word.front() == ' ') word.erase(0, 1);
        if (!word.empty()) out.push_back(word);
    }
    return out;
}

bool named(const cli::Option& option, const std::string& name) {
    const auto names = words(option.names, ',');
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Text for roff: hyphens as minus signs, backslashes escaped.
std::string roff(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '-') {
            out += "\\-";
        } else if (c == '\\') {
            out += "\\e";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

size_t cli::Option::arity() const { return words(values, ' ').size(); }

std::string cli::Option::name() const {
    const auto names = words(this->names, ',');
    return names.empty() ? std::string() : names.back();
}

bool cli::Parsed::has(const std::string& name) const {
    return std::any_of(given.begin(), given.end(),
                       [&](const Option* o) { return named(*o, name); });
}

std::optional<std::string> cli::parseArguments(const OptionTable& table, const Args& args,
                                               Parsed& parsed) {
    const size_t operandsFrom = settings().operandsFrom;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // `operandsFrom` is an index into `args` as they stand here, with "--" already taken out.
        // A lone "-" is too short for an option and becomes an operand.
        if (i >= operandsFrom || arg.size() < 2 || arg[0] != '-') {
            parsed.operands.push_back(arg);
            continue;
        }
        std::string name = arg;
        std::optional<std::string> attached;  // the value of --name=VALUE
        // Only a long option is split, at its first '=': "--x=a=b" gives the name "--x" and the
        // value "a=b".
        if (const auto equals = arg.find('='); arg.rfind("--", 0) == 0 && equals != std::string::npos) {
            name = arg.substr(0, equals);
            attached = arg.substr(equals + 1);
        }
        // Common entries must not match: their `take` is null, and calling it below would throw.
        const auto option = std::find_if(table.begin(), table.end(), [&](const Option& o) {
            return !(o.flags & kCommon) && named(o, name);
        });
        if (option == table.end()) return "unknown option " + name;
        const size_t arity = option->arity();
        Args values;
        if (attached) {
            if (arity != 1) {
                return name + (arity == 0 ? " takes no value" : " takes " + option->values +
                                                                    " as separate arguments");
            }
            values.push_back(*attached);
        } else {
            // With 4 arguments, an option at index 2 that takes two values would need index 4, so
            // 2 + 2 >= 4 refuses it. A flag passes, since i is below the size.
            if (i + arity >= args.size()) {
                return arity == 1 ? "missing value for " + name : name + " takes " + option->values;
            }
            values.assign(args.begin() + static_cast<long>(i) + 1,
                          args.begin() + static_cast<long>(i + arity) + 1);
            // Steps over the values, so that one beginning with '-' is not read as an option.
            i += arity;
        }
        if (const std::string why = option->take(values); !why.empty()) {
            std::string given;
            for (const auto& v : values) given += (given.empty() ? "" : " ") + v;
            return "bad value for " + name + " '" + given + "': " + why;
        }
        parsed.given.push_back(&*option);
    }
    return std::nullopt;
}

std::string cli::helpOf(const OptionTable& table) {
    std::string text;
    for (const Option& o : table) {
        std::string head = "  " + o.names + (o.values.empty() ? "" : " " + o.values);
        const auto lines = words(o.help, '\n');
        // A head of 22 characters or more would touch the help text, so it gets a line of its own
        // and the help starts below it.
        if (head.size() + 1 >= kHelpColumn) {
            text += head + "\n";
            head.clear();
        }
        for (const auto& line : lines) {
            // Long lines go on at the same column.
            std::string rest = line;
            while (!rest.empty()) {
                size_t cut = rest.size();
                // The padding takes 22 characters, which leaves 64: a rest of 65 makes 87 and is
                // cut at the last space up to index 64.
                if (kHelpColumn - 1 + rest.size() > kHelpWidth) {
                    cut = rest.rfind(' ', kHelpWidth - kHelpColumn + 1);
                    // With no space to cut at, the whole rest goes out as one long line, so that
                    // the loop still ends.
                    if (cut == std::string::npos || cut == 0) cut = rest.size();
                }
                head.resize(kHelpColumn - 1, ' ');
                text += head + rest.substr(0, cut) + "\n";
                head.clear();
                rest = cut < rest.size() ? rest.substr(cut + 1) : "";
            }
        }
    }
    return text;
}

std::string cli::manOf(const OptionTable& table, bool common) {
    std::string text;
    for (const Option& o : table) {
        if (((o.flags & kCommon) != 0) != common) continue;
        text += ".TP\n";
        std::string head;
        for (const auto& name : words(o.names, ',')) {
            // The font escapes are added outside roff(), which would turn their backslashes into
            // text.
            head += (head.empty() ? "" : ", ") + ("\\fB" + roff(name) + "\\fR");
        }
        for (const auto& value : words(o.values, ' ')) head += " \\fI" + roff(value) + "\\fR";
        text += head + "\n";
        std::string body;
        // The line breaks of the help become spaces, since man fills the paragraph to its own
        // width.
        for (const auto& line : words(o.help, '\n')) body += (body.empty() ? "" : " ") + line;
        text += roff(body) + "\n";
    }
    return text;
}

bool cli::printManEntries(const OptionTable& table, const Args& args) {
    if (args.size() != 1 || (args[0] != "--man-options" && args[0] != "--man-common")) return false;
    std::fputs(manOf(table, args[0] == "--man-common").c_str(), out());
    return true;
}

const cli::OptionTable& cli::commonOptions() {
    static const OptionTable table = {
        {"-y, -n", "", "overwrite existing outputs / never overwrite them (a skipped\n"
                       "output counts as done: exit status 0); without either, ask on a\n"
                       "terminal and refuse otherwise",
         nullptr, kCommon},
        {"-v, --verbose", "", "show the library's and FFmpeg's diagnostics", nullptr, kCommon},
        {"-q, --quiet", "", "print nothing but errors", nullptr, kCommon},
        {"-h, --help", "", "the help of the command, on standard output", nullptr, kCommon},
    };
    return table;
}

int cli::usageError(const char* command, const std::string& message) {
    printError("tessara: %s", message.c_str());
    printError("run 'tessara %s --help' for the options", command);
    return kExitUsage;
}
