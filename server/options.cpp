// The five options in the order they are defined, and the exit taken when parsing stops.
#include "server/options.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace server {

web::Result<Settings, web::ParseFailure> readOptions(std::string_view programName,
                                                     std::span<const std::string_view> args,
                                                     std::string &output) {
    const Settings defaults;
    Settings settings;
    web::FlagSet flags{std::string(programName)};
    flags.defineText("p", &settings.port, defaults.port, "Http listen port");
    flags.defineText("s", &settings.staticDirectory, defaults.staticDirectory,
                     "Static directory content");
    flags.defineText("docs", &settings.docsDirectory, defaults.docsDirectory,
                     "Docs directory content");
    flags.defineText("data", &settings.dataDirectory, defaults.dataDirectory,
                     "Data directory content");
    flags.defineFlag("trace", &settings.trace, defaults.trace, "Produce trace logs");
    auto parsed = flags.parse(args, output);
    if (!parsed) {
        return web::unexpected(parsed.error());
    }
    for (std::string_view arg : args.subspan(*parsed)) {
        settings.ignoredArguments.emplace_back(arg);
    }
    return settings;
}

Settings parseOptions(int argc, char **argv) {
    // With no argv[0] at all (an exec with an empty argument list) the usage header still needs a
    // name; the program's own is the least surprising, and parsing goes on with no arguments.
    const bool hasProgramName = argc > 0 && argv != nullptr && argv[0] != nullptr;
    const std::string_view programName = hasProgramName ? argv[0] : "trihttpd";
    std::vector<std::string_view> args;
    for (int i = 1; i < argc; ++i) {
        args.emplace_back(argv[i]);
    }

    std::string output;
    auto settings = readOptions(programName, args, output);
    if (!settings) {
        std::fwrite(output.data(), 1, output.size(), stderr);
        std::exit(settings.error().exitStatus());
    }
    return std::move(settings).value();
}

std::string ignoredArgumentsLine(const Settings &settings) {
    if (settings.ignoredArguments.empty()) {
        return "";
    }
    std::string line = "arguments after the options ignored:";
    for (const std::string &arg : settings.ignoredArguments) {
        const std::string quoted = web::quoted(arg);
        const bool plain =
            !arg.empty() && arg.find(' ') == std::string::npos && quoted.size() == arg.size() + 2;
        line += " " + (plain ? arg : quoted);
    }
    return line;
}

} // namespace server
