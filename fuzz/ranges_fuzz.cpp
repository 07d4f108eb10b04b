// Range values under arbitrary text. Input: the file size in decimal, a line feed, then the Range
// value. Checks that a plan never reaches outside the file or sends more than it holds, and that
// the multipart layout's length is the sum of its parts.
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "fuzz/property.h"
#include "web/ranges.h"

namespace {

using fuzz::require;
using Kind = web::RangePlan::Kind;

int64_t readSize(std::string_view text) {
    int64_t size = 0;
    std::from_chars(text.data(), text.data() + text.size(), size);
    return size < 0 ? 0 : size;
}

void checkContentRange(const web::ByteRange &range, int64_t size) {
    const std::string value = web::contentRangeValue(range, size);
    const std::string expected = "bytes " + std::to_string(range.start) + "-" +
                                 std::to_string(range.start + range.length - 1) + "/" +
                                 std::to_string(size);
    require(value == expected, "Content-Range names first and last byte and the size");
}

void checkLayout(const web::RangePlan &plan, int64_t size) {
    const std::string boundary(60, 'b');
    const std::string_view type = "text/plain; charset=utf-8";
    const web::MultipartLayout layout = web::layoutMultipart(plan.ranges, size, type, boundary);
    require(layout.heads.size() == plan.ranges.size(), "one part head per range");
    __int128 length = static_cast<__int128>(layout.closing.size());
    for (size_t i = 0; i < plan.ranges.size(); ++i) {
        const std::string &head = layout.heads[i];
        require(head.find(web::contentRangeValue(plan.ranges[i], size)) != std::string::npos,
                "a part head carries its range");
        require(head.find(boundary) != std::string::npos && head.ends_with("\r\n\r\n"),
                "a part head opens with the boundary and ends with an empty line");
        length += static_cast<__int128>(head.size()) + plan.ranges[i].length;
    }
    require(layout.closing == "\r\n--" + boundary + "--\r\n", "the closing delimiter");
    const bool fits = length <= std::numeric_limits<int64_t>::max();
    require(layout.length == (fits ? static_cast<int64_t>(length) : -1),
            "the layout length is the sum of its parts, or -1 when that does not fit");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view input = fuzz::asText(data, size);
    const size_t newline = input.find('\n');
    if (newline == std::string_view::npos) {
        return 0;
    }
    const int64_t fileSize = readSize(input.substr(0, newline));
    const std::string_view value = input.substr(newline + 1);

    const web::RangePlan plan = web::parseRange(value, fileSize);
    if (value.empty()) {
        require(plan.kind == Kind::Whole, "no value sends the whole file");
    } else if (!value.starts_with("bytes=")) {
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
        require(range.length > 0 && range.length <= fileSize - range.start,
                "a range ends inside the file");
        total += range.length;
        require(total <= fileSize, "the ranges add up to no more than the file");
        checkContentRange(range, fileSize);
    }
    checkLayout(plan, fileSize);
    return 0;
}
