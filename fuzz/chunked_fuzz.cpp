// Chunked request body end finder under arbitrary bytes, and under well-formed bodies built from
// the input. The first byte picks the mode (bit 0 set: build a body). Checks that the pieces the
// bytes arrive in change nothing, and that a body built by the rules ends exactly where it was
// built to.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/property.h"
#include "web/framing.h"

namespace {

using fuzz::require;
using Status = web::ChunkedBodyEnd::Status;

struct Outcome {
    Status status = Status::NeedMore;
    size_t used = 0; // bytes taken as the body
    int64_t counted = 0;

    bool operator==(const Outcome &) const = default;
};

// Feeds bytes in pieces of the given lengths (cycled; none: all at once) until a result other
// than NeedMore.
Outcome feed(std::string_view bytes, std::string_view pieceLengths) {
    web::ChunkedBodyEnd decoder;
    Outcome out;
    size_t offset = 0;
    size_t turn = 0;
    do {
        size_t length = bytes.size() - offset;
        if (!pieceLengths.empty()) {
            const auto pick =
                static_cast<unsigned char>(pieceLengths[turn++ % pieceLengths.size()]);
            const size_t wanted = 1 + pick % 16;
            length = std::min(length, wanted);
        }
        std::string_view piece = bytes.substr(offset, length);
        const size_t before = piece.size();
        const int64_t countedBefore = out.counted;
        out.status = decoder.consume(piece, out.counted);
        const size_t taken = before - piece.size();
        require(out.counted - countedBefore <= static_cast<int64_t>(taken),
                "counted grows by at most the bytes taken");
        require(out.status != Status::NeedMore || piece.empty(), "NeedMore takes the whole piece");
        offset += taken;
        out.used = offset;
    } while (out.status == Status::NeedMore && offset < bytes.size());
    return out;
}

void checkArbitrary(std::string_view bytes) {
    const Outcome whole = feed(bytes, {});
    require(feed(bytes, bytes.substr(0, 8)) == whole, "pieces parse as the whole");
    require(feed(bytes, std::string_view("\0", 1)) == whole, "single bytes parse as the whole");
}

// Chunks of lengths taken from the input, each size line in hex with mixed case and sometimes an
// extension, the last chunk, trailer fields, the empty line, then bytes that follow the body.
void checkBuilt(std::string_view recipe) {
    std::string body;
    int64_t dataBytes = 0;
    size_t at = 0;
    const auto next = [&]() -> unsigned {
        return at < recipe.size() ? static_cast<unsigned char>(recipe[at++]) : 0;
    };
    // A bound on the body keeps each run short; the shapes matter, not the sizes.
    while (at < recipe.size() && body.size() < 16384) {
        const unsigned shape = next();
        const unsigned length = (shape & 0x7F) + (shape & 0x80 ? next() * 16 : 0);
        if (length == 0) {
            break;
        }
        constexpr std::string_view hex[2] = {"0123456789abcdef", "0123456789ABCDEF"};
        std::string size;
        for (unsigned rest = length; rest > 0; rest /= 16) {
            size.insert(size.begin(), hex[shape & 1][rest % 16]);
        }
        body += size;
        if (shape & 2) {
            body += ";name=value";
        }
        body += "\r\n";
        body.append(length, 'd');
        body += "\r\n";
        dataBytes += length;
    }
    body += "0\r\n";
    for (unsigned trailers = next() % 3; trailers > 0; --trailers) {
        body += "Trailer-Field: x\r\n";
    }
    body += "\r\n";
    const size_t bodyLength = body.size();
    body += "POST / HTTP/1.1\r\n";

    for (std::string_view pieces : {std::string_view{}, recipe.substr(0, 4)}) {
        const Outcome outcome = feed(body, pieces);
        require(outcome.status == Status::Done, "a well-formed body ends");
        require(outcome.used == bodyLength, "a body ends after its empty line");
        require(outcome.counted >= dataBytes, "data bytes are counted");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view rest = fuzz::asText(data + 1, size - 1);
    if (data[0] & 1) {
        checkBuilt(rest);
    } else {
        checkArbitrary(rest);
    }
    return 0;
}
