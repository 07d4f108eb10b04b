// The router's own answers over the wire: the subtree-root and clean-path redirects with their
// exact fields and bodies, the "*" target, the not-found answer, and which route a path reaches.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/server_suite.h"

namespace e2e {
namespace {

// Each test sends literal request bytes to one running server and compares the answer with a row
// of expected values. The suite base starts that server once with its default arguments, so /data/
// and /docs/ are mounted beside the static site, and the tests reach it through port(). They only
// read from the fixture tree, so they can run in any order. Most rows go through e2e::exchange;
// the "*" test holds its own Client, because it also checks what happens to the connection after
// the answer.
class RouterTest : public ServerSuite<RouterTest> {};

const std::string dataRedirectBody = "<a href=\"/data/\">Moved Permanently</a>.\n\n";

TEST_F(RouterTest, RedirectsCarryExactFieldsAndBodies) {
    struct Row {
        const char *name;
        std::string request;
        // Compared as a whole vector, so an extra, missing or reordered field fails the row.
        std::vector<std::string> headerNames; // in the order sent
        std::string location;
        // Also gives the expected Content-Length, so an empty body stands for "0" wherever that
        // header is sent.
        std::string body;
    } rows[] = {
        {"subtree root, GET",
         "GET /data HTTP/1.1\r\nHost: x\r\n\r\n",
         {"Content-Type", "Location", "Date", "Content-Length"},
         "/data/",
         dataRedirectBody},
        {"subtree root, HEAD",
         "HEAD /data HTTP/1.1\r\nHost: x\r\n\r\n",
         {"Content-Type", "Location", "Date"},
         "/data/",
         ""},
        {"subtree root, POST",
         "POST /data HTTP/1.1\r\nHost: x\r\n\r\n",
         {"Location", "Date", "Content-Length"},
         "/data/",
         ""},
        {"subtree root with query",
         "GET /docs?x=1 HTTP/1.1\r\nHost: x\r\n\r\n",
         {"Content-Type", "Location", "Date", "Content-Length"},
         "/docs/?x=1",
         "<a href=\"/docs/?x=1\">Moved Permanently</a>.\n\n"},
        {"unclean path",
         "GET /a/../data/notes.txt HTTP/1.1\r\nHost: x\r\n\r\n",
         {"Content-Type", "Location", "Date", "Content-Length"},
         "/data/notes.txt",
         "<a href=\"/data/notes.txt\">Moved Permanently</a>.\n\n"},
        {"unclean path to a subtree root, one step",
         "GET /x/../data HTTP/1.0\r\n\r\n",
         {"Content-Type", "Location", "Date", "Content-Length"},
         "/data/",
         dataRedirectBody},
        {"absolute form with an empty path",
         "GET http://example.com HTTP/1.1\r\nHost: x\r\n\r\n",
         {"Content-Type", "Location", "Date", "Content-Length"},
         "http://example.com/",
         "<a href=\"http://example.com/\">Moved Permanently</a>.\n\n"},
        {"absolute form with an empty path and a query, HEAD",
         "HEAD http://example.com?x=1 HTTP/1.1\r\nHost: x\r\n\r\n",
         {"Content-Type", "Location", "Date"},
         "http://example.com/?x=1",
         ""},
        {"CONNECT to a subtree root",
         "CONNECT /docs HTTP/1.1\r\n\r\n",
         {"Location", "Date", "Content-Length"},
         "/docs/",
         ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // An answer to HEAD carries no body, so the reader has to be told not to wait for one.
        const bool head = row.request.starts_with("HEAD");
        HttpResponse response = e2e::exchange(port(), row.request, head);
        EXPECT_EQ(response.status, 301);
        // Skips the nine characters of "HTTP/1.1 ", so the protocol version is left unchecked and
        // the HTTP/1.0 row can share this line.
        EXPECT_EQ(response.statusLine.substr(9), "301 Moved Permanently");
        EXPECT_EQ(response.headerNames(), row.headerNames);
        EXPECT_EQ(response.header("Location"), row.location);
        // The POST and CONNECT rows have no Content-Type. The condition cannot hide a lost header,
        // because the name list above has already been compared exactly.
        if (response.hasHeader("Content-Type")) {
            EXPECT_EQ(response.header("Content-Type"), "text/html; charset=utf-8");
        }
        // Absent for the HEAD rows, whose length is left out rather than sent as the size a GET
        // would have had.
        if (response.hasHeader("Content-Length")) {
            EXPECT_EQ(response.header("Content-Length"), std::to_string(row.body.size()));
        }
        EXPECT_EQ(response.body, row.body);
    }
    // The loop derives Content-Length from the same literal it compares the body with; this fixes
    // the number independently: 17 for the opening tag, 17 for the text, 4 for the closing tag, 1
    // for the full stop and 2 newlines.
    EXPECT_EQ(dataRedirectBody.size(), 41u);
}

TEST_F(RouterTest, StarTargetIsRefusedAndClosesOn11) {
    struct Row {
        const char *version;
        // HTTP/1.1 keeps connections open by default, so the server has to announce the close;
        // HTTP/1.0 closes by default and the row expects no value.
        std::string connection;
    } rows[] = {{"HTTP/1.1", "close"}, {"HTTP/1.0", ""}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.version);
        Client client(port());
        ASSERT_TRUE(client.send("GET * " + std::string(row.version) + "\r\nHost: x\r\n\r\n"));
        auto response = client.readResponse();
        // The optional is dereferenced below, so a missing answer must end the test here instead
        // of only being recorded.
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->status, 400);
        EXPECT_EQ(response->header("Connection"), row.connection);
        EXPECT_EQ(response->header("Content-Length"), "0");
        EXPECT_EQ(response->body, "");
        // Both versions must really close the connection, whether or not the header announced it.
        EXPECT_TRUE(client.closedByPeer());
    }
}

// Routes are chosen on the decoded path: %64 is "d" and %2F is "/", so both encoded targets reach
// the data route with a 200 and no redirect. The prefix match is case-sensitive and needs the
// slash, so /Data/ and /datanotes.txt fall through to the static site, which has no such files.
TEST_F(RouterTest, PathsReachTheirRoutes) {
    struct Row {
        const char *name;
        std::string target;
        int status;
        std::string body;
    } rows[] = {
        {"data route", "/data/notes.txt", 200, "data notes\n"},
        {"decoded path is not redirected", "/%64ata/notes.txt", 200, "data notes\n"},
        {"encoded slash", "/data%2Fnotes.txt", 200, "data notes\n"},
        {"case differs: static site", "/Data/notes.txt", 404, "404 page not found\n"},
        {"no slash after the prefix: static site", "/datanotes.txt", 404, "404 page not found\n"},
        {"static site", "/a.txt", 200, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        HttpResponse response =
            e2e::exchange(port(), "GET " + row.target + " HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(response.status, row.status);
        // An empty expectation means the body is not compared, as for /a.txt, where the status is
        // enough to show the route.
        if (!row.body.empty()) {
            EXPECT_EQ(response.body, row.body);
        }
    }
}

// A host and port name no path, so no route matches, whereas CONNECT /docs above gets the subtree
// redirect. The length 19 is the 18 visible characters plus the newline.
TEST_F(RouterTest, ConnectToHostAndPortIsNotFound) {
    HttpResponse response = e2e::exchange(port(), "CONNECT example.com:443 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(response.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(response.header("Content-Length"), "19");
    EXPECT_EQ(response.body, "404 page not found\n");
}

} // namespace
} // namespace e2e
