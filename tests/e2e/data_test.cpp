// The data route over the wire: its mapping with and without a data directory, listings and
// index pages, named-file mode's redirects and its dot-dot guard, and the error answers.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

// A Row that leaves location empty still checks something: header() gives "" for an absent field,
// so such a row fails if the answer carries a Location with a value.
struct Row {
    const char *name;
    std::string request;
    int status;
    std::string body;
    std::string location = "";
};

// Each call goes over a connection of its own. The trace puts the row's name into a failure
// message, since the assertion lines are the same for all rows.
void expectAnswers(int port, const Row &row) {
    SCOPED_TRACE(row.name);
    HttpResponse response = e2e::exchange(port, row.request);
    EXPECT_EQ(response.status, row.status);
    EXPECT_EQ(response.body, row.body);
    EXPECT_EQ(response.header("Location"), row.location);
}

// The target goes out exactly as given, so a caller writes percent escapes itself.
std::string get(const std::string &target) {
    return "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

// Bodies are compared byte for byte, so an entry added to the fixture data folder that the listing
// shows must be added here too, in name order and with a slash after a folder.
const std::string rootListing = "<pre>\n<a href=\"archive/\">archive/</a>\n"
                                "<a href=\"notes.txt\">notes.txt</a>\n"
                                "<a href=\"reports/\">reports/</a>\n</pre>\n";
const std::string reportsListing = "<pre>\n<a href=\"2020.csv\">2020.csv</a>\n"
                                   "<a href=\"2021.csv\">2021.csv</a>\n</pre>\n";
const std::string notFound = "404 page not found\n";
const std::string invalidPath = "invalid URL path\n";

TEST(DataRoute, ServesTheDataDirectory) {
    TempTree tree;
    auto server = Server::start({{"-data", "./data/"}, tree.path()});
    // The Location values are relative: "reports/?year=2020" resolved against /data/reports gives
    // /data/reports/?year=2020, and "./" against /data/archive/index.html gives /data/archive/. In
    // the backslash row %5C decodes to a backslash, so the path holds dot-dot elements that no
    // forward slash sets apart.
    const Row rows[] = {
        {"listing where no index.html", get("/data/"), 200, rootListing},
        {"listing of a subdirectory", get("/data/reports/"), 200, reportsListing},
        {"index.html of a directory", get("/data/archive/"), 200, "<p>archive index</p>\n"},
        {"file", get("/data/notes.txt"), 200, "data notes\n"},
        {"file with a trailing slash", get("/data/notes.txt/"), 200, "data notes\n"},
        {"path through a file", get("/data/notes.txt/x"), 404, notFound},
        {"missing file", get("/data/missing.csv"), 404, notFound},
        {"directory without slash keeps the query", get("/data/reports?year=2020"), 301, "",
         "reports/?year=2020"},
        {"index.html", get("/data/archive/index.html"), 301, "", "./"},
        {"index.html of nothing", get("/data/none/index.html"), 301, "", "./"},
        {"dot-dot by backslashes", get("/data/..%5C..%5Cdocs%5Cguide.html"), 400, invalidPath},
        {"dot-dot in CONNECT", "CONNECT /data/../docs/guide.html HTTP/1.1\r\n\r\n", 400,
         invalidPath},
    };
    for (const Row &row : rows) {
        expectAnswers(server->port(), row);
    }
    // The last argument tells the parser that no body follows. Without it the Content-Length of 11
    // would make the client wait for bytes that a HEAD answer does not carry.
    HttpResponse head =
        e2e::exchange(server->port(), "HEAD /data/notes.txt HTTP/1.1\r\nHost: x\r\n\r\n", true);
    EXPECT_EQ(head.status, 200);
    // "data notes" is ten bytes and the line feed makes eleven.
    EXPECT_EQ(head.header("Content-Length"), "11");
    EXPECT_EQ(head.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(head.body, "");
}

// One loop thread serves many connections, so a named pipe in the tree must be answered (it
// cannot be positioned: 500) instead of stalling the thread on open.
TEST(DataRoute, NamedPipeDoesNotStallTheServer) {
    TempTree tree;
    // Stops the test if the pipe cannot be made, as the request below would then ask for a missing
    // file.
    ASSERT_EQ(::mkfifo((tree.path() + "/data/pipe").c_str(), 0644), 0);
    auto server = Server::start({{}, tree.path()});
    // Nothing opens the pipe for writing, so a plain blocking open for reading would wait forever.
    EXPECT_EQ(e2e::exchange(server->port(), get("/data/pipe")).status, 500);
    EXPECT_EQ(e2e::exchange(server->port(), get("/data/notes.txt")).status, 200);
}

TEST(DataRoute, DefaultsToTheDataFolderOfTheWorkingDirectory) {
    TempTree tree;
    auto withData = Server::start({{}, tree.path()});
    expectAnswers(withData->port(), {"listing", get("/data/"), 200, rootListing});
    expectAnswers(withData->port(),
                  {"file", get("/data/reports/2021.csv"), 200, "year,total\n2021,9\n"});
    // The same tree served from one level down: the data folder is now beside the working
    // directory, not in it.
    auto withoutData = Server::start({{}, tree.path() + "/docs"});
    expectAnswers(withoutData->port(), {"no data folder", get("/data/"), 404, notFound});
}

TEST(DataRoute, UnreadableFileIsForbidden) {
    // The superuser reads files whatever their mode says, so the server has to run as another user
    // for mode 0 to matter.
    if (!canRunUnprivileged()) {
        GTEST_SKIP() << unprivilegedSkipReason;
    }
    TempTree tree;
    tree.write("data/locked.txt", "secret\n");
    tree.chmod("data/locked.txt", 0);
    ServerOptions options{{"-data", "data"}, tree.path()};
    options.unprivileged = true;
    auto server = Server::start(options);
    expectAnswers(server->port(),
                  {"no read permission", get("/data/locked.txt"), 403, "403 Forbidden\n"});
    // Shows that the 403 comes from the one file's mode and not from a tree the other user cannot
    // enter.
    expectAnswers(server->port(),
                  {"readable file beside it", get("/data/notes.txt"), 200, "data notes\n"});
}

} // namespace
} // namespace e2e
