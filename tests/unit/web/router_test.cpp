/*
 * Sends hand-built requests through web::Router and checks where they end up: at a registered
 * handler or at an answer the router writes itself. makeRequest splits a target into the fields
 * the router reads, and a new Routes per row registers recording handlers for two subtrees and the
 * root. Those handlers share one string, seen, and leave the response alone. After serve(), a
 * filled seen therefore tells which route ran and with what path, while an empty one means that
 * the router answered by itself.
 */
#include "web/router.h"

#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "web/url.h"

namespace {

// Answers nothing; notes which route got the request and the path it saw.
class Recorder : public web::Handler {
  public:
    // Keeps a reference to seen, so the string must outlive the recorder and any router that holds
    // it.
    Recorder(std::string name, std::string &seen) : name_(std::move(name)), seen_(seen) {}
    void serve(web::Response &, web::Request &request) override {
        // Overwrites rather than appends, so seen tells only of the latest call. The path is
        // recorded as the handler received it, which shows whether the router altered it on the
        // way.
        seen_ = name_ + " " + request.path;
    }

  private:
    std::string name_;
    std::string &seen_;
};

// The fields that the connection would hand over for this request line.
web::Request makeRequest(std::string_view method, std::string_view target, int minor) {
    web::Request request;
    request.method = method;
    request.target = target;
    request.minor = minor;
    // Shrinks step by step from the whole target to the raw path. The order matters: scheme and
    // authority come off first, then the query, and only what is left gets decoded.
    std::string_view rest = target;
    if (const size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
        request.scheme = rest.substr(0, scheme);
        rest.remove_prefix(scheme + 3);
        const size_t slash = rest.find('/');
        request.authority = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    } else if (!rest.starts_with('/')) {
        return request; // "*", or the authority form of CONNECT: no path
    }
    if (const size_t question = rest.find('?'); question != std::string_view::npos) {
        // Kept apart from rawQuery because "/docs?" and "/docs" both have an empty query, yet the
        // redirect of "/a/./b?" must keep its question mark.
        request.hasQuery = true;
        request.rawQuery = rest.substr(question + 1);
        rest = rest.substr(0, question);
    }
    // Decoding comes after the split at '?', so an escaped %3F stays in the path instead of
    // starting a query. A target that does not decode fails the test here rather than later at the
    // router.
    EXPECT_TRUE(web::percentDecode(rest, request.path)) << target;
    return request;
}

std::string bodyOf(web::Response &response) {
    std::string body;
    // Reading starts at the body mark, so anything the chain holds before it stays out of the
    // comparison.
    for (const auto &segment : response.chain().segmentsFrom(response.bodyMark())) {
        body.append(response.chain().bytes(segment));
    }
    return body;
}

// The member order matters: seen is declared before router, so it is destroyed after the router
// and the recorders that refer to it.
struct Routes {
    std::string seen;
    web::Router router;
    Routes() {
        for (const char *pattern : {"/data/", "/docs/", "/"}) {
            EXPECT_TRUE(router.handle(pattern, std::make_shared<Recorder>(pattern, seen)));
        }
    }
};

TEST(Router, RefusesBadRegistrations) {
    struct Row {
        std::string_view pattern;
        bool withHandler;
        std::string_view error;
    };
    // The rows with two faults fix the order of the checks: an empty pattern is reported before a
    // missing handler, and a missing handler before a duplicate pattern.
    const Row rows[] = {
        {"", true, "http: invalid pattern"},
        {"", false, "http: invalid pattern"},
        {"/new", false, "http: nil handler"},
        {"/data/", false, "http: nil handler"},
        {"/data/", true, "http: multiple registrations for /data/"},
        {"/", true, "http: multiple registrations for /"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.pattern);
        // Built anew for each row, so a registration that was wrongly accepted cannot affect the
        // next row.
        Routes routes;
        std::shared_ptr<web::Handler> handler;
        if (row.withHandler) {
            handler = std::make_shared<Recorder>("new", routes.seen);
        }
        auto result = routes.router.handle(std::string(row.pattern), handler);
        // An ASSERT, because error() below may only be read when the registration has failed.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), row.error);
    }
}

TEST(Router, GivesEachPathItsRoute) {
    struct Row {
        std::string_view method;
        std::string_view target;
        std::string_view seen; // route pattern and the path it was given
    };
    // Matching uses the decoded path and respects case: /%64ata/x reaches /data/, /Data/x falls
    // through to the root. A subtree needs its slash, so /datafile is not under /data/.
    // Backslashes do not separate segments, so /a\..\b counts as clean. CONNECT paths go to the
    // handler uncleaned, dots and double slashes included.
    const Row rows[] = {
        {"GET", "/data/x", "/data/ /data/x"},
        {"GET", "/data/", "/data/ /data/"},
        {"GET", "/docs/x", "/docs/ /docs/x"},
        {"GET", "/Data/x", "/ /Data/x"},
        {"GET", "/datafile", "/ /datafile"},
        {"GET", "/data.x/", "/ /data.x/"},
        {"GET", "/", "/ /"},
        {"GET", "/%64ata/x", "/data/ /data/x"},
        {"GET", "/data%2Fx", "/data/ /data/x"},
        {"GET", "/a%5C..%5Cb", "/ /a\\..\\b"},
        {"POST", "/data/x?y=1", "/data/ /data/x"},
        {"GET", "http://example.com/docs/a", "/docs/ /docs/a"},
        {"CONNECT", "/data/../x", "/data/ /data/../x"},
        {"CONNECT", "//docs//./a", "/ //docs//./a"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.method) + " " + std::string(row.target));
        Routes routes;
        web::Request request = makeRequest(row.method, row.target, 1);
        web::Response response;
        routes.router.serve(response, request);
        EXPECT_EQ(routes.seen, row.seen);
        // The recorder writes nothing, so a status here could only come from the router, which
        // must stay out of a request it hands on.
        EXPECT_FALSE(response.statusWritten());
    }
}

// A pattern without a trailing slash names its one path, inside a subtree or not.
TEST(Router, GivesAnExactPatternItsOnePath) {
    struct Row {
        std::string_view target;
        std::string_view seen;
    };
    // The exact pattern wins over the subtree around it, but only for the identical path: with a
    // slash or more letters added, /data/status/ and /data/statuses go back to /data/, and
    // /healthy goes to the root.
    const Row rows[] = {
        {"/data/status", "/data/status /data/status"},
        {"/data/status/", "/data/ /data/status/"},
        {"/data/statuses", "/data/ /data/statuses"},
        {"/health", "/health /health"},
        {"/healthy", "/ /healthy"},
        {"/data/", "/data/ /data/"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.target);
        Routes routes;
        // Added on top of the three default routes, so exact patterns and subtrees compete for the
        // same paths.
        for (const char *pattern : {"/data/status", "/health"}) {
            ASSERT_TRUE(
                routes.router.handle(pattern, std::make_shared<Recorder>(pattern, routes.seen)));
        }
        web::Request request = makeRequest("GET", row.target, 1);
        web::Response response;
        routes.router.serve(response, request);
        EXPECT_EQ(routes.seen, row.seen);
    }
}

TEST(Router, AnswersRedirectsItself) {
    struct Row {
        std::string_view method;
        std::string_view target;
        std::string_view location;
        std::string_view body; // GET only; HEAD and the rest get none
    };
    // Two causes lead here: an unclean path and a subtree named without its slash; /x/../data has
    // both and is fixed in one redirect. Cleaning keeps a bare '?' and the scheme and host of an
    // absolute target, while adding the slash drops both: /docs? becomes /docs/. Raw bytes above
    // ASCII are escaped in Location but not in the link, which is HTML-escaped instead. CONNECT is
    // redirected for a missing slash, though its paths are not cleaned.
    const Row rows[] = {
        {"GET", "/data", "/data/", "<a href=\"/data/\">Moved Permanently</a>.\n\n"},
        {"HEAD", "/data", "/data/", ""},
        {"POST", "/data", "/data/", ""},
        {"GET", "/docs", "/docs/", "<a href=\"/docs/\">Moved Permanently</a>.\n\n"},
        {"GET", "/docs?x=1", "/docs/?x=1", "<a href=\"/docs/?x=1\">Moved Permanently</a>.\n\n"},
        {"GET", "/docs?", "/docs/", "<a href=\"/docs/\">Moved Permanently</a>.\n\n"},
        {"GET", "/a/../data/x.csv", "/data/x.csv",
         "<a href=\"/data/x.csv\">Moved Permanently</a>.\n\n"},
        {"GET", "/x/../data", "/data/", "<a href=\"/data/\">Moved Permanently</a>.\n\n"},
        {"GET", "//docs//a.html", "/docs/a.html",
         "<a href=\"/docs/a.html\">Moved Permanently</a>.\n\n"},
        {"GET", "/a/./b?", "/a/b?", "<a href=\"/a/b?\">Moved Permanently</a>.\n\n"},
        {"DELETE", "/a/./b?", "/a/b?", ""},
        {"GET", "/%64ata", "/data/", "<a href=\"/data/\">Moved Permanently</a>.\n\n"},
        {"GET", "/a%20b/../c%3Fd%25/", "/c%3Fd%25/",
         "<a href=\"/c%3Fd%25/\">Moved Permanently</a>.\n\n"},
        {"GET", "/x/..?q=<'&\">", "/?q=<'&\">",
         "<a href=\"/?q=&lt;&#39;&amp;&#34;&gt;\">Moved Permanently</a>.\n\n"},
        {"GET", "/docs?\xc3\xa9", "/docs/?%c3%a9",
         "<a href=\"/docs/?\xc3\xa9\">Moved Permanently</a>.\n\n"},
        {"GET", "http://example.com:81/a/../b?", "http://example.com:81/b?",
         "<a href=\"http://example.com:81/b?\">Moved Permanently</a>.\n\n"},
        {"GET", "http://example.com", "http://example.com/",
         "<a href=\"http://example.com/\">Moved Permanently</a>.\n\n"},
        {"GET", "http://example.com/data?a=b", "/data/?a=b",
         "<a href=\"/data/?a=b\">Moved Permanently</a>.\n\n"},
        {"CONNECT", "/data", "/data/", ""},
        {"CONNECT", "/docs?k", "/docs/?k", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.method) + " " + std::string(row.target));
        Routes routes;
        web::Request request = makeRequest(row.method, row.target, 1);
        web::Response response;
        routes.router.serve(response, request);
        // An empty string proves that no handler ran alongside the redirect.
        EXPECT_EQ(routes.seen, "");
        EXPECT_EQ(response.status(), 301);
        EXPECT_EQ(response.header().get("Location"), row.location);
        // HEAD gets the content type GET would get but no body; other methods get neither, only
        // the status and Location.
        const bool getOrHead = row.method == "GET" || row.method == "HEAD";
        EXPECT_EQ(response.header().get("Content-Type"),
                  getOrHead ? "text/html; charset=utf-8" : "");
        EXPECT_EQ(bodyOf(response), row.body);
    }
}

TEST(Router, AnswersStarTargetAndUnroutablePaths) {
    struct Row {
        std::string_view method;
        std::string_view target;
        int minor;
        int status;
        std::string_view connection;
        std::string_view contentType;
        std::string_view body;
    };
    // A star target is refused with 400, and the connection is closed explicitly only for minor
    // version 1; with minor 0 the field stays absent. The CONNECT target has no path, so not even
    // the root pattern matches and the answer is 404.
    const Row rows[] = {
        {"GET", "*", 1, 400, "close", "", ""},
        {"GET", "*", 0, 400, "", "", ""},
        {"DELETE", "*", 1, 400, "close", "", ""},
        {"CONNECT", "example.com:443", 1, 404, "", "text/plain; charset=utf-8",
         "404 page not found\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.method) + " " + std::string(row.target));
        Routes routes;
        web::Request request = makeRequest(row.method, row.target, row.minor);
        web::Response response;
        routes.router.serve(response, request);
        EXPECT_EQ(routes.seen, "");
        EXPECT_EQ(response.status(), row.status);
        EXPECT_EQ(response.header().get("Connection"), row.connection);
        EXPECT_EQ(response.header().get("Content-Type"), row.contentType);
        EXPECT_EQ(bodyOf(response), row.body);
        EXPECT_FALSE(response.header().has("Location"));
    }
}

} // namespace
