// The file responder: the common serving steps shared by site mode and named-file mode, the
// error answer, the relative redirect, the listing and the content answer with its conditional
// and range handling. Opening files is the file tree's job.
#pragma once

#include <memory>
#include <string_view>

#include "web/handler.h"

namespace web {

class FileTree;

// "Content-Type: text/plain; charset=utf-8", "X-Content-Type-Options: nosniff", the status, and
// the text plus a line feed as body. Other fields already set stay.
void errorAnswer(Response &response, std::string_view text, int status);

// 301 to a relative target, with "?" and the raw query appended when the query is not empty.
void relativeRedirect(Response &response, const Request &request, std::string_view target);

// The common serving steps for name in tree; canonical-slash redirects only in site mode.
void serveFromTree(Response &response, Request &request, const FileTree &tree,
                   std::string_view name, bool canonicalRedirects);

// Named-file mode: the dot-dot guard on the request path, the split of path into tree root and
// name, then the common serving steps without canonical-slash redirects.
void serveNamedFile(Response &response, Request &request, std::string_view path);

// True when the request path, split at slashes and backslashes, has an element "..".
bool hasDotDotElement(std::string_view requestPath);

// Site mode over a tree (the index-only FileSystem for the "/" route).
class FileServer : public Handler {
  public:
    explicit FileServer(std::shared_ptr<const FileTree> tree) : tree_(std::move(tree)) {}
    void serve(Response &response, Request &request) override;

  private:
    std::shared_ptr<const FileTree> tree_;
};

} // namespace web
