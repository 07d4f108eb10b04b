// Conditional and range requests against the built server: single and multipart ranges, the 416
// answers, the precondition headers and If-Range, and the same answers on all three routes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/server_suite.h"

namespace e2e {
namespace {

const std::string digits = "0123456789";
const std::string plain = "text/plain; charset=utf-8";
const std::string stamp = "Tue, 14 Nov 2023 22:13:20 GMT"; // 1700000000

std::string request(std::string_view method, std::string_view target, std::string_view fields) {
    std::string text(method);
    text.append(" ").append(target).append(" HTTP/1.1\r\nHost: test\r\n");
    text.append(fields).append("\r\n");
    return text;
}

std::string get(std::string_view target, std::string_view fields) {
    return request("GET", target, fields);
}

std::string rangeField(std::string_view value) { return "Range: " + std::string(value) + "\r\n"; }

class RangesTest : public ServerSuite<RangesTest> {
  public:
    static void prepareTree(TempTree &tree) {
        tree.write("static/empty.txt", "");
        tree.write("data/digits.txt", digits);
        tree.write("docs/digits.txt", digits);
        for (const char *path :
             {"static/digits.txt", "static/empty.txt", "data/digits.txt", "docs/digits.txt"}) {
            tree.setMtime(path, 1700000000);
        }
    }
};

struct RangeRow {
    const char *file;
    std::string range;
    int status;
    std::string contentRange; // empty: absent
    std::string body;
};

void expectRange(int port, const RangeRow &row) {
    SCOPED_TRACE(std::string(row.file) + " Range: " + row.range);
    HttpResponse response = e2e::exchange(port, get(row.file, rangeField(row.range)));
    EXPECT_EQ(response.status, row.status);
    EXPECT_EQ(response.hasHeader("Content-Range"), !row.contentRange.empty());
    EXPECT_EQ(response.header("Content-Range"), row.contentRange);
    EXPECT_EQ(response.body, row.body);
    EXPECT_EQ(response.header("Content-Length"), std::to_string(row.body.size()));
    EXPECT_EQ(response.header("Last-Modified"), stamp);
    if (row.status == 416) {
        EXPECT_EQ(response.header("Content-Type"), plain);
        EXPECT_EQ(response.header("X-Content-Type-Options"), "nosniff");
        EXPECT_FALSE(response.hasHeader("Accept-Ranges"));
    } else {
        EXPECT_EQ(response.header("Content-Type"), plain);
        EXPECT_EQ(response.header("Accept-Ranges"), "bytes");
    }
}

TEST_F(RangesTest, SingleRangesAndUnsatisfiable) {
    const std::string invalid = "invalid range\n";
    const std::string noOverlap = "invalid range: failed to overlap\n";
    const RangeRow rows[] = {
        {"/digits.txt", "bytes=0-4", 206, "bytes 0-4/10", "01234"},
        {"/digits.txt", "bytes=5-", 206, "bytes 5-9/10", "56789"},
        {"/digits.txt", "bytes=-3", 206, "bytes 7-9/10", "789"},
        {"/digits.txt", "bytes=-20", 206, "bytes 0-9/10", digits},
        {"/digits.txt", "bytes=8-100", 206, "bytes 8-9/10", "89"},
        {"/digits.txt", "bytes= 2 - 3 ,", 206, "bytes 2-3/10", "23"},
        {"/digits.txt", "bytes=0-4,20-", 206, "bytes 0-4/10", "01234"},
        {"/digits.txt", "bytes=0-9,0-9", 200, "", digits},
        {"/digits.txt", "bytes=", 200, "", digits},
        {"/digits.txt", "bytes=3-1", 416, "", invalid},
        {"/digits.txt", "items=0-4", 416, "", invalid},
        {"/digits.txt", "bytes=1-2,x", 416, "", invalid},
        {"/digits.txt", "bytes=10-", 416, "bytes */10", noOverlap},
        {"/digits.txt", "bytes=-0", 416, "bytes */10", noOverlap},
        {"/empty.txt", "bytes=0-", 416, "bytes */0", noOverlap},
        {"/empty.txt", "bytes=-1", 416, "bytes */0", noOverlap},
        {"/empty.txt", "bytes=0-0,5-", 416, "bytes */0", noOverlap},
        {"/empty.txt", "bytes=", 200, "", ""},
    };
    for (const RangeRow &row : rows) {
        expectRange(port(), row);
    }
}

TEST_F(RangesTest, MultipartBodyIsExact) {
    struct Part {
        std::string contentRange;
        std::string bytes;
    };
    struct Row {
        std::string range;
        std::vector<Part> parts;
    };
    const Row rows[] = {
        {"bytes=0-1,4-5", {{"bytes 0-1/10", "01"}, {"bytes 4-5/10", "45"}}},
        // Overlaps and repeats go out unchanged, in the order asked.
        {"bytes=4-5,0-1,4-5",
         {{"bytes 4-5/10", "45"}, {"bytes 0-1/10", "01"}, {"bytes 4-5/10", "45"}}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.range);
        HttpResponse response = e2e::exchange(port(), get("/digits.txt", rangeField(row.range)));
        EXPECT_EQ(response.status, 206);
        const std::string prefix = "multipart/byteranges; boundary=";
        std::string type = response.header("Content-Type");
        ASSERT_TRUE(type.starts_with(prefix)) << type;
        std::string boundary = type.substr(prefix.size());
        EXPECT_EQ(boundary.size(), 60u);
        EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos) << boundary;
        std::string expected;
        for (size_t i = 0; i < row.parts.size(); ++i) {
            expected += (i == 0 ? "--" : "\r\n--") + boundary + "\r\n";
            expected += "Content-Range: " + row.parts[i].contentRange + "\r\n";
            expected += "Content-Type: " + plain + "\r\n\r\n" + row.parts[i].bytes;
        }
        expected += "\r\n--" + boundary + "--\r\n";
        EXPECT_EQ(response.body, expected);
        EXPECT_EQ(response.header("Content-Length"), std::to_string(response.body.size()));
        EXPECT_FALSE(response.hasHeader("Content-Range"));
        EXPECT_EQ(response.header("Accept-Ranges"), "bytes");
    }
    HttpResponse first = e2e::exchange(port(), get("/digits.txt", rangeField("bytes=0-1,4-5")));
    HttpResponse second = e2e::exchange(port(), get("/digits.txt", rangeField("bytes=0-1,4-5")));
    EXPECT_NE(first.header("Content-Type"), second.header("Content-Type"))
        << "a boundary is new for every answer";
}

TEST_F(RangesTest, Preconditions) {
    const std::string earlier = "Tue, 14 Nov 2023 22:13:19 GMT";
    struct Row {
        const char *name;
        std::string request;
        int status;
    };
    const Row rows[] = {
        {"If-None-Match * on GET", get("/digits.txt", "If-None-Match: *\r\n"), 304},
        {"If-None-Match * on HEAD", request("HEAD", "/digits.txt", "If-None-Match: *\r\n"), 304},
        {"If-None-Match * on POST", request("POST", "/digits.txt", "If-None-Match: *\r\n"), 412},
        {"If-None-Match in a list", get("/digits.txt", "If-None-Match: \"a\", *\r\n"), 304},
        {"If-None-Match with tags only skips If-Modified-Since",
         get("/digits.txt", "If-None-Match: \"abc\"\r\nIf-Modified-Since: " + stamp + "\r\n"), 200},
        {"If-Match with a tag", get("/digits.txt", "If-Match: \"abc\"\r\n"), 412},
        {"If-Match *", get("/digits.txt", "If-Match: *\r\n"), 200},
        {"If-Match empty holds no wildcard", get("/digits.txt", "If-Match: \r\n"), 412},
        {"If-None-Match empty passes and skips If-Modified-Since",
         get("/digits.txt", "If-None-Match:\r\nIf-Modified-Since: " + stamp + "\r\n"), 200},
        {"If-Unmodified-Since empty is no date", get("/digits.txt", "If-Unmodified-Since:\r\n"),
         200},
        {"a two-digit year 70 is 2070, not 1970",
         get("/digits.txt", "If-Modified-Since: Wednesday, 01-Jan-70 00:00:00 GMT\r\n"), 304},
        {"If-Match * skips If-Unmodified-Since",
         get("/digits.txt", "If-Match: *\r\nIf-Unmodified-Since: " + earlier + "\r\n"), 200},
        {"If-Unmodified-Since earlier",
         get("/digits.txt", "If-Unmodified-Since: " + earlier + "\r\n"), 412},
        {"If-Unmodified-Since same second",
         get("/digits.txt", "If-Unmodified-Since: " + stamp + "\r\n"), 200},
        {"412 comes before 304",
         get("/digits.txt", "If-Match: \"abc\"\r\nIf-None-Match: *\r\n"), 412},
        {"precondition failure beats Range",
         get("/digits.txt", "If-Match: \"abc\"\r\nRange: bytes=0-1\r\n"), 412},
        {"not modified beats Range",
         get("/digits.txt", "If-Modified-Since: " + stamp + "\r\nRange: bytes=0-1\r\n"), 304},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        bool head = row.request.starts_with("HEAD ");
        HttpResponse response = e2e::exchange(port(), row.request, head);
        EXPECT_EQ(response.status, row.status);
        EXPECT_EQ(response.header("Last-Modified"), stamp);
        if (row.status == 200) {
            EXPECT_EQ(response.body, digits);
            continue;
        }
        EXPECT_EQ(response.body, "");
        EXPECT_FALSE(response.hasHeader("Content-Type"));
        EXPECT_EQ(response.hasHeader("Content-Length"), row.status == 412 && !head);
    }
}

TEST_F(RangesTest, IfRange) {
    struct Row {
        const char *name;
        std::string method;
        std::string ifRange;
        int status;
        std::string body;
    };
    const Row rows[] = {
        {"the Last-Modified value", "GET", stamp, 206, "01234"},
        {"another date", "GET", "Tue, 14 Nov 2023 22:13:19 GMT", 200, digits},
        {"an unparseable date", "GET", "soon", 200, digits},
        {"an empty value", "GET", "", 200, digits},
        {"an entity tag", "GET", "\"abc\"", 200, digits},
        {"a weak entity tag", "GET", "W/\"abc\"", 200, digits},
        {"not consulted for POST", "POST", "\"abc\"", 206, "01234"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        HttpResponse response = e2e::exchange(
            port(), request(row.method, "/digits.txt",
                            "Range: bytes=0-4\r\nIf-Range: " + row.ifRange + "\r\n"));
        EXPECT_EQ(response.status, row.status);
        EXPECT_EQ(response.body, row.body);
    }
}

TEST_F(RangesTest, EveryRouteAnswersRangesAlike) {
    const RangeRow rows[] = {
        {"/digits.txt", "bytes=2-4", 206, "bytes 2-4/10", "234"},
        {"/data/digits.txt", "bytes=2-4", 206, "bytes 2-4/10", "234"},
        {"/docs/digits.txt", "bytes=2-4", 206, "bytes 2-4/10", "234"},
        {"/data/digits.txt", "bytes=10-", 416, "bytes */10",
         "invalid range: failed to overlap\n"},
        {"/docs/digits.txt", "bytes=10-", 416, "bytes */10",
         "invalid range: failed to overlap\n"},
    };
    for (const RangeRow &row : rows) {
        expectRange(port(), row);
    }
    // A docs miss is answered with the site's 404 page as it is, whatever the Range says.
    HttpResponse miss = e2e::exchange(port(), get("/docs/missing.txt", rangeField("bytes=2-4")));
    EXPECT_EQ(miss.status, 404);
    EXPECT_FALSE(miss.hasHeader("Content-Range"));
    EXPECT_EQ(miss.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(miss.body.find("<!doctype html>"), 0u) << miss.body;
}

} // namespace
} // namespace e2e
