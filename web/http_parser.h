// Request head parser: the bytes of one request head become a Request, a wish for more bytes, or
// the fault that picks a fixed answer. Pure: no I/O; reading, answering and closing belong to the
// connection.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "web/request.h"

namespace web {

// Longest request head accepted, counted from the first byte of the buffer (line breaks skipped
// after a POST included) through the empty line that ends it.
constexpr size_t maxHeadBytes = 1048576 + 4096;

// Line breaks (CR or LF) that may precede a request line after a POST on the same connection.
constexpr size_t maxSkippedLineBreaks = 4;

// Each names one fixed answer; see fixedAnswer.
enum class HeadError {
    BadRequest,
    UnsupportedVersion,
    MissingHost,
    TooManyHosts,
    MalformedHost,
    InvalidHeaderName,
    InvalidHeaderValue,
    UnsupportedTransferEncoding,
    TooLarge,
};

struct HeadParse {
    enum class Status { Complete, NeedMore, Error };
    Status status;
    // With Complete: bytes of the head, its empty line and any skipped leading CR/LF included.
    size_t consumed = 0;
    HeadError error{};           // with Error
    bool isHttp2Preface = false; // "PRI * HTTP/2.0"
    // A peer on the way may have framed the body otherwise, so the connection is not used again
    // after the answer (RFC 9112, section 6.1): both "Transfer-Encoding: chunked" and
    // "Content-Length" (the length is dropped), or a Transfer-Encoding on HTTP/1.0 (the field is
    // dropped; the length, if any, frames the body).
    bool isFramingInDoubt = false;
};

// Where the search for the end of a head stopped, so that a head arriving in many small reads is
// searched once in all rather than once per read. Pass the same object for every call over one
// growing buffer whose start stays put; it starts over by itself after any result but NeedMore.
struct HeadScan {
    size_t searched = 0; // bytes from the buffer's start that hold no end of the head
};

// Parses one request head from the start of buffer into request (views point into buffer; the
// buffer is mutable so header names can be canonicalised in place). afterPost: up to four CR or
// LF bytes before the request line are skipped. NeedMore when the head's end has not arrived yet
// and buffer.size() < maxHeadBytes; Error TooLarge when it has not arrived within maxHeadBytes,
// whatever else is wrong with it. Nothing is parsed before the whole head is there.
HeadParse parseRequestHead(std::span<char> buffer, Request &request, bool afterPost,
                           HeadScan *scan = nullptr);

// A tchar of RFC 7230, section 3.2.6: the bytes of methods, field names and other tokens.
bool isTokenChar(char c);

// The complete bytes of the fixed answer (status line, header block, body) for an error.
std::string_view fixedAnswer(HeadError error);

} // namespace web
