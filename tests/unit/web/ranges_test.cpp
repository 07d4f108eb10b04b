// Range parsing against a size, the multipart layout and the boundary form.
#include "web/ranges.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace web {
namespace {

using Kind = RangePlan::Kind;
// Header values are parsed against a file size into a RangePlan, and the same ByteRange values are
// then followed through storage in a RangeList, the Content-Range text and the multipart body. A
// ByteRange holds a start and a length while the header names an inclusive last byte, so
// "bytes=0-4" becomes {0, 5}. The multipart tests compare the length computed ahead by
// multipartLength with the bytes the generator really yields, since the two are worked out
// separately. The memory budget and the boundary are tested on their own.
constexpr int64_t huge = std::numeric_limits<int64_t>::max();

// One header value against one file size. The ranges are listed in the order the header gives
// them, and only a Partial plan has some.
struct RangeRow {
    std::string_view value;
    int64_t size;
    Kind kind;
    std::vector<ByteRange> ranges;
};

// Ranges past the end are dropped and the others cut to the size, so "-20" of 10 bytes is the
// whole file as one range. The lengths left are then summed: 5 + 5 equals the size and stays
// Partial, 10 + 10 exceeds it and gives Whole. A malformed range spoils the list even after the
// sum has passed the size, as "0-9,0-9,3-1" shows. In "20-x" the start already lies past the end,
// which settles that range before its last byte is looked at.
const std::vector<RangeRow> rangeRows = {
    {"bytes=0-4", 10, Kind::Partial, {{0, 5}}},
    {"bytes=5-", 10, Kind::Partial, {{5, 5}}},
    {"bytes=-3", 10, Kind::Partial, {{7, 3}}},
    {"bytes=-20", 10, Kind::Partial, {{0, 10}}},
    {"bytes=5-100", 10, Kind::Partial, {{5, 5}}},
    {"bytes=0-4,20-", 10, Kind::Partial, {{0, 5}}},
    {"bytes=10-,0-2", 10, Kind::Partial, {{0, 3}}},
    {"bytes=0-1,4-5", 10, Kind::Partial, {{0, 2}, {4, 2}}},
    {"bytes=6-9,0-0,0-0", 10, Kind::Partial, {{6, 4}, {0, 1}, {0, 1}}},
    {"bytes=0-4,5-9", 10, Kind::Partial, {{0, 5}, {5, 5}}},
    {"bytes=0-9,0-9", 10, Kind::Whole, {}},
    {"bytes=", 10, Kind::Whole, {}},
    {"bytes=, ,\t,", 10, Kind::Whole, {}},
    {"", 10, Kind::Whole, {}},
    {"bytes= 0 - 4 ,\t6-\r\n7 ", 10, Kind::Partial, {{0, 5}, {6, 2}}},
    {"bytes=+5-", 10, Kind::Partial, {{5, 5}}},
    {"bytes=-+3", 10, Kind::Partial, {{7, 3}}},
    {"bytes=0-+4", 10, Kind::Partial, {{0, 5}}},
    {"bytes=0-9223372036854775807", 10, Kind::Partial, {{0, 10}}},
    {"bytes=3-1", 10, Kind::Invalid, {}},
    {"items=0-4", 10, Kind::Invalid, {}},
    {"Bytes=0-4", 10, Kind::Invalid, {}},
    {"bytes =0-4", 10, Kind::Invalid, {}},
    {"bytes=4", 10, Kind::Invalid, {}},
    {"bytes=-", 10, Kind::Invalid, {}},
    {"bytes=--3", 10, Kind::Invalid, {}},
    {"bytes=-3-", 10, Kind::Invalid, {}},
    {"bytes=0-4x", 10, Kind::Invalid, {}},
    {"bytes=0x1-4", 10, Kind::Invalid, {}},
    {"bytes=+-1-4", 10, Kind::Invalid, {}},
    {"bytes=0-4,x", 10, Kind::Invalid, {}},
    {"bytes=0-9,0-9,3-1", 10, Kind::Invalid, {}},
    {"bytes=0-99999999999999999999", 10, Kind::Invalid, {}},
    {"bytes=9223372036854775808-", 10, Kind::Invalid, {}},
    {"bytes=10-", 10, Kind::NoOverlap, {}},
    {"bytes=-0", 10, Kind::NoOverlap, {}},
    {"bytes=10-12,-0", 10, Kind::NoOverlap, {}},
    {"bytes=20-x", 10, Kind::NoOverlap, {}},
    {"bytes=9223372036854775807-", 10, Kind::NoOverlap, {}},
    // Empty file: every range that is well formed fails to overlap.
    {"bytes=0-", 0, Kind::NoOverlap, {}},
    {"bytes=0-0", 0, Kind::NoOverlap, {}},
    {"bytes=-5", 0, Kind::NoOverlap, {}},
    {"bytes=0-4,-1", 0, Kind::NoOverlap, {}},
    {"bytes=", 0, Kind::Whole, {}},
    {"bytes=x-", 0, Kind::Invalid, {}},
    // Sizes near the top of int64: the sum of the lengths must not overflow.
    {"bytes=-1,0-0", huge, Kind::Partial, {{huge - 1, 1}, {0, 1}}},
    {"bytes=0-,0-,0-,0-", huge, Kind::Whole, {}},
    {"bytes=1-,1-,1-", huge, Kind::Whole, {}},
};

TEST(ParseRange, Rows) {
    for (const RangeRow &row : rangeRows) {
        SCOPED_TRACE(testing::Message() << '"' << row.value << "\" size " << row.size);
        const RangePlan plan = parseRange(row.value, row.size);
        EXPECT_EQ(plan.kind, row.kind);
        // Iterating rebuilds the ranges from the list's stored form, so the number it yields is
        // checked as well as the number size() reports.
        const std::vector<ByteRange> ranges(plan.ranges.begin(), plan.ranges.end());
        ASSERT_EQ(plan.ranges.size(), row.ranges.size());
        ASSERT_EQ(ranges.size(), row.ranges.size());
        for (size_t i = 0; i < row.ranges.size(); ++i) {
            EXPECT_EQ(ranges[i].start, row.ranges[i].start) << "range " << i;
            EXPECT_EQ(ranges[i].length, row.ranges[i].length) << "range " << i;
        }
    }
}

// Runs of any step, sign and width, runs broken and begun again, and numbers near the top of
// int64: the list gives back every range in order, whatever runs it cut them into.
TEST(RangeList, GivesBackWhatWasPutInOrder) {
    // {0, 1}, {2, 1}, {4, 1} and so on: equal lengths at an equal step, which the list must hold
    // as a single run without heap memory.
    std::vector<ByteRange> arithmetic;
    for (int64_t i = 0; i < 79365; ++i) {
        arithmetic.push_back({2 * i, 1});
    }
    std::vector<ByteRange> scattered;
    // The fixed seed makes each run of the test see the same ranges.
    std::mt19937_64 random(7);
    for (int i = 0; i < 10000; ++i) {
        // Lengths are 1 to 3 and starts at most huge - 4, so start plus length stays within int64.
        const int64_t length = 1 + static_cast<int64_t>(random() % 3);
        scattered.push_back({static_cast<int64_t>(random() % (huge - 3)), length});
    }
    struct Row {
        const char *name;
        std::vector<ByteRange> ranges;
        // Zero means the list must do without the heap, which is asked of lists that are empty or
        // form one run, whether its step is positive, zero or negative. The scattered ranges
        // hardly ever form runs, so they are allowed 24 bytes apiece.
        int64_t mostBytes; // of the heap the list may take
    } rows[] = {
        {"none", {}, 0},
        {"one", {{5, 1}}, 0},
        {"one-byte ranges at a step of two", arithmetic, 0},
        {"one range again and again", std::vector<ByteRange>(1000, ByteRange{3, 2}), 0},
        {"a falling run", {{90, 5}, {80, 5}, {70, 5}, {60, 5}}, 0},
        {"runs broken by another length",
         {{0, 1}, {2, 1}, {4, 1}, {5, 3}, {6, 1}, {8, 1}, {10, 1}, {0, 1}},
         64},
        {"pairs", {{0, 1}, {9, 1}, {1, 2}, {7, 2}, {3, 3}}, 64},
        {"the ends of the largest file", {{huge - 1, 1}, {0, 1}, {huge - 2, 2}, {0, 1}}, 64},
        {"scattered", scattered, int64_t{24} * 10000},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        RangeList list(row.ranges.begin(), row.ranges.end());
        // Capacity left over from growing would count in heapBytes, so it is given up before the
        // limit is checked.
        list.shrinkToFit();
        EXPECT_EQ(list.size(), row.ranges.size());
        EXPECT_EQ(list.empty(), row.ranges.empty());
        const std::vector<ByteRange> back(list.begin(), list.end());
        ASSERT_EQ(back.size(), row.ranges.size());
        for (size_t i = 0; i < back.size(); ++i) {
            // An assertion stops at the first wrong range; a fault early in a run could otherwise
            // report tens of thousands of failures.
            ASSERT_EQ(back[i].start, row.ranges[i].start) << "range " << i;
            ASSERT_EQ(back[i].length, row.ranges[i].length) << "range " << i;
        }
        EXPECT_LE(list.heapBytes(), row.mostBytes);
    }
}

// A charge holds its bytes until it goes; what would pass the limit is refused whole.
TEST(RangeBudget, ChargesUpToTheLimitAndGivesBack) {
    RangeBudget budget(100);
    std::optional<RangeCharge> first = budget.charge(60);
    ASSERT_TRUE(first.has_value());
    // 60 + 41 would be 101, one over the limit. The refusal must leave the count as it was, or the
    // charge of 40 below would not fit exactly.
    EXPECT_FALSE(budget.charge(41).has_value());
    {
        std::optional<RangeCharge> second = budget.charge(40);
        ASSERT_TRUE(second.has_value());
        EXPECT_EQ(budget.used(), 100);
        // Moving hands the 40 bytes over: they are neither counted twice nor given back while the
        // new holder lives.
        RangeCharge moved = std::move(*second);
        EXPECT_EQ(budget.used(), 100);
        // Taking another charge's place gives back the one held before.
        std::optional<RangeCharge> none = budget.charge(0);
        // A charge of nothing is granted even with the budget full.
        ASSERT_TRUE(none.has_value());
        moved = std::move(*none);
        EXPECT_EQ(budget.used(), 60);
    }
    // All three charges of the block are gone by now. If a moved-from one gave its bytes back
    // again, the count would drop below the 60 still held by first.
    EXPECT_EQ(budget.used(), 60);
    first.reset();
    EXPECT_EQ(budget.used(), 0);
}

TEST(ContentRangeValue, Rows) {
    EXPECT_EQ(contentRangeValue({0, 5}, 10), "bytes 0-4/10");
    EXPECT_EQ(contentRangeValue({9, 1}, 10), "bytes 9-9/10");
    // The last byte is start + length - 1, here huge - 1, at the very top of what an int64 size
    // allows.
    EXPECT_EQ(contentRangeValue({huge - 1, 1}, huge),
              "bytes 9223372036854775806-9223372036854775806/9223372036854775807");
}

// The body the pieces of a MultipartBody make over file, which stands for the file's bytes.
std::string generatedBody(MultipartBody &body, const std::string &file) {
    std::string out;
    // A piece can carry literal bytes and a region of the file; the literal ones go first, as a
    // part's head precedes its data. The loop uses the body up, so a second call on the same body
    // would add nothing.
    for (BodyGenerator::Piece piece = body.next(); !piece.isEnd(); piece = body.next()) {
        out.append(piece.bytes);
        out += file.substr(static_cast<size_t>(piece.offset), static_cast<size_t>(piece.length));
    }
    return out;
}

TEST(MultipartBody, PartsByteForByteAndTheirLength) {
    const std::string file = "0123456789";
    // The repeated range must come out as two full parts: duplicates are not merged.
    const RangeList ranges = {{0, 2}, {4, 2}, {4, 2}, {9, 1}};
    MultipartBody body(-1, ranges, 10, "text/plain", "B0UND");
    // The first delimiter has no line break before it, while the later ones and the closing one
    // begin with CRLF, which ends the data of the part before.
    const std::string expected = "--B0UND\r\n"
                                 "Content-Range: bytes 0-1/10\r\n"
                                 "Content-Type: text/plain\r\n"
                                 "\r\n"
                                 "01"
                                 "\r\n--B0UND\r\n"
                                 "Content-Range: bytes 4-5/10\r\n"
                                 "Content-Type: text/plain\r\n"
                                 "\r\n"
                                 "45"
                                 "\r\n--B0UND\r\n"
                                 "Content-Range: bytes 4-5/10\r\n"
                                 "Content-Type: text/plain\r\n"
                                 "\r\n"
                                 "45"
                                 "\r\n--B0UND\r\n"
                                 "Content-Range: bytes 9-9/10\r\n"
                                 "Content-Type: text/plain\r\n"
                                 "\r\n"
                                 "9"
                                 "\r\n--B0UND--\r\n";
    EXPECT_EQ(generatedBody(body, file), expected);
    // Asking again after the end must give the end again, not start the body over.
    EXPECT_TRUE(body.next().isEnd());
    EXPECT_EQ(multipartLength(ranges, 10, "text/plain", "B0UND"),
              static_cast<int64_t>(expected.size()));
}

// The length is worked out from digit counts, so ranges whose numbers change width are where a
// miscount would show.
TEST(MultipartBody, LengthMatchesTheBodyAcrossNumberWidths) {
    const std::string file(12345, 'f');
    // The last bytes are 0, 9, 10, 999, 12344 and 12344, so both numbers of a head take several
    // widths; {9, 2} reads "9-10", where start and last differ in digits.
    const RangeList ranges = {{0, 1}, {9, 1}, {9, 2}, {99, 901}, {12344, 1}, {0, 12345}};
    MultipartBody body(-1, ranges, 12345, "image/png", std::string(60, 'b'));
    EXPECT_EQ(multipartLength(ranges, 12345, "image/png", std::string(60, 'b')),
              static_cast<int64_t>(generatedBody(body, file).size()));
}

// A sparse file can be nearly as large as int64 allows; the part heads must not wrap the total.
TEST(MultipartBody, LengthThatDoesNotFitIsNone) {
    const int64_t size = std::numeric_limits<int64_t>::max();
    // The two lengths add up to exactly the int64 maximum, so the first byte of any part head
    // already overflows the total.
    const RangeList ranges = {{0, 1}, {1, size - 1}};
    EXPECT_EQ(multipartLength(ranges, size, "text/plain", "B0UND"), std::nullopt);
}

TEST(MakeBoundary, SixtyLowerHexDigitsFreshEachTime) {
    std::set<std::string> seen;
    for (int i = 0; i < 2; ++i) {
        const auto boundary = makeBoundary();
        ASSERT_TRUE(boundary.has_value()) << "errno " << boundary.error();
        EXPECT_EQ(boundary->size(), 60u);
        EXPECT_EQ(boundary->find_first_not_of("0123456789abcdef"), std::string::npos) << *boundary;
        seen.insert(*boundary);
    }
    // A set keeps equal strings once, so two entries mean the two boundaries differ.
    EXPECT_EQ(seen.size(), 2u);
}

} // namespace
} // namespace web
