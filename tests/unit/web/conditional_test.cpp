// Precondition headers → decision, the If-Modified-Since test alone, and If-Range on the Range.
#include "web/conditional.h"

#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace web {
namespace {

using Kind = ConditionalDecision::Kind;

// The file's modification time, the same second with a fraction, and the epoch.
constexpr ModTime m{784111777, 0};
// Half a second past m. HTTP dates carry whole seconds, so a file with this time has to compare
// equal to atM; with the fraction kept, it would look newer than the very date that names its
// second.
constexpr ModTime mFraction{784111777, 500000000};
// A time of exactly zero switches off If-Modified-Since and If-Unmodified-Since, as if the file
// had no known time. If-Range makes no such exception.
constexpr ModTime epoch{0, 0};
// One nanosecond is enough to count as a real time, although the fraction is dropped once dates
// are compared. Second 0 is then later than beforeEpoch, which gives PreconditionFailed.
constexpr ModTime afterEpoch{0, 1};

// The same second as m, 784111777, in the form a header carries. The next two lie one second to
// either side, the smallest step such a date can express.
constexpr std::string_view atM = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr std::string_view beforeM = "Sun, 06 Nov 1994 08:49:36 GMT";
constexpr std::string_view afterM = "Sun, 06 Nov 1994 08:49:38 GMT";
// One second before zero, so it has to parse as a negative time. If it were taken for garbage, the
// header would be ignored and the row for afterEpoch would end in Proceed.
constexpr std::string_view beforeEpoch = "Wed, 31 Dec 1969 23:59:59 GMT";
constexpr std::string_view atEpoch = "Thu, 01 Jan 1970 00:00:00 GMT";

// Builds a request with just the parts the preconditions look at. Fields are added in the order
// given, and a repeated name stays a second field, which the rows about the first field rely on.
Request makeRequest(std::string_view method, const std::vector<HeaderField> &headers) {
    Request request;
    request.method = method;
    for (const HeaderField &field : headers) {
        request.headers.add(field.name, field.value);
    }
    return request;
}

// The rows pin the order of the checks. If-Match comes first, and If-Unmodified-Since is consulted
// in its absence; a failure there ends the matter with 412. If-None-Match follows, and
// If-Modified-Since has a say when that header is missing, not merely empty. Files have no entity
// tags here, so a tag in a list matches nothing and a list can match through its "*" alone.
struct PreconditionRow {
    std::string_view description;
    std::string_view method;
    std::vector<HeaderField> headers;
    ModTime modified;
    // A matching If-None-Match gives NotModified for GET and HEAD but PreconditionFailed for POST,
    // so the method matters as much as the headers.
    Kind kind;
};

// clang-format off
const std::vector<PreconditionRow> preconditionRows = {
    {"nothing to check", "GET", {}, m, Kind::Proceed},
    {"If-Match wildcard", "GET", {{"If-Match", "*"}}, m, Kind::Proceed},
    {"If-Match tag never matches", "GET", {{"If-Match", "\"x\""}}, m, Kind::PreconditionFailed},
    {"If-Match list reaches the wildcard past spaces, commas and weak tags", "GET",
     {{"If-Match", " ,\t\"a\",W/\"\200b\" ,\r\n*"}}, m, Kind::Proceed},
    {"If-Match entry that is no tag stops the scan", "GET", {{"If-Match", "x, *"}}, m,
     Kind::PreconditionFailed},
    {"If-Match tag holding a space stops the scan", "GET", {{"If-Match", "\"a b\", *"}}, m,
     Kind::PreconditionFailed},
    {"If-Match W/ without a quote stops the scan", "GET", {{"If-Match", "W/x, *"}}, m,
     Kind::PreconditionFailed},
    {"If-Match only the first field counts", "GET", {{"If-Match", "\"x\""}, {"If-Match", "*"}}, m,
     Kind::PreconditionFailed},
    {"If-Match empty: the scan ends without the wildcard", "GET", {{"If-Match", ""}}, m,
     Kind::PreconditionFailed},
    {"If-Match blank: the scan ends without the wildcard", "GET", {{"If-Match", " , "}}, m,
     Kind::PreconditionFailed},
    {"If-Match applies to POST", "POST", {{"If-Match", "\"x\""}}, m, Kind::PreconditionFailed},
    {"If-Unmodified-Since earlier", "GET", {{"If-Unmodified-Since", beforeM}}, m,
     Kind::PreconditionFailed},
    {"If-Unmodified-Since equal", "GET", {{"If-Unmodified-Since", atM}}, m, Kind::Proceed},
    {"If-Unmodified-Since equal, fraction dropped", "GET", {{"If-Unmodified-Since", atM}},
     mFraction, Kind::Proceed},
    {"If-Unmodified-Since later", "GET", {{"If-Unmodified-Since", afterM}}, m, Kind::Proceed},
    {"If-Unmodified-Since garbage", "GET", {{"If-Unmodified-Since", "yesterday"}}, m,
     Kind::Proceed},
    {"If-Unmodified-Since empty is unparseable", "GET", {{"If-Unmodified-Since", ""}}, m,
     Kind::Proceed},
    {"If-Unmodified-Since not consulted for the epoch", "GET",
     {{"If-Unmodified-Since", beforeEpoch}}, epoch, Kind::Proceed},
    {"If-Unmodified-Since consulted just after the epoch", "GET",
     {{"If-Unmodified-Since", beforeEpoch}}, afterEpoch, Kind::PreconditionFailed},
    {"If-Match present: If-Unmodified-Since not consulted", "GET",
     {{"If-Match", "*"}, {"If-Unmodified-Since", beforeM}}, m, Kind::Proceed},
    {"412 comes before If-None-Match", "GET", {{"If-Match", "\"x\""}, {"If-None-Match", "*"}}, m,
     Kind::PreconditionFailed},
    {"If-None-Match wildcard, GET", "GET", {{"If-None-Match", "*"}}, m, Kind::NotModified},
    {"If-None-Match wildcard, HEAD", "HEAD", {{"If-None-Match", "*"}}, m, Kind::NotModified},
    {"If-None-Match wildcard, POST", "POST", {{"If-None-Match", "*"}}, m,
     Kind::PreconditionFailed},
    {"If-None-Match list reaching the wildcard", "GET", {{"If-None-Match", "\"a\", *"}}, m,
     Kind::NotModified},
    {"If-None-Match tags only: If-Modified-Since not consulted", "GET",
     {{"If-None-Match", "\"a\", W/\"b\""}, {"If-Modified-Since", atM}}, m, Kind::Proceed},
    {"If-None-Match empty passes: If-Modified-Since not consulted", "GET",
     {{"If-None-Match", ""}, {"If-Modified-Since", atM}}, m, Kind::Proceed},
    {"If-None-Match empty passes for POST too", "POST", {{"If-None-Match", ""}}, m,
     Kind::Proceed},
    {"If-Unmodified-Since passed, If-None-Match wildcard", "GET",
     {{"If-Unmodified-Since", afterM}, {"If-None-Match", "*"}}, m, Kind::NotModified},
    {"If-None-Match missing: If-Modified-Since decides", "GET",
     {{"If-Unmodified-Since", atM}, {"If-Modified-Since", atM}}, m, Kind::NotModified},
    {"If-Modified-Since equal, fraction dropped", "GET", {{"If-Modified-Since", atM}}, mFraction,
     Kind::NotModified},
};
// clang-format on

TEST(EvaluatePreconditions, Rows) {
    for (const PreconditionRow &row : preconditionRows) {
        SCOPED_TRACE(row.description);
        const Request request = makeRequest(row.method, row.headers);
        // Just the kind is compared here; what becomes of the Range has its own table below.
        EXPECT_EQ(evaluatePreconditions(request, row.modified).kind, row.kind);
    }
}

// The date test is called by itself because the full decision hides part of its answer: Passed and
// Absent both end in Proceed there.
struct ModifiedSinceRow {
    std::string_view description;
    std::string_view method;
    std::vector<HeaderField> headers;
    ModTime modified;
    // Failed means the file is no newer than the date, so the client's copy is still good. Passed
    // means it is newer. Absent means the header has no say: it is missing or unparseable, the
    // method is POST, or the file's time is zero.
    Precondition result;
};

// clang-format off
const std::vector<ModifiedSinceRow> modifiedSinceRows = {
    {"missing", "GET", {}, m, Precondition::Absent},
    {"equal", "GET", {{"If-Modified-Since", atM}}, m, Precondition::Failed},
    {"later", "HEAD", {{"If-Modified-Since", afterM}}, m, Precondition::Failed},
    {"earlier", "GET", {{"If-Modified-Since", beforeM}}, m, Precondition::Passed},
    {"POST", "POST", {{"If-Modified-Since", atM}}, m, Precondition::Absent},
    {"garbage", "GET", {{"If-Modified-Since", "yesterday"}}, m, Precondition::Absent},
    {"epoch", "GET", {{"If-Modified-Since", atEpoch}}, epoch, Precondition::Absent},
    {"only the first field counts", "GET",
     {{"If-Modified-Since", beforeM}, {"If-Modified-Since", atM}}, m, Precondition::Passed},
};
// clang-format on

TEST(CheckIfModifiedSince, Rows) {
    for (const ModifiedSinceRow &row : modifiedSinceRows) {
        SCOPED_TRACE(row.description);
        const Request request = makeRequest(row.method, row.headers);
        EXPECT_EQ(checkIfModifiedSince(request, row.modified), row.result);
    }
}

// If-Range asks for the same second exactly, unlike If-Modified-Since, where a later date also
// counts as unchanged. With m, atM keeps the range while both beforeM and afterM drop it.
struct IfRangeRow {
    std::string_view description;
    std::string_view method;
    std::vector<HeaderField> headers;
    ModTime modified;
    // Whether the range survives. It is false as well when the request named none, or named an
    // empty one.
    bool hasRange;
};

// Shared by the rows so that the value expected back is the very one sent.
constexpr HeaderField range{"Range", "bytes=0-1"};

// clang-format off
const std::vector<IfRangeRow> ifRangeRows = {
    {"no If-Range", "GET", {range}, m, true},
    {"no Range", "GET", {{"If-Range", atM}}, m, false},
    {"same second", "GET", {range, {"If-Range", atM}}, m, true},
    {"same second, fraction dropped", "HEAD", {range, {"If-Range", atM}}, mFraction, true},
    {"one second later", "GET", {range, {"If-Range", afterM}}, m, false},
    {"one second earlier", "GET", {range, {"If-Range", beforeM}}, m, false},
    {"entity tag", "GET", {range, {"If-Range", "\"x\""}}, m, false},
    {"weak entity tag", "GET", {range, {"If-Range", "W/\"x\""}}, m, false},
    {"garbage", "GET", {range, {"If-Range", "yesterday"}}, m, false},
    {"empty is no date", "GET", {range, {"If-Range", ""}}, m, false},
    {"empty Range names no range", "GET", {{"Range", ""}, {"If-Range", atM}}, m, false},
    {"the epoch is a date like any other", "GET", {range, {"If-Range", atEpoch}}, epoch, true},
    {"not consulted for POST", "POST", {range, {"If-Range", "\"x\""}}, m, true},
};
// clang-format on

TEST(EvaluatePreconditions, IfRangeKeepsOrDropsRange) {
    for (const IfRangeRow &row : ifRangeRows) {
        SCOPED_TRACE(row.description);
        const Request request = makeRequest(row.method, row.headers);
        const ConditionalDecision decision = evaluatePreconditions(request, row.modified);
        // A failed If-Range is no failed precondition: the request goes on without its range, so
        // the client gets the whole file instead of an error.
        EXPECT_EQ(decision.kind, Kind::Proceed);
        EXPECT_EQ(decision.hasRange, row.hasRange);
        // A dropped range must also leave the text empty, so that a caller reading range without
        // hasRange finds no stale value.
        EXPECT_EQ(decision.range, row.hasRange ? range.value : "");
    }
}

// No If-Range is sent, so nothing but the choice between the two fields is tested. Joining them,
// or taking the last, would give something other than "bytes=0-1".
TEST(EvaluatePreconditions, FirstRangeFieldIsTheRange) {
    const Request request = makeRequest("GET", {{"Range", "bytes=0-1"}, {"Range", "bytes=5-"}});
    const ConditionalDecision decision = evaluatePreconditions(request, m);
    EXPECT_TRUE(decision.hasRange);
    EXPECT_EQ(decision.range, "bytes=0-1");
}

} // namespace
} // namespace web
