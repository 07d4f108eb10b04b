// The HTTP exchange as a peer sees it: fixed answers, expectations, OPTIONS "*", keep-alive and
// close, body draining, pipelining and framing, against the built server.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/server_suite.h"
#include "web/http_date.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

class ConnectionTest : public ServerSuite<ConnectionTest> {
  public:
    static void prepareTree(TempTree &tree) {
        // A listing of this directory is well over the 2048 bytes that are buffered.
        for (int i = 0; i < 60; ++i) {
            tree.write("data/many/file-with-a-long-name-" + std::to_string(i) + ".txt", "x");
        }
    }
};

const std::string fixedHeaders = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

std::string fixed(const std::string &statusText, const std::string &body) {
    return "HTTP/1.1 " + statusText + fixedHeaders + body;
}

TEST_F(ConnectionTest, FixedAnswersAreExactAndClose) {
    const std::string notSupported = "505 HTTP Version Not Supported: unsupported protocol version";
    struct Row {
        const char *name;
        std::string request;
        std::string answer;
    } rows[] = {
        {"bad request line", "GARBAGE\r\n\r\n", fixed("400 Bad Request", "400 Bad Request")},
        {"major version 2", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", fixed(notSupported, notSupported)},
        {"missing Host on 1.1", "GET / HTTP/1.1\r\n\r\n",
         fixed("400 Bad Request: missing required Host header",
               "400 Bad Request: missing required Host header")},
        {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
         fixed("400 Bad Request: too many Host headers", "400 Bad Request: too many Host headers")},
        {"Host with a user part", "GET / HTTP/1.1\r\nHost: user@h\r\n\r\n",
         fixed("400 Bad Request: malformed Host header", "400 Bad Request: malformed Host header")},
        {"space in a field name", "GET / HTTP/1.1\r\nHost: x\r\nBad Name: v\r\n\r\n",
         fixed("400 Bad Request: invalid header name", "400 Bad Request: invalid header name")},
        {"control byte in a field value", "GET / HTTP/1.1\r\nHost: x\r\nA: x\x01y\r\n\r\n",
         fixed("400 Bad Request: invalid header value", "400 Bad Request: invalid header value")},
        {"gzip coding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
         fixed("501 Not Implemented", "Unsupported transfer encoding")},
        {"empty line before the request line",
         "\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", fixed("400 Bad Request", "400 Bad Request")},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Client client(port());
        ASSERT_TRUE(client.send(row.request));
        EXPECT_EQ(client.readUntilClose(), row.answer);
    }
}

TEST_F(ConnectionTest, HeadTooLargeGets431ThenLingersBeforeClosing) {
    Client client(port());
    std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1048576 + 4096, 'a');
    client.send(head); // the server stops reading at its limit, so part of this may not go out
    auto response = client.readResponse(false, 3000);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->raw, fixed("431 Request Header Fields Too Large",
                                   "431 Request Header Fields Too Large"));
    // The sending side is shut down at once; the close follows half a second later.
    const auto answered = Clock::now();
    EXPECT_TRUE(client.closedByPeer(1000));
    EXPECT_LT(Clock::now() - answered, std::chrono::milliseconds(300));
    EXPECT_TRUE(client.waitForHangup(3000));
    EXPECT_GE(Clock::now() - answered, std::chrono::milliseconds(400));
}

// One request per row on a fresh connection. A value of nullopt means the field must be absent.
// Rows that keep the connection prove it with a second request on it.
TEST_F(ConnectionTest, FramedAnswersAndKeepOrClose) {
    using Fields = std::vector<std::pair<std::string, std::optional<std::string>>>;
    struct Row {
        const char *name;
        std::string request;
        std::string statusLine;
        Fields fields;
        std::optional<std::string> body;
        bool closes;
        bool head = false;
    } rows[] = {
        {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK",
         {{"Content-Length", "0"}, {"Connection", std::nullopt}}, "", false},
        {"OPTIONS * drops a small body", "OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 4096\r\n\r\n" +
             std::string(4096, 'b'),
         "HTTP/1.1 200 OK", {{"Content-Length", "0"}}, "", false},
        {"OPTIONS * with a longer body", "OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 4097\r\n\r\n",
         "HTTP/1.1 200 OK", {{"Connection", "close"}, {"Content-Length", "0"}}, "", true},
        {"GET * on 1.1", "GET * HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request",
         {{"Connection", "close"}, {"Content-Length", "0"}}, "", true},
        {"GET * on 1.0", "GET * HTTP/1.0\r\n\r\n", "HTTP/1.0 400 Bad Request",
         {{"Connection", std::nullopt}, {"Content-Length", "0"}}, "", true},
        {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", "HTTP/1.1 400 Bad Request",
         {{"Connection", "close"}}, std::nullopt, true},
        {"version 1.2 is served as 1.1", "GET /a.txt HTTP/1.2\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK",
         {{"Content-Length", "17"}}, "hello from a.txt\n", false},
        {"1.0 without Host is served", "GET /a.txt HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK",
         {{"Connection", std::nullopt}}, "hello from a.txt\n", true},
        {"1.0 keep-alive", "GET /a.txt HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.0 200 OK",
         {{"Connection", "keep-alive"}}, "hello from a.txt\n", false},
        {"1.1 Connection: close", "GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 OK", {{"Connection", "close"}}, "hello from a.txt\n", true},
        {"Upgrade changes nothing", "GET /a.txt HTTP/1.1\r\nHost: x\r\nUpgrade: h2c\r\n\r\n",
         "HTTP/1.1 200 OK", {{"Connection", std::nullopt}}, "hello from a.txt\n", false},
        {"100-continue with a body", "POST /a.txt HTTP/1.1\r\nHost: x\r\nExpect: 100-Continue\r\n"
                                     "Content-Length: 10\r\n\r\n0123456789",
         "HTTP/1.1 200 OK", {{"Connection", "close"}}, "hello from a.txt\n", true},
        {"100-continue on 1.0 is ignored",
         "POST /a.txt HTTP/1.0\r\nConnection: keep-alive\r\nExpect: 100-continue\r\n"
         "Content-Length: 10\r\n\r\n0123456789",
         "HTTP/1.0 200 OK", {{"Connection", "keep-alive"}}, "hello from a.txt\n", false},
        {"other expectation", "GET /a.txt HTTP/1.1\r\nHost: x\r\nExpect: something\r\n\r\n",
         "HTTP/1.1 417 Expectation Failed", {{"Connection", "close"}, {"Content-Length", "0"}}, "",
         true},
        {"HEAD", "HEAD /a.txt HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK",
         {{"Content-Length", "17"}, {"Transfer-Encoding", std::nullopt}}, "", false, true},
        {"chunked POST body is drained",
         "POST /a.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5\r\nhello\r\n0\r\n\r\n",
         "HTTP/1.1 200 OK", {{"Connection", std::nullopt}}, "hello from a.txt\n", false},
        {"malformed chunked body closes",
         "POST /a.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
         "HTTP/1.1 200 OK", {{"Connection", "close"}}, "hello from a.txt\n", true},
        {"listing over 2048 bytes on 1.1 is chunked", "GET /data/many/ HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 200 OK", {{"Transfer-Encoding", "chunked"}, {"Content-Length", std::nullopt}},
         std::nullopt, false},
        {"listing over 2048 bytes on 1.0 ends with the close",
         "GET /data/many/ HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.0 200 OK",
         {{"Transfer-Encoding", std::nullopt}, {"Content-Length", std::nullopt},
          {"Connection", std::nullopt}},
         std::nullopt, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Client client(port());
        ASSERT_TRUE(client.send(row.request));
        auto response = client.readResponse(row.head);
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->statusLine, row.statusLine);
        EXPECT_TRUE(response->hasHeader("Date"));
        for (const auto &[name, value] : row.fields) {
            SCOPED_TRACE(name);
            EXPECT_EQ(response->hasHeader(name), value.has_value());
            if (value) {
                EXPECT_EQ(response->header(name), *value);
            }
        }
        if (row.body) {
            EXPECT_EQ(response->body, *row.body);
        }
        if (row.closes) {
            EXPECT_TRUE(client.closedByPeer());
        } else {
            ASSERT_TRUE(client.send("GET /digits.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
            auto next = client.readResponse();
            ASSERT_TRUE(next.has_value());
            EXPECT_EQ(next->body, "0123456789");
        }
    }
}

TEST_F(ConnectionTest, ChunkedListingCarriesTheWholeListing) {
    auto chunked = exchange(port(), "GET /data/many/ HTTP/1.1\r\nHost: x\r\n\r\n");
    auto whole = exchange(port(), "GET /data/many/ HTTP/1.0\r\n\r\n");
    ASSERT_EQ(chunked.status, 200);
    EXPECT_GT(chunked.body.size(), 2048u);
    EXPECT_EQ(chunked.body, whole.body);
    EXPECT_TRUE(chunked.chunked);
}

TEST_F(ConnectionTest, PostBodiesAreDrainedUpToTheLimit) {
    {
        SCOPED_TRACE("100 KiB body, then a second request");
        Client client(port());
        const std::string body(100 * 1024, 'p');
        ASSERT_TRUE(client.send("POST /data/notes.txt HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body));
        auto first = client.readResponse();
        ASSERT_TRUE(first.has_value());
        EXPECT_FALSE(first->hasHeader("Connection"));
        ASSERT_TRUE(client.send("GET /data/notes.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
        auto second = client.readResponse();
        ASSERT_TRUE(second.has_value());
        EXPECT_EQ(second->body, "data notes\n");
    }
    {
        SCOPED_TRACE("declared 262144 bytes");
        Client client(port());
        ASSERT_TRUE(client.send("POST /data/notes.txt HTTP/1.1\r\nHost: x\r\n"
                                "Content-Length: 262144\r\n\r\n" + std::string(1000, 'p')));
        auto response = client.readResponse();
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->header("Connection"), "close");
        EXPECT_TRUE(client.closedByPeer(2000));
    }
}

TEST_F(ConnectionTest, PipelinedRequestsAreAnsweredInOrder) {
    Client client(port());
    ASSERT_TRUE(client.send("GET /digits.txt HTTP/1.1\r\nHost: x\r\n\r\n"
                            "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n"
                            "HEAD /digits.txt HTTP/1.1\r\nHost: x\r\n\r\n"
                            "GET /nothing-here HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto first = client.readResponse();
    auto second = client.readResponse();
    auto third = client.readResponse(true);
    auto fourth = client.readResponse();
    ASSERT_TRUE(first && second && third && fourth);
    EXPECT_EQ(first->body, "0123456789");
    EXPECT_EQ(second->body, "hello from a.txt\n");
    EXPECT_EQ(third->header("Content-Length"), "10");
    EXPECT_EQ(fourth->status, 404);
}

TEST_F(ConnectionTest, LineBreaksAfterAPostBodyAreSkipped) {
    Client client(port());
    ASSERT_TRUE(client.send("POST /a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab\r\n\r\n"
                            "GET /digits.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto post = client.readResponse();
    auto next = client.readResponse();
    ASSERT_TRUE(post && next);
    EXPECT_EQ(post->status, 200);
    EXPECT_EQ(next->body, "0123456789");
}

// The Date text is cached per loop; the same connection (so the same loop) must see it move on.
TEST_F(ConnectionTest, DateFollowsTheClockAcrossASecond) {
    Client client(port());
    const std::string request = "GET /nothing-here HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_TRUE(client.send(request));
    auto first = client.readResponse();
    ASSERT_TRUE(first);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const auto before = std::chrono::system_clock::now();
    ASSERT_TRUE(client.send(request));
    auto second = client.readResponse();
    ASSERT_TRUE(second);
    const auto firstDate = web::parseHttpDate(first->header("Date"));
    const auto secondDate = web::parseHttpDate(second->header("Date"));
    ASSERT_TRUE(firstDate && secondDate) << first->header("Date") << " / " << second->header("Date");
    EXPECT_GE(*secondDate, *firstDate + 1);
    // The coarse clock may lag a few milliseconds, never a whole second more.
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            before.time_since_epoch()).count();
    EXPECT_GE(*secondDate, now - 1);
}

TEST_F(ConnectionTest, AddedFieldsFollowTheSortedHandlerFields) {
    auto response = exchange(port(), "GET /nothing-here HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(response.headerNames(),
              (std::vector<std::string>{"Content-Type", "X-Content-Type-Options", "Date",
                                        "Content-Length"}));
    EXPECT_EQ(response.header("Date").size(), 29u);
    EXPECT_EQ(response.header("Date").substr(25), " GMT");
}

} // namespace
} // namespace e2e
