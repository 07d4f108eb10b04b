// Settings and the five options that fill them.
#pragma once

#include <string>

namespace server {

struct Settings {
    std::string port = "8080";
    std::string staticDirectory = "static";
    std::string docsDirectory;
    std::string dataDirectory;
    bool trace = false;
};

// Parses the arguments after argv[0]. Ends the process on "-h"/"-help" (status 0) and on a
// command-line error (status 2), writing to standard error as the parser's rules say.
Settings parseOptions(int argc, char **argv);

} // namespace server
