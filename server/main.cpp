// Start-up in order: process limits, options, trace lines, the lines about ignored arguments and
// the trees, routes, the "Serving on" line, then serve until the listener fails (status 1) or a
// SIGTERM or SIGQUIT has let the answers in progress finish (status 0).
#include <csignal>
#include <string>

#include <malloc.h>
#include <sys/resource.h>

#include "server/folders.h"
#include "server/options.h"
#include "server/routes.h"
#include "web/log.h"
#include "web/service.h"
#include "web/upgrade.h"

namespace {

// Every connection holds a descriptor, and the usual soft limit of 1024 would stop accepting long
// before the machine runs out; the hard limit is as far as an unprivileged process may go.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        (void)setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// A peer that closes early, or a closed pipe on standard error, must cost one failed write and
// not the process. This comes before the first line is written for the same reason.
void ignoreBrokenPipes() {
    std::signal(SIGPIPE, SIG_IGN);
}

// SIGINT ends the process at once whatever it inherited: a shell script's `&` starts it with
// SIGINT ignored, and an interrupt would otherwise do nothing.
void endOnInterrupt() {
    std::signal(SIGINT, SIG_DFL);
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    (void)sigprocmask(SIG_UNBLOCK, &interrupt, nullptr);
}

// Every block of 64 KiB or more gets pages of its own, which go back to the system when it is
// freed: a listing's names and its piece of 64 KiB, a body chain's store beyond the room it
// keeps, a long head. By default the threshold rises to the largest block freed so far (up to
// 32 MiB), after which such blocks come from the heaps, and a heap keeps what is freed inside
// it, so a crowd of large listings would leave the process far above its idle size for good.
// Setting it also keeps it fixed, and at the size of a listing's piece, each piece goes back when
// its listing ends. Small answers allocate no block this large, so only the answers that use one
// pay for its mapping.
void giveLargeBlocksBack() {
    constexpr int largeBlockBytes = 64 * 1024;
    (void)mallopt(M_MMAP_THRESHOLD, largeBlockBytes);
}

} // namespace

int main(int argc, char **argv) {
    ignoreBrokenPipes();
    endOnInterrupt();
    raiseDescriptorLimit();
    giveLargeBlocksBack();

    // Before the options: what an upgrade starts again is the command as given.
    const web::Command command = web::commandOf(argc, argv);
    const server::Settings settings = server::parseOptions(argc, argv);
    if (settings.trace) {
        web::logLine(web::LogPriority::Debug, "static folder: " + settings.staticDirectory + "\n");
        web::logLine(web::LogPriority::Debug, "data folder: " + settings.dataDirectory + "\n");
        web::logLine(web::LogPriority::Debug, "docs folder: " + settings.docsDirectory + "\n");
    }
    if (const std::string line = server::ignoredArgumentsLine(settings); !line.empty()) {
        web::logLine(web::LogPriority::Warning, line);
    }
    for (const std::string &line : server::folderWarnings(settings)) {
        web::logLine(web::LogPriority::Warning, line);
    }

    auto router = server::buildRoutes(settings);
    web::logLine(web::LogPriority::Info, "Serving on HTTP port: " + settings.port + "\n");
    if (auto served = web::listenAndServe(":" + settings.port, *router, command); !served) {
        web::fatal(served.error());
    }
    return 0;
}
