// The docs route: its mapping from "/docs/..." to localPath, the existence check with its miss
// lines, and the 404.html failure answer. Serving a document that passes is named-file mode.
#pragma once

#include <string>
#include <string_view>

#include "server/options.h"
#include "web/handler.h"

namespace server {

// Where the docs tree is when no docs directory is given.
constexpr std::string_view defaultDocsBase = "../../..";

// Replaces out with the localPath for requestPath (which begins with "/docs/"): the docs base
// (docsDirectory, or defaultDocsBase when it is empty) followed directly by the path with its
// first "docs/" removed. No slash is added and nothing is cleaned.
void mapDocsPath(std::string_view requestPath, std::string_view docsDirectory, std::string &out);

class DocsHandler : public web::Handler {
  public:
    explicit DocsHandler(const Settings &settings);
    void serve(web::Response &response, web::Request &request) override;

  private:
    void answerNotFoundPage(web::Response &response) const;

    std::string docsDirectory_;
    std::string notFoundPage_; // staticDirectory + "/404.html", as given: not cleaned
    bool trace_;
};

} // namespace server
