// Body pieces that are made only when their turn to be sent comes, so that what an answer holds
// in memory stays bounded however long its body is. Producers (multipart bodies) implement the
// interface; the outbox asks for the next piece once the one before it is on the wire.
#pragma once

#include <cstdint>
#include <string_view>

namespace web {

class BodyGenerator {
  public:
    // Memory bytes followed by a region of the generator's file (either may be empty). The bytes
    // stay valid until the next call. A piece with neither ends the body.
    struct Piece {
        std::string_view bytes;
        int fd = -1;
        int64_t offset = 0;
        int64_t length = 0;

        bool isEnd() const { return bytes.empty() && length == 0; }
    };

    virtual ~BodyGenerator() = default;
    virtual Piece next() = 0;
};

} // namespace web
