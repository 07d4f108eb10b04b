// Router: longest-prefix route table, the subtree-root and clean-path redirects, the "*" target
// and the not-found answer. Filled at start-up, only read while serving.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "web/handler.h"
#include "web/result.h"

namespace web {

class Router : public Handler {
  public:
    // Refusals: "http: invalid pattern", "http: nil handler",
    // "http: multiple registrations for " + pattern.
    Result<void, std::string> handle(std::string pattern, std::shared_ptr<Handler> handler);

    void serve(Response &response, Request &request) override;

    // The handler for a path: the pattern equal to it, else the longest subtree pattern that it
    // begins with; nullptr when none (the not-found answer).
    Handler *find(const std::string &path) const;

  private:
    bool isSubtreeRoot(const std::string &path) const;
    void dispatch(Response &response, Request &request) const;

    std::unordered_map<std::string, std::shared_ptr<Handler>> exact_;
    std::vector<std::pair<std::string, Handler *>> subtrees_; // longest first, ties by age
};

} // namespace web
