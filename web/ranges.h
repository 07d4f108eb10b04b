// Byte ranges (RFC 7233): parsing a Range value against a size, and the multipart/byteranges
// layout, computed without reading the file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "web/result.h"

namespace web {

struct ByteRange {
    int64_t start;
    int64_t length;
};

struct RangePlan {
    enum class Kind {
        Whole,        // no usable range: send the whole file with 200
        Partial,      // ranges holds one or more ranges to send with 206
        Invalid,      // 416 "invalid range"
        NoOverlap,    // 416 "invalid range: failed to overlap", Content-Range "bytes */size"
    };
    Kind kind = Kind::Whole;
    std::vector<ByteRange> ranges;
};

// Parses the value and applies the rule that ranges adding up to more than the size are ignored.
RangePlan parseRange(std::string_view value, int64_t size);

// 60 lower-case hexadecimal digits from 30 bytes of the kernel's random source; errno on failure.
Result<std::string, int> makeBoundary();

// "bytes 0-4/10"
std::string contentRangeValue(const ByteRange &range, int64_t size);

// The memory parts of a multipart/byteranges body: heads[i] goes before range i, closing after
// the last; length is the whole body's exact byte count.
struct MultipartLayout {
    std::vector<std::string> heads;
    std::string closing;
    int64_t length = 0; // -1 when the whole body would not fit in 64 bits
};
MultipartLayout layoutMultipart(const std::vector<ByteRange> &ranges, int64_t size,
                                std::string_view contentType, std::string_view boundary);

} // namespace web
