// The rest of a request body that no handler read, followed to its end and dropped so that the
// connection can be kept, within limits: a body too large to drain costs the connection instead.
// Pure: bytes in, a status out; the chunked coding itself is chunked_body's.
#pragma once

#include <cstdint>
#include <string_view>

#include "web/chunked_body.h"

namespace web {

// Body bytes left unread by the handler that are drained to keep the connection: a rest declared
// this long, or this many bytes read without reaching the end, is too large.
constexpr int64_t maxDrainDeclared = 262144;
constexpr int64_t maxDrainRead = 262145;
// The body of OPTIONS "*" that is read and dropped; anything longer is too large.
constexpr int64_t maxOptionsBody = 4096;

class BodyDrain {
  public:
    enum class Kind : uint8_t { None, Length, Chunked };
    enum class Status : uint8_t { Done, NeedMore, TooLarge, Failed };

    // declaredLength: the request's, 0 for none and -1 for chunked. forOptions: the body of
    // OPTIONS "*", which has a limit of its own.
    Status begin(int64_t declaredLength, bool forOptions);
    // Removes from input the bytes of the body; the rest of input is the next request's.
    Status consume(std::string_view &input);
    // Nothing is left to drain, or what is left is given up.
    bool isActive() const { return kind_ != Kind::None; }
    void end() { kind_ = Kind::None; }

  private:
    Kind kind_ = Kind::None;
    bool limitIsOptions_ = false;
    int64_t rest_ = 0;    // Length: bytes still due
    int64_t counted_ = 0; // bytes read towards the limit
    ChunkedBodyEnd chunked_;
};

} // namespace web
