// Range values parsed against a size, and multipart/byteranges bodies made part by part. The
// file's bytes and their sending belong to the outbox; nothing here reads a file.
//
// A multipart/byteranges body (RFC 7233 appendix A), each range a part in the order requested:
//
//   --BOUNDARY\r\n                          ("\r\n--BOUNDARY\r\n" for every part but the first)
//   Content-Range: bytes FIRST-LAST/SIZE\r\n
//   Content-Type: TYPE\r\n
//   \r\n
//   <the range's bytes>
//   ...
//   \r\n--BOUNDARY--\r\n
#include "web/ranges.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <limits>
#include <optional>
#include <sys/random.h>

#include "web/text.h"

namespace web {

namespace {

constexpr std::string_view separator = "\r\n--";
constexpr std::string_view rangeField = "\r\nContent-Range: ";
constexpr std::string_view typeField = "\r\nContent-Type: ";
constexpr std::string_view endOfHead = "\r\n\r\n";
constexpr std::string_view closingEnd = "--\r\n";

// A decimal integer with an optional sign that fits in int64; nothing else, not even a space.
std::optional<int64_t> parsePosition(std::string_view text) {
    bool isNegative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        isNegative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    const uint64_t limit = isNegative ? uint64_t{1} << 63 : std::numeric_limits<int64_t>::max();
    uint64_t magnitude = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<uint64_t>(c - '0');
        if (magnitude > (limit - digit) / 10) {
            return std::nullopt;
        }
        magnitude = magnitude * 10 + digit;
    }
    if (isNegative) {
        // -2^63 has no positive counterpart, so negate in unsigned arithmetic.
        return static_cast<int64_t>(~magnitude + 1);
    }
    return static_cast<int64_t>(magnitude);
}

struct Piece {
    enum class Kind { Kept, Outside, Invalid };
    Kind kind;
    ByteRange range{0, 0};
};

Piece parseSuffix(std::string_view last, int64_t size) {
    if (last.empty() || last[0] == '-') {
        return {Piece::Kind::Invalid};
    }
    const auto count = parsePosition(last);
    if (!count) {
        return {Piece::Kind::Invalid};
    }
    const int64_t length = std::min(*count, size);
    if (length == 0) {
        return {Piece::Kind::Outside};
    }
    return {Piece::Kind::Kept, {size - length, length}};
}

// One trimmed, non-empty piece: "FIRST-LAST", "FIRST-" or "-SUFFIX".
Piece parsePiece(std::string_view piece, int64_t size) {
    const size_t dash = piece.find('-');
    if (dash == std::string_view::npos) {
        return {Piece::Kind::Invalid};
    }
    const std::string_view first = trimmed(piece.substr(0, dash), whiteSpace);
    const std::string_view last = trimmed(piece.substr(dash + 1), whiteSpace);
    if (first.empty()) {
        return parseSuffix(last, size);
    }
    const auto start = parsePosition(first);
    if (!start || *start < 0) {
        return {Piece::Kind::Invalid};
    }
    // A start past the end skips the piece before its last position is even looked at.
    if (*start >= size) {
        return {Piece::Kind::Outside};
    }
    if (last.empty()) {
        return {Piece::Kind::Kept, {*start, size - *start}};
    }
    const auto end = parsePosition(last);
    if (!end || *end < *start) {
        return {Piece::Kind::Invalid};
    }
    return {Piece::Kind::Kept, {*start, std::min(*end, size - 1) - *start + 1}};
}

// "bytes " FIRST "-" LAST "/" SIZE, each number at most 20 characters as a signed 64-bit value.
constexpr size_t maxContentRangeLength = 6 + 3 * maxDecimalLength + 2;

std::string_view formatContentRange(std::array<char, maxContentRangeLength> &out,
                                    const ByteRange &range, int64_t size) {
    constexpr std::string_view unit = "bytes ";
    char *next = std::copy(unit.begin(), unit.end(), out.data());
    next = writeDecimal(next, range.start);
    *next++ = '-';
    next = writeDecimal(next, range.start + range.length - 1);
    *next++ = '/';
    next = writeDecimal(next, size);
    return {out.data(), static_cast<size_t>(next - out.data())};
}

// A run's record: the distance from where the run before it ends to its first start, zigzag
// coded, its length, its count less one, and with more than one range the step between their
// starts, zigzag coded; each number in base-128 digits, the lowest first, the top bit saying
// that more follow.
void putNumber(std::vector<uint8_t> &out, uint64_t value) {
    for (; value >= 0x80; value >>= 7) {
        out.push_back(static_cast<uint8_t>(value | 0x80));
    }
    out.push_back(static_cast<uint8_t>(value));
}

uint64_t takeNumber(const std::vector<uint8_t> &in, size_t &at) {
    uint64_t value = 0;
    for (int shift = 0;; shift += 7) {
        const uint8_t byte = in[at++];
        value |= static_cast<uint64_t>(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0) {
            return value;
        }
    }
}

// Differences of two positions in [0, 2^63) fit in int64; unsigned arithmetic keeps the coding
// free of overflow.
uint64_t zigzag(int64_t value) {
    return (static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value >> 63);
}

int64_t unzigzag(uint64_t value) {
    return static_cast<int64_t>((value >> 1) ^ (~(value & 1) + 1));
}

} // namespace

void RangeList::push_back(const ByteRange &range) {
    ++size_;
    if (open_.count > 0 && range.length == open_.length) {
        const int64_t last = open_.start + static_cast<int64_t>(open_.count - 1) * open_.step;
        if (open_.count == 1 || range.start - last == open_.step) {
            open_.step = range.start - last;
            ++open_.count;
            return;
        }
    }
    if (open_.count > 0) {
        closeRun();
    }
    open_ = {range.start, range.length, 0, 1};
}

void RangeList::closeRun() {
    putNumber(records_, zigzag(open_.start - closedEnd_));
    putNumber(records_, static_cast<uint64_t>(open_.length));
    putNumber(records_, open_.count - 1);
    if (open_.count > 1) {
        putNumber(records_, zigzag(open_.step));
    }
    closedEnd_ = open_.start + static_cast<int64_t>(open_.count - 1) * open_.step + open_.length;
}

RangeList::Iterator RangeList::end() const {
    Iterator at;
    at.index_ = size_;
    return at;
}

RangeList::Iterator::Iterator(const RangeList &list, size_t index) : list_(&list), index_(index) {
    if (index_ < list.size_) {
        takeRun();
    }
}

// The run after the one in hand: the next record, or the open run once the records are done.
void RangeList::Iterator::takeRun() {
    const std::vector<uint8_t> &records = list_->records_;
    if (record_ == records.size()) {
        range_ = {list_->open_.start, list_->open_.length};
        step_ = list_->open_.step;
        left_ = list_->open_.count - 1;
        return;
    }
    const int64_t base = index_ == 0 ? 0 : range_.start + range_.length;
    range_.start = base + unzigzag(takeNumber(records, record_));
    range_.length = static_cast<int64_t>(takeNumber(records, record_));
    left_ = takeNumber(records, record_);
    step_ = left_ > 0 ? unzigzag(takeNumber(records, record_)) : 0;
}

RangeList::Iterator &RangeList::Iterator::operator++() {
    if (++index_ >= list_->size_) {
        return *this;
    }
    if (left_ > 0) {
        --left_;
        range_.start += step_;
        return *this;
    }
    takeRun();
    return *this;
}

void RangeCharge::release() {
    if (budget_ != nullptr) {
        budget_->used_.fetch_sub(bytes_, std::memory_order_relaxed);
        budget_ = nullptr;
    }
}

std::optional<RangeCharge> RangeBudget::charge(int64_t bytes) {
    int64_t used = used_.load(std::memory_order_relaxed);
    do {
        if (bytes > limit_ - used) {
            return std::nullopt;
        }
    } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return RangeCharge(*this, bytes);
}

RangeBudget &rangeBudget() {
    // Trivially destroyed, so that charges let go while the process exits find it whole.
    static constinit RangeBudget budget;
    return budget;
}

RangePlan parseRange(std::string_view value, int64_t size) {
    RangePlan plan;
    if (value.empty()) {
        return plan;
    }
    constexpr std::string_view unit = "bytes=";
    if (!value.starts_with(unit)) {
        return {RangePlan::Kind::Invalid, {}};
    }
    value.remove_prefix(unit.size());
    bool hasOutside = false;
    // Ranges that add up to more than the file are all ignored (so no value makes an answer carry
    // more file bytes than the file holds); once past that, nothing more is kept, but later pieces
    // are still checked, as a malformed one still decides the answer. total never exceeds size,
    // so the sum cannot overflow however many ranges the value names.
    bool isTooLong = false;
    int64_t total = 0;
    for (size_t begin = 0; begin <= value.size();) {
        const size_t comma = std::min(value.find(',', begin), value.size());
        const std::string_view piece = trimmed(value.substr(begin, comma - begin), whiteSpace);
        begin = comma + 1;
        if (piece.empty()) {
            continue;
        }
        const Piece parsed = parsePiece(piece, size);
        if (parsed.kind == Piece::Kind::Invalid) {
            return {RangePlan::Kind::Invalid, {}};
        }
        if (parsed.kind == Piece::Kind::Outside) {
            hasOutside = true;
        } else if (!isTooLong && parsed.range.length > size - total) {
            isTooLong = true;
            plan.ranges.clear();
        } else if (!isTooLong) {
            total += parsed.range.length;
            plan.ranges.push_back(parsed.range);
        }
    }
    if (isTooLong) {
        return plan;
    }
    plan.ranges.shrinkToFit();
    if (plan.ranges.empty()) {
        plan.kind = hasOutside ? RangePlan::Kind::NoOverlap : RangePlan::Kind::Whole;
        return plan;
    }
    plan.kind = RangePlan::Kind::Partial;
    return plan;
}

Result<std::string, int> makeBoundary() {
    std::array<unsigned char, 30> bytes;
    size_t filled = 0;
    // Without flags getrandom blocks only until the kernel's pool is first initialised, long
    // before a server runs; it may still be interrupted or, in principle, return fewer bytes.
    while (filled < bytes.size()) {
        const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return unexpected(errno);
        }
        filled += static_cast<size_t>(got);
    }
    constexpr std::string_view digits = "0123456789abcdef";
    std::string boundary(2 * bytes.size(), '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        boundary[2 * i] = digits[bytes[i] >> 4];
        boundary[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    return boundary;
}

std::string contentRangeValue(const ByteRange &range, int64_t size) {
    std::array<char, maxContentRangeLength> buffer;
    return std::string(formatContentRange(buffer, range, size));
}

std::optional<int64_t> multipartLength(const RangeList &ranges, int64_t size,
                                       std::string_view contentType, std::string_view boundary) {
    const auto digits = [](int64_t value) { return static_cast<int64_t>(decimalLength(value)); };
    constexpr size_t contentRangeText = 6 + 2; // "bytes ", "-" and "/" around the numbers
    const auto fixedHead = static_cast<int64_t>(
        separator.size() + boundary.size() + rangeField.size() + contentRangeText +
        typeField.size() + contentType.size() + endOfHead.size());
    const int64_t sizeDigits = digits(size);
    // The first part head opens without the line break that ends the range before the others.
    const size_t firstOpening = ranges.empty() ? 0 : 2;
    auto length =
        static_cast<int64_t>(separator.size() + boundary.size() + closingEnd.size() - firstOpening);
    for (const ByteRange &range : ranges) {
        const int64_t head =
            fixedHead + digits(range.start) + digits(range.start + range.length - 1) + sizeDigits;
        // The ranges stay within the file, but the heads come on top: near the largest file size
        // the total would overflow, and a wrapped length would frame garbage.
        if (__builtin_add_overflow(length, head, &length) ||
            __builtin_add_overflow(length, range.length, &length)) {
            return std::nullopt;
        }
    }
    return length;
}

MultipartBody::MultipartBody(int fd, RangeList ranges, int64_t size, std::string_view contentType,
                             std::string_view boundary, RangeCharge charge)
    : fd_(fd), ranges_(std::move(ranges)), charge_(std::move(charge)), nextPart_(ranges_.begin()),
      size_(size), contentType_(contentType), boundary_(boundary) {}

// Unmapping megabytes of scattered ranges takes a millisecond or so, which the other connections
// of the loop that sent the answer would wait for.
bool MultipartBody::isSlowToFree() const {
    constexpr int64_t freedHere = int64_t{256} * 1024;
    return ranges_.heapBytes() > freedHere;
}

BodyGenerator::Piece MultipartBody::next() {
    text_.clear();
    if (nextPart_ == ranges_.end()) {
        if (hasEnded_) {
            return {};
        }
        hasEnded_ = true;
        text_.append(separator).append(boundary_).append(closingEnd);
        return {text_};
    }
    const ByteRange range = *nextPart_;
    std::array<char, maxContentRangeLength> buffer;
    const std::string_view contentRange = formatContentRange(buffer, range, size_);
    text_.append(isFirst_ ? separator.substr(2) : separator).append(boundary_);
    text_.append(rangeField).append(contentRange).append(typeField).append(contentType_);
    text_.append(endOfHead);
    isFirst_ = false;
    ++nextPart_;
    return {text_, fd_, range.start, range.length};
}

} // namespace web
