// The static site route against the built server: index-only directories, the canonical-slash
// and index.html redirects, error answers, content types, Last-Modified and If-Modified-Since,
// HEAD, and the listing that a directory named index.html leads to.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/server_suite.h"

namespace e2e {
namespace {

// Expected header values; an empty value means the header must be absent.
using Fields = std::vector<std::pair<std::string, std::string>>;

// One request and what its answer must show. Only the listed headers are checked, so a row names
// those that matter to its case and others may be present unnoticed.
struct Row {
    const char *name;
    std::string request;
    int status;
    Fields headers;
    // std::nullopt leaves the body unchecked, while an empty string demands an empty body.
    std::optional<std::string> body;
};

// Builds a complete HTTP/1.1 request without a body. The fields text is inserted verbatim and each
// field must bring its own CRLF, since only the blank line that ends the header block is added
// here; "If-Modified-Since: yesterday\r\n" is a valid argument.
std::string request(std::string_view method, std::string_view target,
                    std::string_view fields = "") {
    std::string text(method);
    text.append(" ").append(target).append(" HTTP/1.1\r\nHost: test\r\n");
    text.append(fields).append("\r\n");
    return text;
}

// Sends the row's request on the given port and checks status, headers and body in turn. The
// checks are non-fatal, so one run reports every mismatch of a row, labelled with its name by the
// trace, and the caller's loop goes on.
void expectAnswer(int port, const Row &row) {
    SCOPED_TRACE(row.name);
    HttpResponse response = e2e::exchange(port, row.request, row.request.starts_with("HEAD "));
    EXPECT_EQ(response.status, row.status);
    for (const auto &[name, value] : row.headers) {
        // Absence is tested with hasHeader, so a header sent with an empty value still fails.
        if (value.empty()) {
            EXPECT_FALSE(response.hasHeader(name)) << name << ": " << response.header(name);
        } else {
            EXPECT_EQ(response.header(name), value) << name;
        }
    }
    if (row.body) {
        EXPECT_EQ(response.body, *row.body);
    }
}

// Reads in binary mode so that the bytes match what the server sends. A file that cannot be opened
// yields an empty string, not an error.
std::string readText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

const std::string html = "text/html; charset=utf-8";
const std::string plain = "text/plain; charset=utf-8";
const std::string notFound = "404 page not found\n";
// Uses plain, so it has to stay below it: strings at namespace scope are initialised in the order
// of their definitions.
const Fields errorFields = {{"Content-Type", plain}, {"X-Content-Type-Options", "nosniff"}};
const std::string stamp = "Tue, 14 Nov 2023 22:13:20 GMT"; // 1700000000
// HTTP dates count whole seconds, so this is the nearest date that still makes a file stamped with
// stamp count as modified.
const std::string stampLess1 = "Tue, 14 Nov 2023 22:13:19 GMT";

// Adds fixtures for the static site to the shared tree. The two functions below hide the base's
// versions and are called as Suite::..., from the base class, so they must be public.
class StaticTest : public ServerSuite<StaticTest> {
  public:
    // No options at all: these tests need only the static site, which is served from the folder
    // static by default.
    static std::vector<std::string> serverArguments() { return {}; }
    // Runs once, before the server starts. Tests share the result, so a changed entry can affect
    // several of them, and times are set after the writes that would otherwise update them.
    static void prepareTree(TempTree &t) {
        t.mkdir("static/empty");
        // Differs from index.html in case only, to show that the redirect for that name is
        // case-sensitive; the file system must be case-sensitive too.
        t.write("static/INDEX.HTML", "<p>upper case</p>\n");
        t.write("static/emptyfile", "");
        t.write("static/epoch.txt", "old\n");
        // Modification time zero is treated as unknown: the answer then has no Last-Modified and
        // ignores If-Modified-Since.
        t.setMtime("static/epoch.txt", 0);
        t.write("static/Photo.JPG", "not really a jpeg");
        // Without an extension the type comes from the content. The leading white space and the
        // lower-case doctype check that sniffing skips the one and folds the other.
        t.write("static/README", " \n\t<!doctype html><p>readme</p>\n");
        // The explicit length keeps the NUL and what follows; built from the bare literal, the
        // string would end after "ab".
        t.write("static/blob", std::string("ab\0cd", 5));
        // A directory whose index.html is a directory without an index of its own is listed.
        t.mkdir("static/esc/index.html");
        t.write("static/esc/a:b", "");
        t.mkdir("static/esc/my docs");
        t.write("static/esc/x&y.txt", "");
        // A link to a directory. The listing shows it without a trailing slash, unlike "my docs/",
        // so the entry's own type counts and not its target's.
        t.symlink("my docs", "static/esc/link");
        // Must follow the creation of the entries above, since adding an entry updates the
        // directory's modification time. The listing takes its Last-Modified from here.
        t.setMtime("static/esc", 1600000000);
        // One whose index.html directory has an index: that directory's entries are listed.
        t.write("static/deep/index.html/index.html", "inner\n");
        t.write("static/deep/index.html/other.txt", "");
        // Names that a raw Location would send elsewhere: fragment, query, escape, scheme.
        for (const char *name : {"dir #1", "what? dir", "100% dir", "time:12 dir"}) {
            t.write(std::string("static/") + name + "/index.html", "");
        }
        t.write("static/time:12.txt", "");
        t.setMtime("static/index.html", 1700000000);
        t.setMtime("static/a.txt", 1700000000);
    }

  protected:
    // Gives the expected body from the fixture itself, so the text is not repeated in the rows.
    // The path starts at the tree's root, as in "static/index.html", and the tree exists only
    // while the suite runs.
    static std::string file(const std::string &relPath) {
        return readText(tree_->path() + "/" + relPath);
    }
};

TEST_F(StaticTest, RedirectsAndErrors) {
    const Row rows[] = {
        {"directory without slash",
         request("GET", "/guide"),
         301,
         {{"Location", "guide/"}, {"Content-Length", "0"}, {"Content-Type", ""}},
         ""},
        {"query goes along",
         request("GET", "/guide?lang=en"),
         301,
         {{"Location", "guide/?lang=en"}},
         ""},
        {"bare question mark adds nothing",
         request("GET", "/guide?"),
         301,
         {{"Location", "guide/"}},
         ""},
        {"file with slash", request("GET", "/a.txt/"), 301, {{"Location", "../a.txt"}}, ""},
        {"element with a fragment mark is escaped",
         request("GET", "/dir%20%231"),
         301,
         {{"Location", "dir%20%231/"}},
         ""},
        {"element with a question mark is escaped",
         request("GET", "/what%3F%20dir?q"),
         301,
         {{"Location", "what%3F%20dir/?q"}},
         ""},
        {"element with a percent sign is escaped",
         request("GET", "/100%25%20dir"),
         301,
         {{"Location", "100%25%20dir/"}},
         ""},
        {"leading element with a colon gets ./",
         request("GET", "/time:12%20dir"),
         301,
         {{"Location", "./time:12%20dir/"}},
         ""},
        {"colon after ../ needs nothing",
         request("GET", "/time:12.txt/"),
         301,
         {{"Location", "../time:12.txt"}},
         ""},
        {"index.html that exists", request("GET", "/index.html"), 301, {{"Location", "./"}}, ""},
        {"index.html anywhere, nothing there",
         request("GET", "/any/where/index.html"),
         301,
         {{"Location", "./"}},
         ""},
        {"path through a file", request("GET", "/a.txt/b"), 404, errorFields, notFound},
        {"missing", request("GET", "/missing.html"), 404, errorFields, notFound},
        {"directory without index, no slash", request("GET", "/empty"), 404, errorFields, notFound},
        {"directory without index", request("GET", "/empty/"), 404, errorFields, notFound},
    };
    for (const Row &row : rows) {
        expectAnswer(server_->port(), row);
    }
}

TEST_F(StaticTest, ContentAnswers) {
    // 17 bytes with the newline, the Content-Length that the POST and HEAD rows expect.
    const std::string a = "hello from a.txt\n";
    // The method does not change the content here; HEAD only drops the body. A known extension
    // wins over the bytes, so Photo.JPG is image/jpeg although it holds text, while README and
    // blob have no extension and are sniffed.
    const Row rows[] = {
        {"site root serves its index",
         request("GET", "/"),
         200,
         {{"Content-Type", html},
          {"Last-Modified", stamp},
          {"Accept-Ranges", "bytes"},
          {"Content-Length", std::to_string(file("static/index.html").size())}},
         file("static/index.html")},
        {"subdirectory index",
         request("GET", "/guide/"),
         200,
         {{"Content-Type", html}},
         file("static/guide/index.html")},
        {"upper-case INDEX.HTML is not redirected",
         request("GET", "/INDEX.HTML"),
         200,
         {{"Content-Type", html}},
         "<p>upper case</p>\n"},
        {"POST is answered as GET",
         request("POST", "/a.txt"),
         200,
         {{"Content-Type", plain}, {"Content-Length", "17"}},
         a},
        {"DELETE is answered as GET", request("DELETE", "/a.txt"), 200, {}, a},
        {"HEAD has the headers and no body",
         request("HEAD", "/a.txt"),
         200,
         {{"Content-Type", plain},
          {"Last-Modified", stamp},
          {"Accept-Ranges", "bytes"},
          {"Content-Length", "17"}},
         ""},
        {"empty file",
         request("GET", "/emptyfile"),
         200,
         {{"Content-Type", plain}, {"Content-Length", "0"}},
         ""},
        {"extension looked up case-folded",
         request("GET", "/Photo.JPG"),
         200,
         {{"Content-Type", "image/jpeg"}},
         "not really a jpeg"},
        {"sniffed lower-case doctype",
         request("GET", "/README"),
         200,
         {{"Content-Type", html}},
         std::nullopt},
        {"sniffed binary",
         request("GET", "/blob"),
         200,
         {{"Content-Type", "application/octet-stream"}, {"Content-Length", "5"}},
         std::string("ab\0cd", 5)},
    };
    for (const Row &row : rows) {
        expectAnswer(server_->port(), row);
    }
}

TEST_F(StaticTest, IfModifiedSince) {
    // A 304 keeps Last-Modified but must not describe a body, so the type and length have to be
    // absent.
    const Fields notModified = {
        {"Last-Modified", stamp}, {"Content-Type", ""}, {"Content-Length", ""}};
    // The condition holds when the file is not newer than the date, so an equal second gives 304
    // and a date one second earlier gives 200. It is consulted for GET and HEAD only, and a date
    // that does not parse is ignored. The epoch file is far older than the date sent, yet it is
    // served in full because its time counts as unknown.
    const Row rows[] = {
        {"same second", request("GET", "/a.txt", "If-Modified-Since: " + stamp + "\r\n"), 304,
         notModified, ""},
        {"HEAD, same second", request("HEAD", "/a.txt", "If-Modified-Since: " + stamp + "\r\n"),
         304, notModified, ""},
        {"one second earlier",
         request("GET", "/a.txt", "If-Modified-Since: " + stampLess1 + "\r\n"),
         200,
         {{"Last-Modified", stamp}},
         "hello from a.txt\n"},
        {"not consulted for POST",
         request("POST", "/a.txt", "If-Modified-Since: " + stamp + "\r\n"),
         200,
         {},
         "hello from a.txt\n"},
        {"unparseable date",
         request("GET", "/a.txt", "If-Modified-Since: yesterday\r\n"),
         200,
         {},
         "hello from a.txt\n"},
        {"epoch file: no Last-Modified, date ignored",
         request("GET", "/epoch.txt", "If-Modified-Since: " + stamp + "\r\n"),
         200,
         {{"Last-Modified", ""}, {"Content-Length", "4"}},
         "old\n"},
    };
    for (const Row &row : rows) {
        expectAnswer(server_->port(), row);
    }
}

TEST_F(StaticTest, DirectoryNamedIndexHtmlLeadsToListing) {
    // Entries come in name order. The link is escaped as a URL and then as HTML, so a space
    // becomes %20 and "&" becomes &amp;, while the visible text gets the HTML escaping only. "a:b"
    // needs "./" for the same reason as in the redirects.
    const std::string escaped = "<pre>\n"
                                "<a href=\"./a:b\">a:b</a>\n"
                                "<a href=\"index.html/\">index.html/</a>\n"
                                "<a href=\"link\">link</a>\n"
                                "<a href=\"my%20docs/\">my docs/</a>\n"
                                "<a href=\"x&amp;y.txt\">x&amp;y.txt</a>\n"
                                "</pre>\n";
    // The time 1600000000 given to static/esc, which shows that the listing is dated by the
    // requested directory and not by the index.html directory inside it.
    const std::string listed = "Sun, 13 Sep 2020 12:26:40 GMT";
    // Listings follow the same date rules as files but do not offer byte ranges. For /deep/ the
    // entries are those of static/deep/index.html, so the index.html shown there is the inner
    // file.
    const Row rows[] = {
        {"requested directory listed, escaped",
         request("GET", "/esc/"),
         200,
         {{"Content-Type", html}, {"Last-Modified", listed}, {"Accept-Ranges", ""}},
         escaped},
        {"listing not modified",
         request("GET", "/esc/", "If-Modified-Since: " + listed + "\r\n"),
         304,
         {{"Content-Type", ""}, {"Content-Length", ""}},
         ""},
        {"listing for POST ignores the date",
         request("POST", "/esc/", "If-Modified-Since: " + listed + "\r\n"),
         200,
         {},
         escaped},
        {"index.html directory with an index lists itself",
         request("GET", "/deep/"),
         200,
         {{"Content-Type", html}},
         "<pre>\n<a href=\"index.html\">index.html</a>\n<a href=\"other.txt\">other.txt</a>\n"
         "</pre>\n"},
    };
    for (const Row &row : rows) {
        expectAnswer(server_->port(), row);
    }
}

// Needs a tree without the usual static content, so each case starts its own server instead of
// using the suite's. Both situations must look alike to the client: a plain 404 for "/".
TEST(StaticSiteRootTest, MissingIndexOrDirectoryIsNotFound) {
    struct Case {
        const char *name;
        bool makeStatic;
    };
    for (const Case &c : {Case{"static without index.html", true}, Case{"no static", false}}) {
        SCOPED_TRACE(c.name);
        // With false the tree starts without the static folder, which the second case depends on;
        // the first case then adds an empty one.
        TempTree tree(false);
        if (c.makeStatic) {
            tree.mkdir("static");
        }
        auto server = Server::start({{}, tree.path()});
        expectAnswer(server->port(), {c.name, request("GET", "/"), 404, errorFields, notFound});
    }
}

// A root that is a file has no "../" above it: "/" serves the file instead of redirecting.
TEST(StaticSiteRootTest, RootThatIsAFileIsServed) {
    // Elsewhere a file requested with a trailing slash is redirected to "../name". The empty
    // Location value checks that this does not happen at the root.
    TempTree tree;
    auto server = Server::start({{"-s", "static/a.txt"}, tree.path()});
    expectAnswer(server->port(), {"root file",
                                  request("GET", "/"),
                                  200,
                                  {{"Content-Type", plain}, {"Location", ""}},
                                  "hello from a.txt\n"});
}

// The file owner is root; the server runs as nobody, so the mode bits decide.
TEST(StaticForbiddenTest, UnreadableFileOrIndexIsForbidden) {
    if (!canRunUnprivileged()) {
        GTEST_SKIP() << unprivilegedSkipReason;
    }
    TempTree tree;
    tree.write("static/secret.txt", "secret\n");
    // Only the owner may read the file, so the server's open fails although the file exists; that
    // must give 403 and not 404.
    tree.chmod("static/secret.txt", 0600);
    tree.write("static/private/index.html", "private\n");
    tree.chmod("static/private/index.html", 0600);
    ServerOptions options{{}, tree.path()};
    // Has to be set before the start, because the options apply to the process being launched.
    options.unprivileged = true;
    auto server = Server::start(options);
    const Fields forbidden = {{"Content-Type", plain}, {"X-Content-Type-Options", "nosniff"}};
    // /private without a slash would normally redirect as /guide does, but its index is opened
    // first and that failure decides the answer. The last row shows that the rest of the tree is
    // still readable, so the 403s come from the file modes alone.
    const Row rows[] = {
        {"unreadable file", request("GET", "/secret.txt"), 403, forbidden, "403 Forbidden\n"},
        {"unreadable index", request("GET", "/private/"), 403, forbidden, "403 Forbidden\n"},
        {"the index probe comes before the redirect", request("GET", "/private"), 403, forbidden,
         "403 Forbidden\n"},
        {"readable file still served", request("GET", "/a.txt"), 200, {}, "hello from a.txt\n"},
    };
    for (const Row &row : rows) {
        expectAnswer(server->port(), row);
    }
}

// The extension table is filled once, by the first content answer, even one for a name without
// an extension; a host row then folds case by the full Unicode mappings.
TEST(StaticHostTypesTest, FirstContentAnswerFillsTheTable) {
    if (!canReplaceHostTypes()) {
        GTEST_SKIP() << hostTypesSkipReason;
    }
    TempTree tree;
    // The table holds the small form while the file below is named with the capital one, so a
    // match requires case folding beyond ASCII.
    tree.write("mime.types", "text/x-roman \xE2\x85\xBB\n"); // small Roman numeral twelve
    tree.write("static/README", "plain words\n");
    tree.write("static/f.\xE2\x85\xAB", "twelve\n"); // capital Roman numeral twelve
    tree.write("static/f.late", "late\n");
    ServerOptions options{{}, tree.path()};
    options.hostTypes = tree.path() + "/mime.types";
    auto server = Server::start(options);
    // Must be the first content request and must come before mime.types is rewritten: it makes the
    // server read the table, even though README has no extension to look up.
    expectAnswer(server->port(), {"a name without an extension sniffs",
                                  request("GET", "/README"),
                                  200,
                                  {{"Content-Type", plain}},
                                  "plain words\n"});
    // Keeps the old row and adds one for "late". The running server has already filled its table,
    // so the new row must have no effect.
    tree.write("mime.types", "text/x-roman \xE2\x85\xBB\napplication/x-late late\n");
    // f.late falls back to sniffing and comes out as plain text, which shows that the table was
    // not read again. The other row finds the original entry through the capital form, and the
    // answer adds a charset to the text type that mime.types gives without one.
    const Row rows[] = {
        {"a row added after the first answer is not seen",
         request("GET", "/f.late"),
         200,
         {{"Content-Type", plain}},
         "late\n"},
        {"a host row matches its capital form",
         request("GET", "/f.%E2%85%AB"),
         200,
         {{"Content-Type", "text/x-roman; charset=utf-8"}},
         "twelve\n"},
    };
    for (const Row &row : rows) {
        expectAnswer(server->port(), row);
    }
}

} // namespace
} // namespace e2e
