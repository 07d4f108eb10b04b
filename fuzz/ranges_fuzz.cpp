// Range values under arbitrary text. Input: the file size in decimal, a line feed, then the Range
// value. Checks that a plan never reaches outside the file or sends more than it holds, and that
// the multipart layout's length is the sum of its parts.
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/property.h"
#include "web/ranges.h"

namespace {

using fuzz::require;
using Kind = web::RangePlan::Kind;

// The result of from_chars goes unchecked because size keeps its 0 when there are no digits or the
// number overflows. Digits before other text still count, so "12ab" gives 12, and "-5" becomes 0.
int64_t readSize(std::string_view text) {
    int64_t size = 0;
    std::from_chars(text.data(), text.data() + text.size(), size);
    return size < 0 ? 0 : size;
}

// The last byte is inclusive, hence the minus one: start 0 and length 5 in a file of 10 give
// "bytes 0-4/10". The caller has already checked the range against size, so the sum cannot
// overflow.
void checkContentRange(const web::ByteRange &range, int64_t size) {
    const std::string value = web::contentRangeValue(range, size);
    const std::string expected = "bytes " + std::to_string(range.start) + "-" +
                                 std::to_string(range.start + range.length - 1) + "/" +
                                 std::to_string(size);
    require(value == expected, "Content-Range names first and last byte and the size");
}

// Walks the body piece by piece, adding up text and file lengths without reading a file, then
// compares the sum with what multipartLength computes.
void checkMultipart(const web::RangePlan &plan, int64_t size) {
    const std::string boundary(60, 'b');
    const std::string_view type = "text/plain; charset=utf-8";
    web::MultipartBody body(-1, plan.ranges, size, type, boundary);
    // Wider than int64_t because the ranges alone may add up to nearly its maximum, and the part
    // heads come on top.
    __int128 length = 0;
    size_t parts = 0;
    auto next = plan.ranges.begin();
    for (auto piece = body.next(); !piece.isEnd(); piece = body.next()) {
        length += static_cast<__int128>(piece.bytes.size()) + piece.length;
        // After one part per range, next stands at the end of the ranges, so this test has to come
        // before it is dereferenced.
        if (parts == plan.ranges.size()) {
            require(piece.bytes == "\r\n--" + boundary + "--\r\n" && piece.length == 0,
                    "the closing delimiter ends the body");
            ++parts;
            continue;
        }
        const web::ByteRange range = *next++;
        ++parts;
        require(piece.offset == range.start && piece.length == range.length,
                "a part carries its range of the file");
        require(piece.bytes.find(web::contentRangeValue(range, size)) != std::string::npos,
                "a part head carries its range");
        require(piece.bytes.find(boundary) != std::string::npos &&
                    piece.bytes.ends_with("\r\n\r\n"),
                "a part head opens with the boundary and ends with an empty line");
    }
    // Catches a body that stops early: two ranges need a count of three.
    require(parts == plan.ranges.size() + 1, "one part per range, then the closing delimiter");
    const bool fits = length <= std::numeric_limits<int64_t>::max();
    const std::optional<int64_t> computed = web::multipartLength(plan.ranges, size, type, boundary);
    require(fits ? computed == static_cast<int64_t>(length) : !computed.has_value(),
            "the computed length is the sum of the pieces, or none when that does not fit");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view input = fuzz::asText(data, size);
    const size_t newline = input.find('\n');
    // Only the first line feed divides the input; later ones stay in the value.
    if (newline == std::string_view::npos) {
        return 0;
    }
    const int64_t fileSize = readSize(input.substr(0, newline));
    const std::string_view value = input.substr(newline + 1);

    const web::RangePlan plan = web::parseRange(value, fileSize);
    if (value.empty()) {
        require(plan.kind == Kind::Whole, "no value sends the whole file");
    } else if (!value.starts_with("bytes=")) {
        // The prefix is matched by case, so "Bytes=0-1" must be invalid too, whatever the file
        // size.
        require(plan.kind == Kind::Invalid, "another unit is invalid");
    }
    if (plan.kind != Kind::Partial) {
        require(plan.ranges.empty(), "only a partial plan holds ranges");
        return 0;
    }
    require(!plan.ranges.empty(), "a partial plan holds ranges");
    int64_t total = 0;
    for (const web::ByteRange &range : plan.ranges) {
        require(range.start >= 0 && range.start < fileSize, "a range starts inside the file");
        // Subtracting avoids the overflow that start + length could meet. With size 10 and start
        // 7, the length may be 1 to 3.
        require(range.length > 0 && range.length <= fileSize - range.start,
                "a range ends inside the file");
        // Overlaps count twice: 0-9 given two times for a file of 10 adds up to 20 and fails,
        // though each range fits.
        total += range.length;
        require(total <= fileSize, "the ranges add up to no more than the file");
        checkContentRange(range, fileSize);
    }
    // A plan with a single range is laid out as multipart here as well.
    checkMultipart(plan, fileSize);
    return 0;
}
