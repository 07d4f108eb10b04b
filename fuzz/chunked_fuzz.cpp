// Chunked request body end finder under arbitrary bytes, and under well-formed bodies built from
// the input. The first byte picks the mode (bit 0 set: build a body). Checks that the pieces the
// bytes arrive in change nothing, that arbitrary bytes are judged as a plain reading of the
// grammar judges them, and that a body built by the rules ends exactly where it was built to.
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/property.h"
#include "web/chunked_body.h"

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

// The grammar read the plain way, by descent over the whole input: where a complete body ends,
// or that the input is a prefix of one, or that it can never become one.
struct Incomplete {};
struct Invalid {};

bool isTokenChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}
bool isFieldByte(char c) {
    return c == '\t' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
}

size_t referenceEnd(std::string_view s) {
    size_t i = 0;
    const auto at = [&]() -> char {
        if (i >= s.size()) {
            throw Incomplete{};
        }
        return s[i];
    };
    // Takes the next byte when it holds the property; the input is invalid otherwise.
    const auto take = [&](bool holds) {
        if (!holds) {
            throw Invalid{};
        }
        ++i;
    };
    const auto blanks = [&] {
        while (at() == ' ' || at() == '\t')
            ++i;
    };
    const auto token = [&] {
        take(isTokenChar(at()));
        while (isTokenChar(at()))
            ++i;
    };
    for (;;) {
        uint64_t size = 0;
        int digits = 0;
        while (std::isxdigit(static_cast<unsigned char>(at()))) {
            const char c = at();
            size = size * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
            take(++digits <= 15);
        }
        if (digits == 0) {
            throw Invalid{};
        }
        while (at() != '\r') {
            blanks();
            take(at() == ';');
            blanks();
            token();
            const bool blankAfterName = at() == ' ' || at() == '\t';
            blanks();
            if (at() != '=') {
                // Blanks lead only to "=" or to the next ";", never to the line end.
                if (blankAfterName && at() != ';') {
                    throw Invalid{};
                }
                continue;
            }
            ++i;
            blanks();
            if (at() != '"') {
                token();
                continue;
            }
            for (++i; at() != '"';) {
                if (at() == '\\') {
                    ++i;
                }
                take(isFieldByte(at()));
            }
            ++i;
        }
        ++i;
        take(at() == '\n');
        if (size == 0) {
            break;
        }
        if (s.size() - i < size) {
            throw Incomplete{};
        }
        i += size;
        take(at() == '\r');
        take(at() == '\n');
    }
    while (at() != '\r') {
        token();
        take(at() == ':');
        while (at() != '\r') {
            take(isFieldByte(at()));
        }
        ++i;
        take(at() == '\n');
    }
    ++i;
    take(at() == '\n');
    return i;
}

Outcome reference(std::string_view bytes) {
    try {
        return {Status::Done, referenceEnd(bytes), 0};
    } catch (const Incomplete &) {
        return {Status::NeedMore, bytes.size(), 0};
    } catch (const Invalid &) {
        return {Status::Malformed, 0, 0};
    }
}

void checkArbitrary(std::string_view bytes) {
    const Outcome whole = feed(bytes, {});
    const Outcome expected = reference(bytes);
    require(whole.status == expected.status, "the grammar's verdict");
    require(whole.status != Status::Done || whole.used == expected.used,
            "a body ends where the grammar ends it");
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
