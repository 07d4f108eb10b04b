// Settings and the five options that fill them. The parsing rules, usage text and error lines
// belong to web/flags; this file only names the options and decides how the process ends.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "web/flags.h"
#include "web/result.h"

namespace server {

struct Settings {
    std::string port = "8080";
    std::string staticDirectory = "static";
    std::string docsDirectory;
    std::string dataDirectory;
    bool trace = false;
    // The arguments after the options, which nothing reads.
    std::vector<std::string> ignoredArguments;
};

// Reads the arguments after the program name into Settings. On failure, output holds the text for
// standard error (the usage text, after the error line for a bad command line).
[[nodiscard]] web::Result<Settings, web::ParseFailure>
readOptions(std::string_view programName, std::span<const std::string_view> args,
            std::string &output);

// readOptions over argv. Ends the process on "-h"/"-help" (status 0) and on a command-line error
// (status 2), after writing the parser's output to standard error.
Settings parseOptions(int argc, char **argv);

// The start-up line naming settings.ignoredArguments, each as typed or, when that would not show
// where it begins and ends, quoted; empty when there are none.
std::string ignoredArgumentsLine(const Settings &settings);

} // namespace server
