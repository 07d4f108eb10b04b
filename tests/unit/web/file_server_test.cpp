// The file responder's pure guard, its answers to opens and reads that would wait on a loop, and
// the dates of answers made one after another on one thread; the serving steps themselves are
// exercised end to end.
#include "web/file_server.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "web/file_tree.h"
#include "web/ranges.h"
#include "web/request.h"
#include "web/response.h"

namespace web {
namespace {

TEST(HasDotDotElementTest, SplitsAtSlashesAndBackslashes) {
    struct Row {
        std::string path;
        bool expected;
    };
    const Row rows[] = {
        {"/data/../secret", true},
        {"..", true},
        {"/data/..", true},
        {"/data/..\\secret", true},
        {"\\..\\secret", true},
        {"/data//..//x", true},
        {"/data/...", false},
        {"/data/..x/y", false},
        {"/data/x../y", false},
        {"/data/.", false},
        {"", false},
        {"/", false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE("path \"" + row.path + "\"");
        EXPECT_EQ(hasDotDotElement(row.path), row.expected);
    }
}

// The directory tree below root, where the opens of the names given would wait where they must
// not, as opens of paths the kernel's caches do not hold do.
class ColdNamesTree : public FileTree {
  public:
    ColdNamesTree(std::string_view root, std::vector<std::string> cold)
        : tree_(root), cold_(std::move(cold)) {}
    Result<File, FsError> open(std::string_view name, OpenMode mode) const override {
        if (mode == OpenMode::MustNotWait &&
            std::find(cold_.begin(), cold_.end(), name) != cold_.end()) {
            return unexpected(FsError{FsError::Kind::WouldWait, EAGAIN, "open: would wait"});
        }
        return tree_.open(name, mode);
    }

  private:
    DirTree tree_;
    std::vector<std::string> cold_;
};

// On a loop (an attached response) an open or sniff that would wait writes no answer and asks
// for the retry; off the loop (unattached) the same request is answered. Each request is made
// off the loop first, so that the kernel's caches hold every path it looks up, misses included.
TEST(FileServerTest, WhatWouldWaitOnALoopIsRetriedOffIt) {
    namespace fs = std::filesystem;
    char pattern[] = "/tmp/file_server_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string root = pattern;
    std::ofstream(root + "/a.txt") << "text";
    fs::create_directories(root + "/dir");
    std::ofstream(root + "/dir/index.html") << "index";
    fs::create_directories(root + "/plain");
    // A named pipe with a writer that has written nothing: its first bytes are not there yet, as
    // a cold file's are not in the page cache.
    ASSERT_EQ(::mkfifo((root + "/notes").c_str(), 0644), 0);
    UniqueFd writer(::open((root + "/notes").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(writer);
    struct Row {
        const char *path;
        std::vector<std::string> cold;
        bool retried; // on the loop
        int status;   // off the loop
    };
    const Row rows[] = {
        {"/a.txt", {}, false, 200},
        {"/a.txt", {"/a.txt"}, true, 200},
        {"/dir/", {}, false, 200},
        // The tree is given the clean name, without the request's trailing slash.
        {"/dir/", {"/dir"}, true, 200},
        {"/dir//.", {"/dir"}, true, 301},
        // Not the listing of a directory without an index.
        {"/dir/", {"/dir/index.html"}, true, 200},
        {"/plain/", {}, false, 200},
        // The sniff of a name without an extension; the pipe cannot be rewound after it.
        {"/notes", {}, true, 500},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.path) + (row.cold.empty() ? "" : ", " + row.cold.front()));
        FileServer server(std::make_shared<const ColdNamesTree>(root, row.cold));
        Request request;
        request.method = "GET";
        request.path = row.path;
        Response offLoop;
        server.serve(offLoop, request);
        EXPECT_FALSE(offLoop.wantsRetryOffLoop());
        EXPECT_EQ(offLoop.status(), row.status);
        request.path = row.path;
        BodyChain chain;
        Response onLoop;
        onLoop.attach(chain);
        server.serve(onLoop, request);
        EXPECT_EQ(onLoop.wantsRetryOffLoop(), row.retried);
        if (row.retried) {
            EXPECT_FALSE(onLoop.statusWritten());
        }
        onLoop.discard();
    }
    fs::remove_all(root);
}

// Each answer carries its own file's date, whichever file the thread answered for just before.
TEST(FileServerTest, EachAnswerDatesItsOwnFile) {
    namespace fs = std::filesystem;
    char pattern[] = "/tmp/file_server_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string root = pattern;
    struct Row {
        const char *path;
        time_t seconds; // of the file's modification time
        const char *lastModified;
    };
    const Row rows[] = {
        {"/a.txt", 784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {"/b.txt", 784111778, "Sun, 06 Nov 1994 08:49:38 GMT"},
        {"/c.txt", 784111778, "Sun, 06 Nov 1994 08:49:38 GMT"},
        {"/a.txt", 784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {"/d.txt", 1766361600, "Mon, 22 Dec 2025 00:00:00 GMT"},
    };
    for (const Row &row : rows) {
        const std::string local = root + row.path;
        std::ofstream(local) << "text";
        const struct timespec times[2] = {{row.seconds, 0}, {row.seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, local.c_str(), times, 0), 0);
    }
    FileServer server(std::make_shared<const DirTree>(root));
    for (const Row &row : rows) {
        SCOPED_TRACE(row.path);
        Request request;
        request.method = "GET";
        request.path = row.path;
        Response response;
        server.serve(response, request);
        EXPECT_EQ(response.status(), 200);
        EXPECT_EQ(response.header().get("Last-Modified"), row.lastModified);
    }
    fs::remove_all(root);
}

// The range lists of answers in flight, and the long values copied to be laid out off the loop
// until they are, share one budget: an answer that finds no room sends the whole file, and the
// room comes back with the answer, or the copy, that held it.
TEST(FileServerTest, ManyRangeAnswersBeyondTheBudgetSendTheWholeFile) {
    namespace fs = std::filesystem;
    char pattern[] = "/tmp/file_server_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string root = pattern;
    std::ofstream(root + "/a.txt") << "0123456789";
    const std::string scattered = "0-0,5-5,7-8";
    for (const std::string &value :
         {"bytes=" + scattered, "bytes=" + std::string(5000, ',') + scattered}) {
        const bool isCopied = value.size() > 4096;
        SCOPED_TRACE(isCopied ? "laid out off the loop" : "on the loop");
        const int64_t listBytes = parseRange(value, 10).ranges.heapBytes();
        ASSERT_GT(listBytes, 0);
        // Room for one list, and for the copy of the value while its list is laid out.
        const int64_t copyBytes = isCopied ? static_cast<int64_t>(value.size()) : 0;
        RangeBudget budget(listBytes + copyBytes);
        const auto serve = [&](Response &response, RangeBudget &ranges) {
            FileServer server(std::make_shared<const DirTree>(root), ranges);
            Request request;
            request.method = "GET";
            request.path = "/a.txt";
            request.headers.add("Range", value);
            server.serve(response, request);
        };
        Response first;
        serve(first, budget);
        EXPECT_EQ(first.status(), 206);
        EXPECT_TRUE(first.header().get("Content-Type").starts_with("multipart/byteranges"));
        EXPECT_EQ(budget.used(), listBytes);
        Response second;
        serve(second, budget);
        EXPECT_EQ(second.status(), 200);
        EXPECT_EQ(second.header().get("Content-Length"), "10");
        EXPECT_FALSE(second.header().has("Content-Range"));
        first.reset();
        EXPECT_EQ(budget.used(), 0);
        Response third;
        serve(third, budget);
        EXPECT_EQ(third.status(), 206);
        if (isCopied) {
            RangeBudget noRoomForTheCopy(copyBytes - 1);
            Response whole;
            serve(whole, noRoomForTheCopy);
            EXPECT_EQ(whole.status(), 200);
            EXPECT_EQ(noRoomForTheCopy.used(), 0);
        }
    }
    fs::remove_all(root);
}

} // namespace
} // namespace web
