// The server as a service manager sees it: readiness, live figures, watchdog pings and the stop
// over the notification socket, and SIGINT's effect whatever the starter left it.
#include <gtest/gtest.h>

#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

// Compared whole with the text after READY=1, so a connection counted before readiness is reported
// would fail the test.
constexpr const char *figuresAtStart =
    "STATUS=0 connections open, 0 answers in progress, 0 answers since start, 0 errors";

// The figures add up over one server, so the steps depend on their order: an extra request
// anywhere shifts the totals expected after it.
TEST(ServiceTest, ManagerHearsReadinessFiguresAndTheStop) {
    TempTree tree;
    // More than both ends' socket buffers, so that a client that reads nothing holds its answer.
    tree.write("static/large.bin", std::string(48 << 20, 'x'));
    // Made before the server, whose environment has to name its socket, and destroyed after it,
    // since locals go in reverse order.
    NotifyListener manager;
    ServerOptions options{{"-docs", "docs"}, tree.path()};
    options.environment = {manager.variable()};
    auto server = Server::start(options);
    const auto ready = manager.waitFor("READY=1");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->text, std::string("READY=1\n") + figuresAtStart);
    EXPECT_EQ(ready->sender, server->pid());

    Client kept(server->port());
    ASSERT_TRUE(kept.send("GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(kept.readResponse());
    EXPECT_EQ(exchange(server->port(), "GET /missing HTTP/1.1\r\nHost: x\r\n\r\n").status, 404);
    // The two answers are the one on kept, which stays open as the one connection, and the 404,
    // which counts as an answer but not as an error.
    const auto figures = manager.waitFor(
        "STATUS=1 connection open, 0 answers in progress, 2 answers since start, 0 errors");
    ASSERT_TRUE(figures) << "last: " << manager.received().back().text;

    Client download(server->port());
    ASSERT_TRUE(download.send("GET /large.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(download.awaitBytes());
    // The third answer is counted while it is still being sent: download has seen its first bytes
    // but reads no further, which keeps it in progress.
    ASSERT_TRUE(manager.waitFor(
        "STATUS=2 connections open, 1 answer in progress, 3 answers since start, 0 errors"))
        << "last: " << manager.received().back().text;

    ASSERT_EQ(::kill(server->pid(), SIGTERM), 0);
    const auto stopping = manager.waitFor("STOPPING=1");
    ASSERT_TRUE(stopping);
    EXPECT_EQ(stopping->text, "STOPPING=1\nSTATUS=stopping gracefully");
    for (const auto &datagram : manager.received()) {
        EXPECT_EQ(datagram.text.find("WATCHDOG=1"), std::string::npos) << "no watchdog asked for";
    }
}

TEST(ServiceTest, WatchdogIsPingedOnlyForThisProcess) {
    struct Row {
        const char *description;
        std::vector<std::string> variables;
        bool ownsWatchdog;
        bool pinged;
    } rows[] = {
        {"for any process", {"WATCHDOG_USEC=400000"}, false, true},
        {"for this process", {"WATCHDOG_USEC=400000"}, true, true},
        {"for another process", {"WATCHDOG_USEC=400000", "WATCHDOG_PID=1"}, false, false},
    };
    // The server's pid is not known before it starts, so the second row asks for ownership through
    // ownsWatchdog, while the third names pid 1, which is never the server's.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.description);
        TempTree tree;
        NotifyListener manager;
        ServerOptions options{{"-docs", "docs"}, tree.path()};
        options.environment = row.variables;
        options.environment.push_back(manager.variable());
        options.ownsWatchdog = row.ownsWatchdog;
        auto server = Server::start(options);
        ASSERT_TRUE(manager.waitFor("READY=1"));
        // Two status lines after the first: the second comes after a ping was due.
        ASSERT_TRUE(manager.waitFor("STATUS="));
        const auto second = manager.waitFor("STATUS=");
        ASSERT_TRUE(second);
        // The ping is looked for as a later line of the status datagram itself, and its absence is
        // checked as strictly as its presence.
        EXPECT_EQ(second->text.find("\nWATCHDOG=1") != std::string::npos, row.pinged)
            << second->text;
    }
}

TEST(ServiceTest, InterruptEndsTheServerThoughItWasStartedIgnoringIt) {
    // An ignored signal stays ignored across exec, so in the second round the server ends only if
    // it sets its own SIGINT handling.
    for (bool ignored : {false, true}) {
        SCOPED_TRACE(ignored ? "inherited ignored" : "inherited as default");
        TempTree tree;
        ServerOptions options{{"-docs", "docs"}, tree.path()};
        options.sigintIgnored = ignored;
        auto server = Server::start(options);
        ASSERT_EQ(::kill(server->pid(), SIGINT), 0);
        // With SIGINT being 2 this is 130, the status shells give a process ended by that signal.
        EXPECT_EQ(server->waitExit(), 128 + SIGINT);
    }
}

} // namespace
} // namespace e2e
