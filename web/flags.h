// Command-line options: a set of named text options and boolean flags, the parsing rules, the
// usage text and the error lines. Writes only into the caller's string; the caller decides what
// reaches standard error and how the process ends.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/result.h"

namespace web {

// text in double quotes with escapes: \" and \\, the seven C escapes, \xNN for other ASCII
// controls (DEL included) and for bytes that are not valid UTF-8, \uNNNN or \UNNNNNNNN for the
// other code points that do not print (spaces but U+0020, format characters, private use and
// noncharacters).
std::string quoted(std::string_view text);

enum class ParseStop {
    Help,  // "-h" or "-help" and no such option defined: the usage text alone, exit status 0
    Error, // a bad command line: the error line, then the usage text, exit status 2
};

struct ParseFailure {
    ParseStop kind = ParseStop::Error;
    std::string message; // the error line without its newline; empty for Help

    int exitStatus() const { return kind == ParseStop::Help ? 0 : 2; }
};

class FlagSet {
  public:
    // programName appears unchanged in the usage header.
    explicit FlagSet(std::string programName) : programName_(std::move(programName)) {}

    // Binds an option to target and sets target to defaultValue. The target must outlive the
    // set; a name may be defined once.
    void defineText(std::string name, std::string *target, std::string defaultValue,
                    std::string help);
    void defineFlag(std::string name, bool *target, bool defaultValue, std::string help);

    // Reads the arguments that follow the program name, storing values into the targets as it
    // goes. On failure, output holds what belongs on standard error; on success it is left empty.
    // Arguments after the first non-option, "-" or "--" are left unread; gives how many were read
    // ("--" included).
    [[nodiscard]] Result<size_t, ParseFailure> parse(std::span<const std::string_view> args,
                                                     std::string &output);

    // "Usage of <program>:\n" and one entry per option, in byte order of the names.
    std::string usage() const;

  private:
    struct Option {
        std::string name;
        std::string help;
        std::string defaultNote; // " (default ...)" in the usage entry, or empty
        std::string *text = nullptr;
        bool *flag = nullptr;
    };

    const Option *find(std::string_view name) const;
    void define(Option option);

    std::string programName_;
    std::vector<Option> options_; // in order of definition
};

} // namespace web
