// The docs route over the wire: documents in named-file mode, the 404.html page as a 404 answer
// on every miss, the miss and trace lines in the log with request text escaped, the dot-dot
// guard, and the docs base used when no docs directory is given.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "tests/e2e/harness.h"
#include "tests/e2e/server_suite.h"

namespace e2e {
namespace {

// extra holds whole header lines, each with its own CRLF, because the empty line that ends the
// head follows it directly.
std::string get(const std::string &target, const std::string &extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
}

// A file that cannot be opened gives an empty string, not an error.
std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The page answer: status 404, the bytes of 404.html, and no validators or ranges.
void expectNotFoundPage(const HttpResponse &response, const std::string &page, bool head = false) {
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.header("Content-Type"), "text/html; charset=utf-8");
    // The length is that of the page for HEAD too, although the body is then empty.
    EXPECT_EQ(response.header("Content-Length"), std::to_string(page.size()));
    EXPECT_FALSE(response.hasHeader("Last-Modified"));
    EXPECT_FALSE(response.hasHeader("Accept-Ranges"));
    EXPECT_FALSE(response.hasHeader("Content-Range"));
    EXPECT_EQ(response.body, head ? "" : page);
}

// Passes itself to ServerSuite, which takes the server's arguments and the tree's preparation from
// the two static functions. server_ and port() are used from a static function below, so they
// belong to the suite and not to one test: the log can hold lines from other tests, and needles
// should name paths of their own.
class DocsTest : public ServerSuite<DocsTest> {
  public:
    static std::vector<std::string> serverArguments() { return {"-docs", "docs", "-trace"}; }
    // The expected page is read from the tree itself, so the tests follow the fixture when its
    // text changes.
    static void prepareTree(TempTree &tree) { page_ = readFile(tree.path() + "/static/404.html"); }

  protected:
    // A request logs its trace line before it is answered, so once a later request's trace line
    // is in, an earlier request's lines are too.
    static std::string logAfter(const std::string &marker) {
        // The answer is dropped, for only the trace line counts. The marker must be a name that no
        // other request uses, or an older line would end the wait too early.
        e2e::exchange(port(), get("/docs/" + marker));
        EXPECT_TRUE(server_->waitForLog("fetch docs: \"docs/" + marker + "\""));
        return server_->log();
    }

    static inline std::string page_;
};

TEST_F(DocsTest, ServesDocumentsInNamedFileMode) {
    HttpResponse doc = e2e::exchange(port(), get("/docs/guide.html"));
    EXPECT_EQ(doc.status, 200);
    EXPECT_EQ(doc.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(doc.body, "<p>docs guide</p>\n");
    // An existing folder's index.html redirects to the folder. The row for docs/none below shows
    // that a missing one is a miss here, unlike on the data route, where it redirects as well.
    HttpResponse index = e2e::exchange(port(), get("/docs/guide/index.html"));
    EXPECT_EQ(index.status, 301);
    EXPECT_EQ(index.header("Location"), "./");
    EXPECT_TRUE(server_->waitForLog("fetch docs: \"docs/guide.html\""));
}

TEST_F(DocsTest, MissesGetThePageAndOneLogLine) {
    // Each row pairs a request with the log text it must cause. The conditional row asks with a
    // date in the far future and a range of four bytes: if either applied to the page, the answer
    // would be a 304 or a 206 instead of a 404 with the whole page. In the escaped rows %0A must
    // show up in the log as the four characters \x0a, written with a doubled backslash in the
    // source.
    struct Row {
        const char *name;
        std::string request;
        std::string line; // after the date and time
    } rows[] = {
        {"missing document", get("/docs/missing.html"),
         "fetch docs error: \"docs/missing.html\" with open docs/missing.html: no such file or "
         "directory\n"},
        {"conditional and range headers do not apply",
         get("/docs/gone.html", "If-Modified-Since: Fri, 31 Dec 9999 23:59:59 GMT\r\n"
                                "Range: bytes=0-3\r\n"),
         "fetch docs error: \"docs/gone.html\" with open docs/gone.html: no such file or "
         "directory\n"},
        {"a file with a trailing slash", get("/docs/guide.html/"),
         "fetch docs error: \"docs/guide.html/\" with open docs/guide.html/: not a directory\n"},
        {"index.html of nothing", get("/docs/none/index.html"),
         "fetch docs error: \"docs/none/index.html\" with open docs/none/index.html: no such "
         "file or directory\n"},
        {"a directory", get("/docs/guide/"), "fetch docs stat error: \"docs/guide/\"\n"},
        {"the docs folder", get("/docs/"), "fetch docs stat error: \"docs/\"\n"},
        {"a line feed in the path stays on one line", get("/docs/a%0Ab.html"),
         "fetch docs error: \"docs/a\\x0ab.html\" with open docs/a\\x0ab.html: no such file or "
         "directory\n"},
        {"a NUL byte names no file, not the file before it", get("/docs/guide.html%00.txt"),
         "fetch docs error: \"docs/guide.html\\x00.txt\" with open docs/guide.html\\x00.txt: "
         "invalid argument\n"},
    };
    // The answer and the log are checked separately, since the line may reach the reader thread
    // after the answer reaches the client. On failure the whole log is printed.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        expectNotFoundPage(e2e::exchange(port(), row.request), page_);
        EXPECT_TRUE(server_->waitForLog(row.line)) << server_->log();
    }
    // A raw line feed in the log would put b.html at the start of a line. The loop has already
    // waited for that row's line, so this does not pass merely by looking too early.
    EXPECT_EQ(server_->log().find("\nb.html"), std::string::npos);
}

TEST_F(DocsTest, HeadOfAMissGetsThePageHead) {
    // Both flags are needed: the first keeps the client from waiting for a body, the second makes
    // the check expect none.
    expectNotFoundPage(
        e2e::exchange(port(), "HEAD /docs/missing.html HTTP/1.1\r\nHost: x\r\n\r\n", true), page_,
        true);
}

TEST_F(DocsTest, DotDotIsRefusedBeforeAnythingIsOpened) {
    HttpResponse response =
        e2e::exchange(port(), "CONNECT /docs/../static/404.html HTTP/1.1\r\n\r\n");
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.body, "invalid URL path\n");
    // Absence can be checked only once the refused request's lines must be in, hence the later
    // request as a marker.
    const std::string log = logAfter("after-dot-dot.html");
    // The refused request leaves its trace line but neither kind of miss line, which an attempt to
    // open or stat the path would have logged.
    EXPECT_NE(log.find("fetch docs: \"docs/../static/404.html\"\n"), std::string::npos);
    EXPECT_EQ(log.find("docs error: \"docs/../"), std::string::npos);
    EXPECT_EQ(log.find("stat error: \"docs/../"), std::string::npos);
}

TEST(DocsRoute, MissingPageFallsBackToTheErrorAnswer) {
    TempTree tree;
    // The site folder does not exist, so there is no 404.html to send and the plain text answer is
    // expected.
    auto server = Server::start({{"-docs", "docs", "-s", "no-such-site"}, tree.path()});
    HttpResponse response = e2e::exchange(server->port(), get("/docs/missing.html"));
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(response.body, "404 page not found\n");
    EXPECT_TRUE(server->waitForLog("fetch docs error: \"docs/missing.html\""));
    // The needle has its colon right after "docs", so it matches trace lines but not the "fetch
    // docs error:" line that was just awaited.
    EXPECT_EQ(server->log().find("fetch docs: "), std::string::npos) << "trace is off";
}

// On this route a file without read permission looks like a missing one to the client, with the
// same page and status 404; the reason shows in the log alone. The data route answers 403 for the
// same case.
TEST(DocsRoute, UnreadableDocumentIsAMiss) {
    if (!canRunUnprivileged()) {
        GTEST_SKIP() << unprivilegedSkipReason;
    }
    TempTree tree;
    tree.write("docs/private.html", "<p>private</p>\n");
    tree.chmod("docs/private.html", 0);
    ServerOptions options{{"-docs", "docs"}, tree.path()};
    options.unprivileged = true;
    auto server = Server::start(options);
    expectNotFoundPage(e2e::exchange(server->port(), get("/docs/private.html")),
                       readFile(tree.path() + "/static/404.html"));
    EXPECT_TRUE(server->waitForLog("fetch docs error: \"docs/private.html\" with open "
                                   "docs/private.html: permission denied\n"));
}

// Without a docs directory the base is three levels above the working directory, and every
// request, the first included, has "docs/" taken off its path.
TEST(DocsRoute, DefaultBaseIsThreeLevelsUp) {
    TempTree tree;
    // From docs/a/b/c three levels up is docs itself, so /docs/guide.html must open
    // ../../../guide.html. The site folder is given as an absolute path because the working
    // directory is no longer the top of the tree.
    tree.mkdir("docs/a/b/c");
    auto server =
        Server::start({{"-s", tree.path() + "/static", "-trace"}, tree.path() + "/docs/a/b/c"});
    // A second, identical request shows that the first leaves nothing behind that changes how the
    // path is built.
    for (int request = 0; request < 2; ++request) {
        SCOPED_TRACE(request);
        HttpResponse response = e2e::exchange(server->port(), get("/docs/guide.html"));
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, "<p>docs guide</p>\n");
    }
    EXPECT_TRUE(server->waitForLog("fetch docs: \"../../../guide.html\""));
    // A prefix left on the path would show up as docs/ after the three steps up.
    EXPECT_EQ(server->log().find("../../../docs/"), std::string::npos);
}

} // namespace
} // namespace e2e
