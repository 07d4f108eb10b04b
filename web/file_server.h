// The file responder: the common serving steps shared by site mode and named-file mode, its
// redirects, the listing and the content answer with its conditional and range handling.
// Opening files is the file tree's job; the answers it shares with others are in answers.
#pragma once

#include <memory>
#include <string_view>

#include "web/handler.h"
#include "web/ranges.h"

namespace web {

class FileTree;

// Named-file mode: the dot-dot guard on the request path, the split of path into tree root and
// name, then the common serving steps without canonical-slash redirects. Many-range answers
// count against ranges.
void serveNamedFile(Response &response, Request &request, std::string_view path,
                    RangeBudget &ranges = rangeBudget());

// True when the request path, split at slashes and backslashes, has an element "..".
bool hasDotDotElement(std::string_view requestPath);

// Site mode over a tree (the index-only FileSystem for the "/" route). Many-range answers count
// against ranges.
class FileServer : public Handler {
  public:
    explicit FileServer(std::shared_ptr<const FileTree> tree, RangeBudget &ranges = rangeBudget())
        : tree_(std::move(tree)), ranges_(ranges) {}
    void serve(Response &response, Request &request) override;

  private:
    std::shared_ptr<const FileTree> tree_;
    RangeBudget &ranges_;
};

} // namespace web
