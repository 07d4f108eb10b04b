// The docs route. A request that names no readable document gets the site's 404.html with
// status 404 and one miss line in the log; the rest goes to named-file mode.
#include "server/docs_handler.h"

#include <cerrno>
#include <charconv>

#include <fcntl.h>
#include <sys/stat.h>

#include "web/file_server.h"
#include "web/file_tree.h"
#include "web/log.h"
#include "web/mime.h"
#include "web/unique_fd.h"
#include "web/url.h"

namespace server {

namespace {

// Opens localPath once to tell a document from a miss, and logs the miss. Request text reaches
// the log only through escapeForLog, so a %0A in the path cannot start a forged line.
bool checkDocumentExists(const std::string &localPath) {
    // A decoded %00 would cut the C string short and test another file than the one named.
    const bool hasNul = localPath.find('\0') != std::string::npos;
    web::UniqueFd fd(hasNul ? -1 : ::open(localPath.c_str(), web::openFileFlags));
    if (!fd) {
        const int reason = hasNul ? EINVAL : errno;
        const std::string message = "open " + localPath + ": " + web::systemReason(reason);
        web::logLine("fetch docs error: \"" + web::escapeForLog(localPath) + "\" with " +
                     web::escapeForLog(message));
        return false;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || S_ISDIR(info.st_mode)) {
        web::logLine("fetch docs stat error: \"" + web::escapeForLog(localPath) + "\"");
        return false;
    }
    return true;
}

} // namespace

void mapDocsPath(std::string_view requestPath, std::string_view docsDirectory, std::string &out) {
    out.assign(docsDirectory.empty() ? defaultDocsBase : docsDirectory);
    if (const size_t prefix = requestPath.find("docs/"); prefix != std::string_view::npos) {
        out.append(requestPath.substr(0, prefix));
        requestPath.remove_prefix(prefix + 5);
    }
    out.append(requestPath);
}

DocsHandler::DocsHandler(const Settings &settings)
    : docsDirectory_(settings.docsDirectory), notFoundPage_(settings.staticDirectory + "/404.html"),
      trace_(settings.trace) {}

void DocsHandler::serve(web::Response &response, web::Request &request) {
    // One buffer per serving thread; the path is read only during this call.
    thread_local std::string localPath;
    mapDocsPath(request.path, docsDirectory_, localPath);
    if (trace_) {
        web::logLine("fetch docs: \"" + web::escapeForLog(localPath) + "\"");
    }
    // Checked before anything is opened: a CONNECT path reaches here uncleaned.
    if (web::hasDotDotElement(request.path)) {
        web::errorAnswer(response, "invalid URL path", 400);
        return;
    }
    if (!checkDocumentExists(localPath)) {
        answerNotFoundPage(response);
        return;
    }
    web::serveNamedFile(response, request, localPath);
}

// A miss is a failure, so the page goes out with status 404 and as it is: no validators and no
// ranges, since a client must not cache or resume the page in place of the missing document.
void DocsHandler::answerNotFoundPage(web::Response &response) const {
    web::UniqueFd fd(::open(notFoundPage_.c_str(), web::openFileFlags));
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0 || S_ISDIR(info.st_mode)) {
        web::errorAnswer(response, "404 page not found", 404);
        return;
    }
    char length[24];
    const auto written = std::to_chars(length, length + sizeof length, info.st_size);
    response.header().set("Content-Type", web::contentTypeByExtension(".html"));
    response.header().set("Content-Length", std::string_view(length, written.ptr - length));
    response.writeHeader(404);
    response.writeFile(fd.get(), 0, info.st_size);
    response.keepOpen(std::move(fd));
}

} // namespace server
