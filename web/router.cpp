// The router's own answers and its route lookup. What a route's handler then does is its own.
//
// A router redirect (status 301) looks like this on the wire for GET:
//   Content-Type: text/html; charset=utf-8
//   Location: <target, bytes above 0x7F as %xx>
//
//   <a href="<target, HTML-escaped>">Moved Permanently</a>.\n\n
// HEAD gets the same fields without a body; other methods get Location only.
#include "web/router.h"

#include <algorithm>

#include "web/answers.h"
#include "web/text.h"
#include "web/url.h"

namespace web {

namespace {

void appendHexEscapedNonAscii(std::string_view text, std::string &out) {
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c > 0x7F) {
            out.push_back('%');
            out.push_back(hexDigit(c >> 4));
            out.push_back(hexDigit(c));
        } else {
            out.push_back(ch);
        }
    }
}

void routerRedirect(Response &response, const Request &request, std::string_view target) {
    std::string location;
    location.reserve(target.size());
    appendHexEscapedNonAscii(target, location);
    response.header().set("Location", location);
    if (request.isGetOrHead()) {
        response.header().set("Content-Type", "text/html; charset=utf-8");
    }
    response.writeHeader(301);
    if (request.method == "GET") {
        std::string body = "<a href=\"";
        appendHtmlEscaped(target, body);
        body.append("\">Moved Permanently</a>.\n\n");
        response.write(body);
    }
}

// A bare "?" is dropped here: the target names the subtree, not the request.
void redirectToSubtree(Response &response, const Request &request, std::string_view path) {
    std::string target;
    appendEscapedPath(path, target);
    target.push_back('/');
    if (!request.rawQuery.empty()) {
        target.push_back('?');
        target.append(request.rawQuery);
    }
    routerRedirect(response, request, target);
}

// The request's own target with only its path replaced, so a bare "?" stays.
void redirectToCleanPath(Response &response, const Request &request, std::string_view path) {
    std::string target;
    if (!request.scheme.empty()) {
        target.append(request.scheme);
        target.append("://");
        target.append(request.authority);
    }
    appendEscapedPath(path, target);
    if (request.hasQuery) {
        target.push_back('?');
        target.append(request.rawQuery);
    }
    routerRedirect(response, request, target);
}

} // namespace

Result<void, std::string> Router::handle(std::string pattern, std::shared_ptr<Handler> handler) {
    if (pattern.empty()) {
        return unexpected(std::string("http: invalid pattern"));
    }
    if (!handler) {
        return unexpected(std::string("http: nil handler"));
    }
    if (exact_.count(pattern) != 0) {
        return unexpected("http: multiple registrations for " + pattern);
    }
    if (pattern.back() == '/') {
        subtrees_.emplace_back(pattern, handler.get());
        std::stable_sort(subtrees_.begin(), subtrees_.end(), [](const auto &a, const auto &b) {
            return a.first.size() > b.first.size();
        });
    }
    exact_.emplace(std::move(pattern), std::move(handler));
    return {};
}

Handler *Router::find(const std::string &path) const {
    // A subtree pattern equal to the path is also the longest one that it begins with, so the
    // table (which holds every pattern) is asked, and the path hashed, only when it holds
    // patterns that are not subtrees.
    if (exact_.size() > subtrees_.size()) {
        if (auto exact = exact_.find(path); exact != exact_.end()) {
            return exact->second.get();
        }
    }
    for (const auto &[pattern, handler] : subtrees_) {
        if (std::string_view(path).starts_with(pattern)) {
            return handler;
        }
    }
    return nullptr;
}

bool Router::isSubtreeRoot(const std::string &path) const {
    if (path.empty() || path.back() == '/') {
        return false;
    }
    const bool slashedIsPattern =
        std::any_of(subtrees_.begin(), subtrees_.end(), [&](const auto &subtree) {
            const std::string &pattern = subtree.first;
            return pattern.size() == path.size() + 1 && pattern.starts_with(path);
        });
    return slashedIsPattern && exact_.count(path) == 0;
}

void Router::dispatch(Response &response, Request &request) const {
    Handler *handler = find(request.path);
    if (handler == nullptr) {
        notFoundAnswer(response);
        return;
    }
    handler->serve(response, request);
}

void Router::serve(Response &response, Request &request) {
    if (request.target == "*") {
        if (request.atLeast11()) {
            response.header().set("Connection", "close");
        }
        response.writeHeader(400);
        return;
    }
    // CONNECT names no resource path to clean; its handler sees the path as sent.
    if (request.method == "CONNECT") {
        if (isSubtreeRoot(request.path)) {
            redirectToSubtree(response, request, request.path);
            return;
        }
        dispatch(response, request);
        return;
    }
    // The common case, an already clean path, is decided without building anything.
    if (!isCleanRequestPath(request.path)) {
        const std::string cleaned = cleanRequestPath(request.path);
        if (isSubtreeRoot(cleaned)) {
            redirectToSubtree(response, request, cleaned);
        } else {
            redirectToCleanPath(response, request, cleaned);
        }
        return;
    }
    if (isSubtreeRoot(request.path)) {
        redirectToSubtree(response, request, request.path);
        return;
    }
    dispatch(response, request);
}

} // namespace web
