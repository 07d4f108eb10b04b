// Byte ranges (RFC 7233): parsing a Range value against a size, and the multipart/byteranges
// body, its length computed without reading the file and its parts made as they are sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/body.h"
#include "web/result.h"

namespace web {

struct ByteRange {
    int64_t start;
    int64_t length;
};

struct RangePlan {
    enum class Kind {
        Whole,     // no usable range: send the whole file with 200
        Partial,   // ranges holds one or more ranges to send with 206
        Invalid,   // 416 "invalid range"
        NoOverlap, // 416 "invalid range: failed to overlap", Content-Range "bytes */size"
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

// The exact byte count of the multipart/byteranges body for these ranges, from the ranges and the
// part heads alone, without reading the file; nothing when it does not fit in 64 bits.
std::optional<int64_t> multipartLength(const std::vector<ByteRange> &ranges, int64_t size,
                                       std::string_view contentType, std::string_view boundary);

// The multipart/byteranges body, made part by part as it is sent: each piece is one part head
// with its range of the file, and the last is the closing delimiter. Only the current part head
// is held in memory. fd must stay open until the body has been sent.
class MultipartBody final : public BodyGenerator {
  public:
    MultipartBody(int fd, std::vector<ByteRange> ranges, int64_t size, std::string_view contentType,
                  std::string_view boundary);
    Piece next() override;

  private:
    int fd_;
    std::vector<ByteRange> ranges_;
    int64_t size_;
    std::string contentType_;
    std::string boundary_;
    size_t nextPart_ = 0;
    bool hasEnded_ = false;
    std::string text_; // the piece in hand
};

} // namespace web
