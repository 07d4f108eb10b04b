// Framing: a handler's recorded response becomes the bytes on the wire (status line, sorted fields,
// the added Date, Content-Length, Connection and Transfer-Encoding, then the body by length, by
// chunks or until close) together with the keep-or-close decision. The chunked decoder that finds
// the end of a request body to drain lives here too. Pure: no I/O.
#pragma once

#include <cstdint>
#include <string_view>

#include "web/response.h"
#include "web/socket.h"

namespace web {

// What framing needs to know of the request and of the connection's own decisions.
struct Exchange {
    bool http11 = true;          // the request is HTTP/1.1 or later
    bool isHead = false;
    bool wantsKeepAlive = false; // HTTP/1.0 request whose Connection field holds "keep-alive"
    bool mustClose = false;      // closes whatever the response says ("close" token, preface, ...)
    bool bodyTooLarge = false;   // unread body too large to drain: "Connection: close" even on 1.0
};

// Appends the framed response to out and moves the response's open files there. Gives true when
// the connection must close once it has been sent. date is the 29-byte IMF-fixdate of now.
[[nodiscard]] bool frameResponse(Response &response, const Exchange &exchange,
                                 std::string_view date, Outbox &out);

// True when the handler's Connection field holds the token "close".
bool closesConnection(const ResponseHeaders &fields);

// Follows a chunked request body (RFC 7230, section 4.1) only to find where it ends; the data is
// dropped. Feed it the bytes after the head, in pieces of any size.
class ChunkedBodyEnd {
  public:
    enum class Status { NeedMore, Done, Malformed };

    // Removes from input the bytes that belong to the body. counted grows by the bytes that can
    // run on without bound (data, chunk extensions, trailer fields), for the drain limit.
    Status consume(std::string_view &input, int64_t &counted);

  private:
    enum class State : uint8_t { Size, SizeRest, Data, DataCr, DataLf, LineStart, Trailer, EndLf };
    State state_ = State::Size;
    uint8_t digits_ = 0;
    int64_t remaining_ = 0;
};

} // namespace web
