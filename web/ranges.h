// Byte ranges (RFC 7233): parsing a Range value against a size, and the multipart/byteranges
// body, its length computed without reading the file and its parts made as they are sent.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/body.h"
#include "web/result.h"

namespace web {

struct ByteRange {
    int64_t start;
    int64_t length;
};

// The ranges of one Range value in the order it names them, held as runs: ranges of one length
// whose starts step by one amount are a record of a few bytes, whatever their count, and any
// other range costs a record of its own, a few bytes more. So the ranges a client names cost
// what they hold apart from their pattern, rather than 16 bytes each.
class RangeList {
  public:
    class Iterator {
      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = ByteRange;
        using difference_type = std::ptrdiff_t;
        using pointer = const ByteRange *;
        using reference = const ByteRange &;

        Iterator() = default;
        const ByteRange &operator*() const { return range_; }
        const ByteRange *operator->() const { return &range_; }
        Iterator &operator++();
        Iterator operator++(int) {
            Iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const Iterator &other) const { return index_ == other.index_; }

      private:
        friend class RangeList;
        Iterator(const RangeList &list, size_t index);
        void takeRun();

        const RangeList *list_ = nullptr;
        size_t index_ = 0;  // of the range in hand; the list's size at the end
        size_t record_ = 0; // where the next run's record begins
        uint64_t left_ = 0; // ranges of the run in hand after this one
        int64_t step_ = 0;
        ByteRange range_{0, 0};
    };

    RangeList() = default;
    RangeList(std::initializer_list<ByteRange> ranges) : RangeList(ranges.begin(), ranges.end()) {}
    template <class It> RangeList(It first, It last) {
        for (; first != last; ++first) {
            push_back(*first);
        }
    }

    void push_back(const ByteRange &range);
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    ByteRange front() const { return *begin(); }
    Iterator begin() const { return Iterator(*this, 0); }
    Iterator end() const;
    void clear() { *this = RangeList(); }
    // Gives back the room the records grew into beyond what they hold.
    void shrinkToFit() { records_.shrink_to_fit(); }
    // What the list holds on the heap.
    int64_t heapBytes() const { return static_cast<int64_t>(records_.capacity()); }

  private:
    struct Run {
        int64_t start = 0;
        int64_t length = 0;
        int64_t step = 0;
        uint64_t count = 0;
    };
    void closeRun();

    std::vector<uint8_t> records_; // the closed runs
    Run open_;                     // the last run, which the next range may still extend
    int64_t closedEnd_ = 0;        // where the last range of the closed runs ends
    size_t size_ = 0;
};

struct RangePlan {
    enum class Kind {
        Whole,     // no usable range: send the whole file with 200
        Partial,   // ranges holds one or more ranges to send with 206
        Invalid,   // 416 "invalid range"
        NoOverlap, // 416 "invalid range: failed to overlap", Content-Range "bytes */size"
    };
    Kind kind = Kind::Whole;
    RangeList ranges;
};

// Parses the value and applies the rule that ranges adding up to more than the size are ignored.
RangePlan parseRange(std::string_view value, int64_t size);

// 60 lower-case hexadecimal digits from 30 bytes of the kernel's random source; errno on failure.
Result<std::string, int> makeBoundary();

// "bytes 0-4/10"
std::string contentRangeValue(const ByteRange &range, int64_t size);

// The exact byte count of the multipart/byteranges body for these ranges, from the ranges and the
// part heads alone, without reading the file; nothing when it does not fit in 64 bits.
std::optional<int64_t> multipartLength(const RangeList &ranges, int64_t size,
                                       std::string_view contentType, std::string_view boundary);

// The bytes that many-range answers hold: a Range value copied to be laid out off the loop,
// until it is, and the range lists of the answers being sent, which an unread answer keeps for as
// long as its client keeps the connection. An answer that finds no room is answered with the
// whole file (a server may ignore Range, RFC 9110 section 14.2), so neither a crowd of clients
// that read nothing nor a burst of long values faster than the pool lays them out holds more than
// the limit, and no request waits for another. A list is made before it is charged, on the one
// thread that parses it: what is made and not yet charged is bounded by the threads. A list of
// ranges that follow a pattern is a few bytes, whatever its length; 64 MiB holds 64 copies of the
// longest value a head allows, or about 30 lists of as many scattered ranges.
constexpr int64_t rangeBudgetBytes = int64_t{64} * 1024 * 1024;

class RangeBudget;

// Bytes counted against a RangeBudget until the charge is destroyed. Movable; empty once moved.
class RangeCharge {
  public:
    RangeCharge() = default;
    RangeCharge(RangeCharge &&other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)), bytes_(other.bytes_) {}
    RangeCharge &operator=(RangeCharge &&other) noexcept {
        if (this != &other) {
            release();
            budget_ = std::exchange(other.budget_, nullptr);
            bytes_ = other.bytes_;
        }
        return *this;
    }
    ~RangeCharge() { release(); }

  private:
    friend class RangeBudget;
    void release();
    RangeCharge(RangeBudget &budget, int64_t bytes) : budget_(&budget), bytes_(bytes) {}
    RangeBudget *budget_ = nullptr;
    int64_t bytes_ = 0;
};

// Thread-safe: values are charged on loops, lists on pool threads, and both are let go on either.
class RangeBudget {
  public:
    constexpr explicit RangeBudget(int64_t limit = rangeBudgetBytes) : limit_(limit) {}
    RangeBudget(const RangeBudget &) = delete;
    RangeBudget &operator=(const RangeBudget &) = delete;

    // The charge of bytes, or nothing when they do not fit below the limit.
    std::optional<RangeCharge> charge(int64_t bytes);
    int64_t used() const { return used_.load(std::memory_order_relaxed); }

  private:
    friend class RangeCharge;
    const int64_t limit_;
    std::atomic<int64_t> used_{0};
};

// The process's budget, which every many-range answer served counts against.
RangeBudget &rangeBudget();

// The multipart/byteranges body, made part by part as it is sent: each piece is one part head
// with its range of the file, and the last is the closing delimiter. Only the current part head
// is held in memory, beside the ranges and their charge. fd must stay open until the body has
// been sent.
class MultipartBody final : public BodyGenerator {
  public:
    MultipartBody(int fd, RangeList ranges, int64_t size, std::string_view contentType,
                  std::string_view boundary, RangeCharge charge = {});
    MultipartBody(const MultipartBody &) = delete;
    MultipartBody &operator=(const MultipartBody &) = delete;
    Piece next() override;
    bool isSlowToFree() const override;

  private:
    int fd_;
    RangeList ranges_;
    RangeCharge charge_;
    RangeList::Iterator nextPart_; // into ranges_
    int64_t size_;
    std::string contentType_;
    std::string boundary_;
    bool isFirst_ = true;
    bool hasEnded_ = false;
    std::string text_; // the piece in hand
};

} // namespace web
