/*
 * Feeds the request-head parser tables of accepted and refused heads and compares the parsed
 * request, or the fault reported, with the row. Each row is parsed whole from a copy of its own
 * and then again as prefixes that grow to the full head, with and without a HeadScan carried
 * along, so that a head arriving in pieces must come out like one that arrives at once. Separate
 * tests fix where the size limit falls and the exact bytes of the answers given for faults.
 */
#include "web/http_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace web {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The defaults describe "GET / HTTP/1.1" with "Host: h", so a row names only what differs. Rows
// use designated initializers, which C++ accepts only in the order of declaration; a new member
// has to be placed with that in mind.
struct GoodHead {
    std::string bytes;   // the head, possibly followed by bytes of the next message
    // Given where bytes go on after the head. In the row with two requests the first takes 17 + 9
    // + 2 = 28 bytes, and the parser must leave the second alone.
    size_t headSize = 0; // 0: all of bytes
    // When set, up to four CR or LF bytes before the request line are skipped; when not, the first
    // of them is a fault.
    bool afterPost = false;
    std::string method = "GET";
    // Stays as sent, escapes included, whatever is decoded into path.
    std::string target = "/";
    // Percent-decoded once, and otherwise left alone: "/a%20b/%2Fc%41" gives "/a b//cA", and
    // "/data/../x%2e" keeps its dot segment and gives "/data/../x.". It is empty for "*", for a
    // CONNECT to host and port, and for an absolute target with nothing after the authority.
    std::string path = "/";
    // Starts after the first question mark and is not decoded; later question marks belong to it,
    // so "/p?a?b" gives "a?b".
    std::string rawQuery{};
    // Tells "/p?" from "/p", as rawQuery is empty for both.
    bool hasQuery = false;
    std::string scheme{};
    // Filled from an absolute target, or from the host and port of a CONNECT; a target that starts
    // with a slash leaves it empty.
    std::string authority{};
    std::string host = "h";
    int major = 1;
    int minor = 1;
    // 0 when no body is announced, -1 when the body is chunked and its size is not known
    // beforehand.
    int64_t contentLength = 0;
    // The fields left in the list, in order of arrival and with canonical names: a letter is upper
    // case at the start and after a hyphen and lower case elsewhere, so "x-a_b-c" gives "X-A_b-C".
    // Host is not among them, because it moves to host.
    Fields fields{};
    // The head of this row ends at its first blank line, 18 bytes in; "SM" and what follows it are
    // not consumed.
    bool isHttp2Preface = false;
    // Set in the rows where Transfer-Encoding comes together with Content-Length or on HTTP/1.0,
    // cases in which two readers could disagree about where the body ends. On 1.1 the coding wins
    // and Content-Length is dropped, even a malformed one. On 1.0 the coding is dropped and
    // Content-Length, if there is one, counts.
    bool isFramingInDoubt = false;
};

struct BadHead {
    // May contain a NUL. Such a row has to pass its length, as the CONNECT row does with 25, since
    // a bare literal would be cut at the NUL.
    std::string bytes;
    HeadError error;
    size_t headSize = 0; // 0: all of bytes; else where the fault is judged, before the rest arrives
    bool afterPost = false;
};

// Every parse gets a buffer of its own, sized exactly, so that reading past the end trips the
// address sanitizer, and canonicalising in place cannot leak into the next parse.
struct Parsed {
    std::vector<char> buffer;
    Request request;
    HeadParse result;
};

// A scan carries the search for the head's end from one call to the next, so the bytes must then
// begin with those of the call before. Without one, each call searches from the start.
void parseInto(Parsed &parsed, std::string_view bytes, bool afterPost, HeadScan *scan = nullptr) {
    parsed.buffer.assign(bytes.begin(), bytes.end());
    parsed.result = parseRequestHead(parsed.buffer, parsed.request, afterPost, scan);
}

// Every proper prefix of the head must ask for more, parsed afresh and also parsed as a buffer
// that grows byte by byte under one HeadScan; the full bytes then give `last`.
void expectNeedMoreUntil(std::string_view bytes, size_t headSize, bool afterPost,
                         HeadParse::Status last) {
    Parsed fresh;
    // Size 0 is included: an empty buffer is not a fault but asks for more. ASSERT leaves only
    // this function, so after a failure here the calling test still goes on to its next row.
    for (size_t size = 0; size < headSize; ++size) {
        parseInto(fresh, bytes.substr(0, size), afterPost);
        ASSERT_EQ(fresh.result.status, HeadParse::Status::NeedMore) << "fresh prefix " << size;
    }
    // One scan serves all the sizes. If it moved on too far, the end of a head split between two
    // reads, "\r\n\r" and then "\n", would be missed, and this pass would show it where the fresh
    // one could not.
    HeadScan scan;
    Parsed growing;
    for (size_t size = 0; size < headSize; ++size) {
        parseInto(growing, bytes.substr(0, size), afterPost, &scan);
        ASSERT_EQ(growing.result.status, HeadParse::Status::NeedMore) << "growing prefix " << size;
    }
    // All of bytes and not just headSize of them, so that the last read also brings in the start
    // of a following message where a row has one.
    parseInto(growing, bytes, afterPost, &scan);
    EXPECT_EQ(growing.result.status, last) << "growing, whole";
    // Once there is an answer, whether a complete head or a fault, the scan is back at 0 and can
    // serve the next head.
    EXPECT_EQ(scan.searched, 0u);
}

TEST(HttpParser, GoodHeadsGiveTheirFields) {
    // Spaces and tabs around a value are trimmed before it is stored or compared, which is why "10
    // " and "10" count as the same Content-Length. The largest length accepted is INT64_MAX.
    const std::vector<GoodHead> rows = {
        {.bytes = "GET / HTTP/1.1\r\nHost: h\r\n\r\n"},
        {.bytes = "GET /a%20b/%2Fc%41?x=%20y&z HTTP/1.0\nuser-agent: t/1\nACCEPT:*/*\n\n",
         .target = "/a%20b/%2Fc%41?x=%20y&z",
         .path = "/a b//cA",
         .rawQuery = "x=%20y&z",
         .hasQuery = true,
         .host = "",
         .minor = 0,
         .fields = {{"User-Agent", "t/1"}, {"Accept", "*/*"}}},
        {.bytes = "HEAD /p?a?b HTTP/1.1\r\nHost: h\r\n\r\n",
         .method = "HEAD",
         .target = "/p?a?b",
         .path = "/p",
         .rawQuery = "a?b",
         .hasQuery = true},
        {.bytes = "GET /p? HTTP/1.1\r\nHost: h\r\n\r\n",
         .target = "/p?",
         .path = "/p",
         .hasQuery = true},
        {.bytes = "GET /caf\xc3\xa9%C3%A9 HTTP/1.1\r\nHost: h\r\n\r\n",
         .target = "/caf\xc3\xa9%C3%A9",
         .path = "/caf\xc3\xa9\xc3\xa9"},
        {.bytes = "GET http://example.com:8080/x%2Fy?q=1 HTTP/1.1\r\nHost: other\r\n\r\n",
         .target = "http://example.com:8080/x%2Fy?q=1",
         .path = "/x/y",
         .rawQuery = "q=1",
         .hasQuery = true,
         .scheme = "http",
         .authority = "example.com:8080",
         .host = "example.com:8080"},
        {.bytes = "GET HTTP://e.com HTTP/1.1\r\nHost: e.com\r\n\r\n",
         .target = "HTTP://e.com",
         .path = "",
         .scheme = "HTTP",
         .authority = "e.com",
         .host = "e.com"},
        {.bytes = "GET http://e.com?x HTTP/1.1\r\nHost: e.com\r\n\r\n",
         .target = "http://e.com?x",
         .path = "",
         .rawQuery = "x",
         .hasQuery = true,
         .scheme = "http",
         .authority = "e.com",
         .host = "e.com"},
        {.bytes = "CONNECT example.com:443 HTTP/1.1\r\n\r\n",
         .method = "CONNECT",
         .target = "example.com:443",
         .path = "",
         .authority = "example.com:443",
         .host = "example.com:443"},
        {.bytes = "CONNECT /data/../x%2e HTTP/1.1\r\nHost: h\r\n\r\n",
         .method = "CONNECT",
         .target = "/data/../x%2e",
         .path = "/data/../x."},
        {.bytes = "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n",
         .method = "OPTIONS",
         .target = "*",
         .path = ""},
        {.bytes = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
         .headSize = 18,
         .method = "PRI",
         .target = "*",
         .path = "",
         .host = "",
         .major = 2,
         .minor = 0,
         .isHttp2Preface = true},
        {.bytes = "GET / HTTP/1.2\r\nHost: [::1]:80\r\n\r\n", .host = "[::1]:80", .minor = 2},
        {.bytes = "GET / HTTP/1.1\r\nHost:\r\n\r\n", .host = ""},
        {.bytes = "GET / HTTP/1.1\r\nx-forwarded-FOR: \t a, b \t\r\nHOST: h\r\ncontent-md5:\r\n"
                  "x_y.z~1: v\tw\r\nA-b-C: \xff\r\n\r\n",
         .fields = {{"X-Forwarded-For", "a, b"},
                    {"Content-Md5", ""},
                    {"X_y.z~1", "v\tw"},
                    {"A-B-C", "\xff"}}},
        // Names of every length the word-wise way takes: eight bytes and an overlapping last
        // word, two words of four, and the byte-wise way for the rest.
        {.bytes =
             "GET / HTTP/1.1\r\nHost: h\r\nx-CUSTOM-header-NAME: a\r\nsec-fetch-dest: b\r\n"
             "A1B2C3D4E5: c\r\nx--9-z: d\r\nab-c: e\r\nx-a_b-c: f\r\nUSER-agent: a long value\t"
             "with a tab\r\n\r\n",
         .fields = {{"X-Custom-Header-Name", "a"},
                    {"Sec-Fetch-Dest", "b"},
                    {"A1b2c3d4e5", "c"},
                    {"X--9-Z", "d"},
                    {"Ab-C", "e"},
                    {"X-A_b-C", "f"},
                    {"User-Agent", "a long value\twith a tab"}}},
        {.bytes = "POST /f HTTP/1.1\r\nHost: h\r\nContent-Length: 10 \r\ncontent-length:10\r\n\r\n",
         .method = "POST",
         .target = "/f",
         .path = "/f",
         .contentLength = 10,
         .fields = {{"Content-Length", "10"}, {"Content-Length", "10"}}},
        {.bytes = "PUT / HTTP/1.1\r\nHost: h\r\nContent-Length: 9223372036854775807\r\n\r\n",
         .method = "PUT",
         .contentLength = INT64_MAX,
         .fields = {{"Content-Length", "9223372036854775807"}}},
        {.bytes = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: x\r\nTransfer-Encoding: ChunKed "
                  "\r\n\r\n",
         .method = "POST",
         .contentLength = -1,
         .fields = {{"Transfer-Encoding", "ChunKed"}},
         .isFramingInDoubt = true},
        {.bytes = "POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: x\r\n"
                  "Content-Length: 3\r\n\r\n",
         .method = "POST",
         .host = "",
         .minor = 0,
         .contentLength = 3,
         .fields = {{"Content-Length", "3"}},
         .isFramingInDoubt = true},
        {.bytes = "POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n",
         .method = "POST",
         .host = "",
         .minor = 0,
         .fields = {{"Connection", "keep-alive"}},
         .isFramingInDoubt = true},
        {.bytes = "GET /1 HTTP/1.1\r\nHost: h\r\n\r\nGET /2 HTTP/1.1\r\nHost: h\r\n\r\n",
         .headSize = 28,
         .target = "/1",
         .path = "/1"},
        {.bytes = "\r\n\n\rGET / HTTP/1.1\r\nHost: h\r\n\r\n", .afterPost = true},
        {.bytes = "\nGET / HTTP/1.1\nHost: h\n\n", .afterPost = true},
    };
    for (const GoodHead &row : rows) {
        // PrintToString escapes control bytes, so the row that failed can be read in the output.
        SCOPED_TRACE(testing::PrintToString(row.bytes));
        size_t headSize = row.headSize == 0 ? row.bytes.size() : row.headSize;
        Parsed parsed;
        parseInto(parsed, row.bytes, row.afterPost);
        // The request's members are worth comparing only after a complete parse, so a refused row
        // ends the test here.
        ASSERT_EQ(parsed.result.status, HeadParse::Status::Complete);
        const Request &request = parsed.request;
        // This count tells a caller where the next message or the body begins; skipped leading
        // line breaks are part of it.
        EXPECT_EQ(parsed.result.consumed, headSize);
        EXPECT_EQ(parsed.result.isHttp2Preface, row.isHttp2Preface);
        EXPECT_EQ(parsed.result.isFramingInDoubt, row.isFramingInDoubt);
        EXPECT_EQ(request.method, row.method);
        EXPECT_EQ(request.target, row.target);
        EXPECT_EQ(request.path, row.path);
        EXPECT_EQ(request.rawQuery, row.rawQuery);
        EXPECT_EQ(request.hasQuery, row.hasQuery);
        EXPECT_EQ(request.scheme, row.scheme);
        EXPECT_EQ(request.authority, row.authority);
        EXPECT_EQ(request.host, row.host);
        EXPECT_EQ(request.major, row.major);
        EXPECT_EQ(request.minor, row.minor);
        EXPECT_EQ(request.contentLength, row.contentLength);
        // Copied into plain pairs, so that a single comparison covers names, values, order and
        // repeated fields.
        Fields fields;
        for (const HeaderField &field : request.headers.fields()) {
            fields.emplace_back(field.name, field.value);
        }
        EXPECT_EQ(fields, row.fields);
        expectNeedMoreUntil(row.bytes, headSize, row.afterPost, HeadParse::Status::Complete);
    }
}

// Several rows carry two faults to fix which one is reported. "Bad Name: \x01" gives MissingHost
// without a Host field and InvalidHeaderName with one, and an unsupported coding on HTTP/2.0 is
// reported before the version. A malformed Content-Length is a BadRequest, except beside a
// Transfer-Encoding, where only the coding is judged.
TEST(HttpParser, BadHeadsGiveTheirFault) {
    // A valid Host line, so that a row fails for its own fault and not for a missing host.
    const std::string host = "Host: h\r\n";
    // Repeated lengths are compared as text, so 5 and 05 conflict although the numbers are equal;
    // 9223372036854775808 is one more than an int64_t holds. The last rows put a control byte at
    // offsets such as 4, 9, 15 and 17, to try a check that takes several bytes at a time in its
    // first word, in later words and in the tail.
    const std::vector<BadHead> rows = {
        // Request line.
        {"\r\n", HeadError::BadRequest},
        {"\nGET / HTTP/1.1\r\n" + host + "\r\n", HeadError::BadRequest, 1},
        {"\n\n\n\n\nGET / HTTP/1.1\r\n" + host + "\r\n", HeadError::BadRequest, 5, true},
        {"GET /\r\n" + host + "\r\n", HeadError::BadRequest},
        {"GET  / HTTP/1.1\r\n" + host + "\r\n", HeadError::BadRequest},
        {" GET / HTTP/1.1\r\n" + host + "\r\n", HeadError::BadRequest},
        {"GET / HTTP/1.1 \r\n" + host + "\r\n", HeadError::BadRequest},
        {"GET /a b HTTP/1.1\r\n" + host + "\r\n", HeadError::BadRequest},
        {"G@T / HTTP/1.1\r\n" + host + "\r\n", HeadError::BadRequest},
        {"GET / http/1.1\r\n" + host + "\r\n", HeadError::BadRequest},
        {"GET / HTTP/1.10\r\n" + host + "\r\n", HeadError::BadRequest},
        {"GET / HTTP/1\r\n" + host + "\r\n", HeadError::BadRequest},
        {"GET / HTTP/a.1\r\n" + host + "\r\n", HeadError::BadRequest},
        {"GET / HTTP/1.1\r\r\n" + host + "\r\n", HeadError::BadRequest},
        // Target.
        {"GET foo HTTP/1.1\r\n" + host + "\r\n", HeadError::BadRequest},
        {"GET ftp:/x HTTP/1.1\r\n" + host + "\r\n", HeadError::BadRequest},
        {"GET 1a://h/ HTTP/1.1\r\n" + host + "\r\n", HeadError::BadRequest},
        {"GET /a%2 HTTP/1.1\r\n" + host + "\r\n", HeadError::BadRequest},
        {"GET /a%g0 HTTP/1.1\r\n" + host + "\r\n", HeadError::BadRequest},
        {"GET http://h/%zz HTTP/1.1\r\n" + host + "\r\n", HeadError::BadRequest},
        {"GET /a\tb HTTP/1.1\r\n" + host + "\r\n", HeadError::BadRequest},
        {"GET /a?x=\x7f HTTP/1.1\r\n" + host + "\r\n", HeadError::BadRequest},
        {std::string("CONNECT h\0:1 HTTP/1.1\r\n\r\n", 25), HeadError::BadRequest},
        // Field syntax and Content-Length; both outrank everything found later.
        {"GET / HTTP/1.1\r\n" + host + "NoColon\r\n\r\n", HeadError::BadRequest},
        {"GET / HTTP/1.1\r\n" + host + "A: b\r\n c\r\n\r\n", HeadError::BadRequest},
        {"GET / HTTP/1.1\r\nHost : h\r\n\r\n", HeadError::BadRequest},
        {"GET / HTTP/1.1\r\n" + host + "Content-Length:\r\n\r\n", HeadError::BadRequest},
        {"GET / HTTP/1.1\r\n" + host + "Content-Length: +5\r\n\r\n", HeadError::BadRequest},
        {"GET / HTTP/1.1\r\n" + host + "Content-Length: -1\r\n\r\n", HeadError::BadRequest},
        {"GET / HTTP/1.1\r\n" + host + "Content-Length: 1 2\r\n\r\n", HeadError::BadRequest},
        {"GET / HTTP/1.1\r\n" + host + "Content-Length: 9223372036854775808\r\n\r\n",
         HeadError::BadRequest},
        {"GET / HTTP/1.1\r\n" + host + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n",
         HeadError::BadRequest},
        {"GET / HTTP/1.1\r\n" + host + "Content-Length: 5\r\nContent-Length: 05\r\n\r\n",
         HeadError::BadRequest},
        {"GET / HTTP/2.0\r\nContent-Length: x\r\nBad Name: \x01\r\n\r\n", HeadError::BadRequest},
        {"GET / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nNoColon\r\n\r\n", HeadError::BadRequest},
        // Transfer coding.
        {"POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\n\r\n",
         HeadError::UnsupportedTransferEncoding},
        {"POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip, chunked\r\n\r\n",
         HeadError::UnsupportedTransferEncoding},
        {"POST / HTTP/1.1\r\n" + host +
             "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
         HeadError::UnsupportedTransferEncoding},
        {"POST / HTTP/1.1\r\n" + host + "Transfer-Encoding:\r\nContent-Length: x\r\n\r\n",
         HeadError::UnsupportedTransferEncoding},
        {"POST / HTTP/2.0\r\nTransfer-Encoding: gzip\r\n\r\n",
         HeadError::UnsupportedTransferEncoding},
        // Version, then Host, then names, then values.
        {"GET / HTTP/2.0\r\n\r\n", HeadError::UnsupportedVersion},
        {"GET / HTTP/0.9\r\n" + host + "\r\n", HeadError::UnsupportedVersion},
        {"PRI / HTTP/2.0\r\n\r\n", HeadError::UnsupportedVersion},
        {"GET / HTTP/1.1\r\nBad Name: \x01\r\n\r\n", HeadError::MissingHost},
        {"GET http://h/ HTTP/1.1\r\n\r\n", HeadError::MissingHost},
        {"GET / HTTP/1.1\r\nHost: a b\r\nHost: h\r\n\r\n", HeadError::TooManyHosts},
        {"GET / HTTP/1.0\r\nHost: h\r\nhost: h\r\n\r\n", HeadError::TooManyHosts},
        {"GET / HTTP/1.1\r\nHost: a b\r\nBad Name: x\r\n\r\n", HeadError::MalformedHost},
        {"GET / HTTP/1.1\r\nHost: user@h\r\n\r\n", HeadError::MalformedHost},
        {"GET / HTTP/1.1\r\nHost: h\x01\r\n\r\n", HeadError::MalformedHost},
        {"GET / HTTP/1.1\r\nHost: h\xc3\xa9\r\n\r\n", HeadError::MalformedHost},
        {"GET / HTTP/1.1\r\n" + host + "Bad Name: \x01\r\n\r\n", HeadError::InvalidHeaderName},
        {"GET / HTTP/1.1\r\n" + host + ": x\r\n\r\n", HeadError::InvalidHeaderName},
        {"GET / HTTP/1.1\r\n" + host + "A\"b: x\r\n\r\n", HeadError::InvalidHeaderName},
        {"GET / HTTP/1.1\r\n" + host + "A\rb: x\r\n\r\n", HeadError::InvalidHeaderName},
        {"GET / HTTP/1.1\r\n" + host + "A: x\x01y\r\n\r\n", HeadError::InvalidHeaderValue},
        {"GET / HTTP/1.1\r\n" + host + "A: x\x7f\r\n\r\n", HeadError::InvalidHeaderValue},
        {"GET / HTTP/1.1\r\n" + host + "A: x\ry\r\n\r\n", HeadError::InvalidHeaderValue},
        {"GET / HTTP/1.1\r\n" + host + "A: x\r\r\n\r\n", HeadError::InvalidHeaderValue},
        {"GET / HTTP/1.1\r\n" + host + "Accept-Langu@ge: x\r\n\r\n", HeadError::InvalidHeaderName},
        {"GET / HTTP/1.1\r\n" + host + "Abcd\x7f: x\r\n\r\n", HeadError::InvalidHeaderName},
        {"GET / HTTP/1.1\r\n" + host + "A: abcdefghi\x01k\r\n\r\n", HeadError::InvalidHeaderValue},
        {"GET / HTTP/1.1\r\n" + host + "A: abcdefghijklmno\x7f\r\n\r\n",
         HeadError::InvalidHeaderValue},
        {"GET / HTTP/1.1\r\n" + host + "A: abcd\x1f\r\n\r\n", HeadError::InvalidHeaderValue},
        {"GET / HTTP/1.1\r\n" + host + "A: abcdefghijklmnopq\x01st\r\n\r\n",
         HeadError::InvalidHeaderValue},
        {"GET /abcdefghijklmnopq\x1fr HTTP/1.1\r\n" + host + "\r\n", HeadError::BadRequest},
        {"GET /abcdefghij\x01kl HTTP/1.1\r\n" + host + "\r\n", HeadError::BadRequest},
    };
    for (const BadHead &row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.bytes));
        Parsed parsed;
        parseInto(parsed, row.bytes, row.afterPost);
        ASSERT_EQ(parsed.result.status, HeadParse::Status::Error);
        // Compared as ints, so that a mismatch prints as two numbers.
        EXPECT_EQ(static_cast<int>(parsed.result.error), static_cast<int>(row.error));
        size_t headSize = row.headSize == 0 ? row.bytes.size() : row.headSize;
        // A fault must not be reported before the head's end has arrived, however early it stands:
        // "GET  /" with two spaces still asks for more until the blank line. Leading line breaks
        // are the exception, and the rows that have them give the size at which they are judged, 1
        // or 5.
        expectNeedMoreUntil(row.bytes, headSize, row.afterPost, HeadParse::Status::Error);
    }
}

// A head of exactly `size` bytes, after `skipped` leading line breaks, padded by one long field.
std::string headOfSize(size_t size, std::string_view skipped = "") {
    // The text before the padding is 28 bytes long and the end takes 4, so a size of 40 with
    // nothing skipped gets 8 bytes of padding. The size must be at least 32 plus the skipped
    // bytes, or the unsigned subtraction below wraps round to a huge count.
    std::string head = std::string(skipped) + "GET / HTTP/1.1\r\nHost: h\r\nX: ";
    head.append(size - head.size() - 4, 'x');
    head += "\r\n\r\n";
    return head;
}

// Skipped line breaks use up part of the limit: after two such bytes, the request itself may take
// only maxHeadBytes - 2.
TEST(HttpParser, HeadLimitCountsFromTheBufferStart) {
    struct Row {
        std::string bytes;
        bool afterPost;
        HeadParse::Status status;
    };
    const std::vector<Row> rows = {
        {headOfSize(maxHeadBytes), false, HeadParse::Status::Complete},
        {headOfSize(maxHeadBytes + 1), false, HeadParse::Status::Error},
        {headOfSize(maxHeadBytes, "\r\n"), true, HeadParse::Status::Complete},
        {headOfSize(maxHeadBytes + 1, "\r\n"), true, HeadParse::Status::Error},
        // Nothing but a fault in the first byte, and no end: the size decides.
        {std::string(maxHeadBytes, '\x01'), false, HeadParse::Status::Error},
        {"\r\n" + std::string(maxHeadBytes - 2, 'a'), true, HeadParse::Status::Error},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.bytes.size());
        Parsed parsed;
        parseInto(parsed, row.bytes, row.afterPost);
        ASSERT_EQ(parsed.result.status, row.status);
        if (row.status == HeadParse::Status::Error) {
            // TooLarge even for the row made of \x01 bytes, which could not start a method: syntax
            // is not judged until the end of the head is found.
            EXPECT_EQ(parsed.result.error, HeadError::TooLarge);
        } else {
            // The rows that complete are exactly as long as the limit, leading line breaks
            // included.
            EXPECT_EQ(parsed.result.consumed, maxHeadBytes);
        }
        // One byte below the limit the answer is still open, also for the rows that end in an
        // error. This parse overwrites the result, so it has to follow the checks above.
        parseInto(parsed, std::string_view(row.bytes).substr(0, maxHeadBytes - 1), row.afterPost);
        EXPECT_EQ(parsed.result.status, HeadParse::Status::NeedMore);

        // Fed in reads of uneven size, with the scan carried along.
        HeadScan scan;
        size_t size = 0;
        do {
            // The last step is cut to the row's size, so the parser is never offered bytes that
            // the row does not have.
            size = std::min(row.bytes.size(), size + 65521);
            parseInto(parsed, std::string_view(row.bytes).substr(0, size), row.afterPost, &scan);
        } while (parsed.result.status == HeadParse::Status::NeedMore && size < row.bytes.size());
        EXPECT_EQ(parsed.result.status, row.status);
        // An answer from fewer bytes would mean that a head had been judged before its end or the
        // limit was reached.
        EXPECT_GE(size, maxHeadBytes);
    }
}

TEST(HttpParser, FixedAnswerBytes) {
    // Begins with the line break that ends the status line and closes with the blank line before
    // the body. There is no Content-Length, so the end of the connection marks the end of the
    // body.
    const std::string block =
        "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
    // The body repeats the text of the status line after the version, except for the 501, which
    // has wording of its own.
    const std::vector<std::pair<HeadError, std::string>> rows = {
        {HeadError::BadRequest, "HTTP/1.1 400 Bad Request" + block + "400 Bad Request"},
        {HeadError::MissingHost, "HTTP/1.1 400 Bad Request: missing required Host header" + block +
                                     "400 Bad Request: missing required Host header"},
        {HeadError::UnsupportedVersion,
         "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version" + block +
             "505 HTTP Version Not Supported: unsupported protocol version"},
        {HeadError::TooLarge, "HTTP/1.1 431 Request Header Fields Too Large" + block +
                                  "431 Request Header Fields Too Large"},
        {HeadError::UnsupportedTransferEncoding,
         "HTTP/1.1 501 Not Implemented" + block + "Unsupported transfer encoding"},
    };
    for (const auto &[error, answer] : rows) {
        EXPECT_EQ(fixedAnswer(error), answer);
    }
}

} // namespace
} // namespace web
