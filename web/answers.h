// The small answers that several handlers give alike: the plain-text error answer and the
// relative redirect. Deciding when to give them is the caller's.
#pragma once

#include <string_view>

#include "web/request.h"
#include "web/response.h"

namespace web {

// "Content-Type: text/plain; charset=utf-8", "X-Content-Type-Options: nosniff", the status, and
// the text plus a line feed as body. Other fields already set stay.
void errorAnswer(Response &response, std::string_view text, int status);

// The error answer "404 page not found", given for every name that leads nowhere.
void notFoundAnswer(Response &response);

// 301 to a relative target, with "?" and the raw query appended when the query is not empty.
void relativeRedirect(Response &response, const Request &request, std::string_view target);

// relativeRedirect to prefix + element + suffix, the element escaped as a listing escapes its
// links, so that a name holding "#", "?", "%" or a space leads to itself.
void redirectToElement(Response &response, const Request &request, std::string_view prefix,
                       std::string_view element, std::string_view suffix);

} // namespace web
