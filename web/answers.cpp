// The shared answers, written through the response like any handler's.
#include "web/answers.h"

#include <string>

#include "web/url.h"

namespace web {

// Header fields are set first, then the status is written, then the body if there is one.
// notFoundAnswer goes through errorAnswer, and redirectToElement builds an escaped target that
// relativeRedirect completes with the query and sends without a body.
void errorAnswer(Response &response, std::string_view text, int status) {
    response.header().set("Content-Type", "text/plain; charset=utf-8");
    response.header().set("X-Content-Type-Options", "nosniff");
    response.writeHeader(status);
    response.write(text);
    response.write("\n");
}

void notFoundAnswer(Response &response) {
    errorAnswer(response, "404 page not found", 404);
}

void relativeRedirect(Response &response, const Request &request, std::string_view target) {
    if (request.rawQuery.empty()) {
        response.header().set("Location", target);
    } else {
        std::string location;
        location.reserve(target.size() + 1 + request.rawQuery.size());
        location.append(target).append("?").append(request.rawQuery);
        response.header().set("Location", location);
    }
    response.writeHeader(301);
}

// A colon in a leading element would read as a scheme, so "./" goes in front of it.
void redirectToElement(Response &response, const Request &request, std::string_view prefix,
                       std::string_view element, std::string_view suffix) {
    // With an empty prefix "a:b" gets the "./"; behind a prefix such as "x/" the colon is no
    // longer in the leading element.
    const bool needsDotSlash = prefix.empty() && element.find(':') != std::string_view::npos;
    std::string target;
    // Room for "./" and for an element escaped whole, three bytes ("%XX") for each of its own.
    target.reserve(2 + prefix.size() + 3 * element.size() + suffix.size());
    target.append(needsDotSlash ? "./" : "").append(prefix);
    appendEscapedPath(element, target);
    target.append(suffix);
    relativeRedirect(response, request, target);
}

} // namespace web
