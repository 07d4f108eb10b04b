// Framing: a handler's recorded response becomes the bytes on the wire (status line, sorted fields,
// the added Date, Content-Length, Connection and Transfer-Encoding, then the body by length, by
// chunks or until close) together with the keep-or-close decision. Pure: no I/O.
#pragma once

#include <cstdint>
#include <string_view>

#include "web/request.h"
#include "web/response.h"

namespace web {

// What framing needs to know of the request and of the connection's own decisions.
struct Exchange {
    bool http11 = true; // the request is HTTP/1.1 or later
    bool isHead = false;
    bool wantsKeepAlive = false; // HTTP/1.0 request whose Connection field holds "keep-alive"
    bool mustClose = false;      // closes whatever the response says ("close" token, preface, ...)
    bool bodyTooLarge = false;   // unread body too large to drain: "Connection: close" even on 1.0
};

// What the request decides of its framing; isLastOnConnection: the connection closes after this
// answer whatever the request says (an HTTP/2 preface, a length beside chunked coding).
Exchange exchangeFor(const Request &request, bool isLastOnConnection);

// Puts the head before the body the response wrote into its chain, and lets the chain send it.
// Gives true when the connection must close once it has been sent. date is the 29-byte
// IMF-fixdate of now.
[[nodiscard]] bool frameResponse(Response &response, const Exchange &exchange,
                                 std::string_view date);

// True when the handler's Connection field holds the token "close".
bool closesConnection(const ResponseHeaders &fields);

} // namespace web
