// The command line under arbitrary argument vectors: the input split at NUL bytes, the first piece
// the program name. Checks that every setting comes from an argument or its default, and that a
// stop leaves the right exit status and text for standard error.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/property.h"
#include "server/options.h"

namespace {

using fuzz::require;

// A text setting is an argument whole (the value after its option) or the part after "=".
bool comesFrom(const std::string &setting, const std::string &fallback,
               std::span<const std::string_view> args) {
    if (setting == fallback) {
        return true;
    }
    for (std::string_view arg : args) {
        const size_t equals = arg.find('=');
        if (arg == setting ||
            (equals != std::string_view::npos && arg.substr(equals + 1) == setting)) {
            return true;
        }
    }
    return false;
}

bool mentionsTrace(std::span<const std::string_view> args) {
    for (std::string_view arg : args) {
        if (arg.starts_with("-trace") || arg.starts_with("--trace")) {
            return true;
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::vector<std::string_view> pieces = fuzz::splitAt(fuzz::asText(data, size), '\0');
    const std::string_view programName = pieces[0];
    const std::span<const std::string_view> args(pieces.data() + 1, pieces.size() - 1);

    std::string output;
    const auto settings = server::readOptions(programName, args, output);

    std::string usage;
    const std::string_view help[] = {"-h"};
    const auto helped = server::readOptions(programName, help, usage);
    require(!helped && helped.error().exitStatus() == 0 && usage.starts_with("Usage of "),
            "-h stops with the usage text and status 0");

    if (!settings) {
        const web::ParseFailure &failure = settings.error();
        require(failure.exitStatus() == 0 || failure.exitStatus() == 2, "a stop exits 0 or 2");
        require(!output.empty() && output.ends_with(usage), "a stop ends with the usage text");
        if (failure.kind == web::ParseStop::Help) {
            require(output == usage && failure.exitStatus() == 0, "help writes the usage alone");
        } else {
            require(!failure.message.empty() && output == failure.message + "\n" + usage,
                    "an error writes its line before the usage");
        }
        return 0;
    }
    require(output.empty(), "success writes nothing");
    const server::Settings defaults;
    require(comesFrom(settings->port, defaults.port, args), "port comes from the arguments");
    require(comesFrom(settings->staticDirectory, defaults.staticDirectory, args),
            "the static directory comes from the arguments");
    require(comesFrom(settings->docsDirectory, defaults.docsDirectory, args),
            "the docs directory comes from the arguments");
    require(comesFrom(settings->dataDirectory, defaults.dataDirectory, args),
            "the data directory comes from the arguments");
    require(!settings->trace || mentionsTrace(args), "trace is on only when asked for");
    return 0;
}
