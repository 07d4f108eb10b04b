// Settings and the five options that fill them. The parsing rules, usage text and error lines
// belong to web/flags; this file only names the options and decides how the process ends.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "web/flags.h"
#include "web/result.h"

namespace server {

struct Settings {
    std::string port = "8080";
    std::string staticDirectory = "static";
    std::string docsDirectory;
    std::string dataDirectory;
    bool trace = false;
};

// Reads the arguments after the program name into Settings. On failure, output holds the text for
// standard error (the usage text, after the error line for a bad command line).
[[nodiscard]] web::Result<Settings, web::ParseFailure>
readOptions(std::string_view programName, std::span<const std::string_view> args,
            std::string &output);

// readOptions over argv. Ends the process on "-h"/"-help" (status 0) and on a command-line error
// (status 2), after writing the parser's output to standard error.
Settings parseOptions(int argc, char **argv);

} // namespace server
