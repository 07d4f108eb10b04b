// The drain of an unread request body: where it ends, when it is too large, and that it finds
// the same end whichever way the bytes are split.
#include "web/body_drain.h"

#include <gtest/gtest.h>

#include <string>

namespace web {
namespace {

// declared and forOptions go to begin, input to consume. left is compared when the drain ends in
// Done; in the other rows its 0 is a filler that nothing checks.
struct Row {
    const char *name;
    int64_t declared; // 0 none, -1 chunked
    bool forOptions;
    std::string input;
    BodyDrain::Status status;
    size_t left; // bytes of input after the body (the next request's), when Done
};

// The two limits differ at their edge: a declared length equal to maxDrainDeclared is already
// TooLarge, while an options body of exactly maxOptionsBody still drains. The chunk sizes are hex
// literals, 40001 being 262145 and 1001 being 4097, beside data built from the constants, so they
// have to be rechecked when a constant changes.
const Row rows[] = {
    {"no body", 0, false, "GET /", BodyDrain::Status::Done, 5},
    {"length, whole", 4, false, "bodyGET /", BodyDrain::Status::Done, 5},
    {"length, short", 10, false, "body", BodyDrain::Status::NeedMore, 0},
    {"length at the limit", maxDrainDeclared, false, "", BodyDrain::Status::TooLarge, 0},
    {"length under the limit", maxDrainDeclared - 1, false, "x", BodyDrain::Status::NeedMore, 0},
    {"options body at its limit", maxOptionsBody, true, std::string(maxOptionsBody, 'o'),
     BodyDrain::Status::Done, 0},
    {"options body over it", maxOptionsBody + 1, true, "", BodyDrain::Status::TooLarge, 0},
    {"chunked, whole", -1, false, "4\r\nbody\r\n0\r\n\r\nGET /", BodyDrain::Status::Done, 5},
    {"chunked, trailer", -1, false, "1\r\nx\r\n0\r\nA: b\r\n\r\n", BodyDrain::Status::Done, 0},
    {"chunked, malformed", -1, false, "zz\r\n", BodyDrain::Status::Failed, 0},
    {"chunked, too much data", -1, false,
     "40001\r\n" + std::string(maxDrainRead, 'd') + "\r\n0\r\n\r\n", BodyDrain::Status::TooLarge,
     0},
    {"chunked options body over its limit", -1, true,
     "1001\r\n" + std::string(maxOptionsBody + 1, 'd') + "\r\n0\r\n\r\n",
     BodyDrain::Status::TooLarge, 0},
};

TEST(BodyDrainTest, FindsTheEndOrGivesUp) {
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        BodyDrain drain;
        BodyDrain::Status status = drain.begin(row.declared, row.forOptions);
        std::string_view input(row.input);
        // begin can settle the matter without seeing a byte: no body is Done, and too large a
        // declared length is TooLarge. consume is for the rows still open, and it moves the front
        // of input past what it took.
        if (status == BodyDrain::Status::NeedMore) {
            status = drain.consume(input);
        }
        EXPECT_EQ(status, row.status);
        if (status == BodyDrain::Status::Done) {
            EXPECT_EQ(input.size(), row.left);
        }
    }
}

TEST(BodyDrainTest, EverySplitFindsTheSameEnd) {
    for (const Row &row : rows) {
        // Each split is a run of its own over the whole input, so long inputs are left out.
        if (row.status != BodyDrain::Status::Done || row.input.size() > 64) {
            continue;
        }
        for (size_t at = 0; at <= row.input.size(); ++at) {
            SCOPED_TRACE(std::string(row.name) + ", split at " + std::to_string(at));
            BodyDrain drain;
            ASSERT_EQ(drain.begin(row.declared, row.forOptions),
                      row.declared == 0 ? BodyDrain::Status::Done : BodyDrain::Status::NeedMore);
            if (row.declared == 0) {
                continue;
            }
            std::string_view first = std::string_view(row.input).substr(0, at);
            BodyDrain::Status status = drain.consume(first);
            // If the first piece already ends the body, what is left is its unread tail plus the
            // bytes not yet offered. For "bodyGET /" split at 6, "GE" remains of the first piece
            // and 3 bytes follow, which gives 5.
            size_t left = first.size() + row.input.size() - at;
            if (status == BodyDrain::Status::NeedMore) {
                std::string_view second = std::string_view(row.input).substr(at);
                status = drain.consume(second);
                left = second.size();
            }
            EXPECT_EQ(status, BodyDrain::Status::Done);
            EXPECT_EQ(left, row.left);
        }
    }
}

} // namespace
} // namespace web
