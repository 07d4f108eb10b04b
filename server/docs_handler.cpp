// The docs route. A request that names no readable document gets the site's 404.html with
// status 404 and one miss line in the log; the rest goes to named-file mode.
#include "server/docs_handler.h"

#include "web/answers.h"
#include "web/file_server.h"
#include "web/file_tree.h"
#include "web/log.h"
#include "web/mime.h"
#include "web/text.h"
#include "web/url.h"

namespace server {

namespace {

enum class Document { Found, Missing, WouldWait };

// Opens localPath once to tell a document from a miss, and logs the miss; an open that would wait
// tells neither. Request text reaches the log only through escapeForLog, so a %0A in the path
// cannot start a forged line.
Document findDocument(const std::string &localPath, web::OpenMode mode) {
    auto opened = web::openLocalPath(localPath, mode);
    if (!opened && opened.error().kind == web::FsError::Kind::WouldWait) {
        return Document::WouldWait;
    }
    if (!opened) {
        web::logLine(web::LogPriority::Notice, "fetch docs error: \"" +
                                                   web::escapeForLog(localPath) + "\" with " +
                                                   web::escapeForLog(opened.error().message));
        return Document::Missing;
    }
    auto info = opened->stat();
    if (!info || info->isDirectory) {
        web::logLine(web::LogPriority::Notice,
                     "fetch docs stat error: \"" + web::escapeForLog(localPath) + "\"");
        return Document::Missing;
    }
    return Document::Found;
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
        web::logLine(web::LogPriority::Debug,
                     "fetch docs: \"" + web::escapeForLog(localPath) + "\"");
    }
    // Checked before anything is opened: a CONNECT path reaches here uncleaned.
    if (web::hasDotDotElement(request.path)) {
        web::errorAnswer(response, "invalid URL path", 400);
        return;
    }
    switch (findDocument(localPath, response.openMode())) {
    case Document::Found:
        web::serveNamedFile(response, request, localPath);
        return;
    case Document::Missing:
        answerNotFoundPage(response);
        return;
    case Document::WouldWait:
        response.retryOffLoop();
        return;
    }
}

// A miss is a failure, so the page goes out with status 404 and as it is: no validators and no
// ranges, since a client must not cache or resume the page in place of the missing document.
void DocsHandler::answerNotFoundPage(web::Response &response) const {
    auto page = web::openLocalPath(notFoundPage_, response.openMode());
    if (!page && page.error().kind == web::FsError::Kind::WouldWait) {
        response.retryOffLoop();
        return;
    }
    if (!page) {
        web::notFoundAnswer(response);
        return;
    }
    auto info = page->stat();
    if (!info || info->isDirectory) {
        web::notFoundAnswer(response);
        return;
    }
    char length[web::maxDecimalLength];
    response.header().set("Content-Type", web::contentTypeByExtension(".html"));
    response.header().set("Content-Length",
                          std::string_view(length, web::writeDecimal(length, info->size)));
    response.writeHeader(404);
    response.writeFile(page->fd(), 0, info->size, info->versionKey);
    response.keepOpen(page->releaseFd());
}

} // namespace server
