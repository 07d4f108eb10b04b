// The end of a chunked request body (RFC 7230, section 4.1), found by reading the coding strictly:
// no handler reads a body, so the bytes are only followed to their end and dropped. Anything the
// grammar does not allow is malformed, since a lenient reading here is what lets a request hide
// inside another's body. Pure: no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace web {

class ChunkedBodyEnd {
  public:
    enum class Status { NeedMore, Done, Malformed };

    // Removes from input the bytes that belong to the body; feed it the bytes after the head, in
    // pieces of any size. counted grows by the bytes that can run on without bound (data, chunk
    // extensions, trailer fields), for the drain limit.
    Status consume(std::string_view &input, int64_t &counted);

  private:
    enum class State : uint8_t {
        Size,        // chunk-size digits
        AfterValue,  // after the size, a value or a closing quote: ";", a blank or CR
        BeforeSemi,  // blanks that must lead to ";"
        BeforeName,  // blanks after ";"
        Name,        // chunk-ext-name
        AfterName,   // blanks after the name, before "=" or ";"
        BeforeValue, // blanks after "="
        TokenValue,  // chunk-ext-val as a token
        QuotedValue, // inside a quoted-string
        QuotedPair,  // after a backslash in a quoted-string
        SizeLf,      // the LF of the chunk line
        Data,
        DataCr,
        DataLf,
        TrailerStart, // start of a trailer line, or the CR of the final empty line
        TrailerName,
        TrailerValue,
        TrailerLf,
        EndLf,
        Done,
    };
    std::optional<State> after(State state, char c) const;
    State state_ = State::Size;
    uint8_t digits_ = 0;
    int64_t remaining_ = 0;
};

} // namespace web
