// Start-up as the operator sees it: exit statuses of the option parser, the trace, folder and
// serving lines, listen failures, the accept loop's retry lines, and the journal's priorities.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

// Listens on a free port on every interface, as the server would take it; gives the port, and
// the socket in holder (-1 when that failed).
int holdAPort(int &holder) {
    holder = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    socklen_t length = sizeof address;
    if (bind(holder, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(holder, 1) != 0 ||
        getsockname(holder, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        close(holder);
        holder = -1;
    }
    return ntohs(address.sin6_port);
}

TEST(StartupTest, OptionErrorsAndHelpEndTheProcess) {
    TempTree tree;
    struct Row {
        std::vector<std::string> args;
        int exitStatus;
        std::string stderrStart;
    } rows[] = {
        {{"-h"}, 0, "Usage of "},
        {{"--help"}, 0, "Usage of "},
        {{"-x"}, 2, "flag provided but not defined: -x\nUsage of "},
        {{"-p"}, 2, "flag needs an argument: -p\nUsage of "},
        {{"-trace=yes"}, 2, "invalid boolean value \"yes\" for -trace: parse error\nUsage of "},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.args[0]);
        RunResult result = runToExit(row.args, tree.path());
        EXPECT_EQ(result.exitStatus, row.exitStatus);
        EXPECT_EQ(result.stderrText.substr(0, row.stderrStart.size()), row.stderrStart);
    }
}

TEST(StartupTest, ListenFailuresFollowTheServingLineAndExitWithOne) {
    TempTree tree;
    // A port held by another socket, on every interface as the server would take it.
    int holder = -1;
    const std::string taken = std::to_string(holdAPort(holder));
    ASSERT_GE(holder, 0);

    struct Row {
        std::string port;
        std::string failure;
    } rows[] = {
        {taken, "listen tcp :" + taken + ": bind: address already in use"},
        {"99999", "listen tcp: address 99999: invalid port"},
        {"-1", "listen tcp: address -1: invalid port"},
        {"a:b", "listen tcp: address :a:b: too many colons in address"},
        {"[80", "listen tcp: address :[80: unexpected '[' in address"},
        {"80]", "listen tcp: address :80]: unexpected ']' in address"},
        {"no-such-service", "listen tcp: address tcp/no-such-service: unknown port"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.port);
        RunResult result = runToExit({"-p", row.port, "-docs", "docs"}, tree.path());
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(logMessages(result.stderrText),
                  (std::vector<std::string>{"Serving on HTTP port: " + row.port, row.failure}));
    }
    close(holder);
}

// The harness's own readiness: a port that another process listens on is not the server's, and
// a server that lost the race for the port it was given is started again on another one.
TEST(StartupTest, HarnessWaitsForTheServersOwnListener) {
    TempTree tree;
    int holder = -1;
    const int taken = holdAPort(holder);
    ASSERT_GE(holder, 0);

    auto refused = Server::start({{"-p", std::to_string(taken)}, tree.path()});
    EXPECT_FALSE(refused->isListening());
    EXPECT_EQ(refused->waitExit(), 1);

    ServerOptions raced{{"-docs", "docs"}, tree.path()};
    raced.racedPort = taken;
    auto server = Server::start(raced);
    EXPECT_NE(server->port(), taken);
    EXPECT_TRUE(server->isListening());
    EXPECT_EQ(exchange(server->port(), "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
    close(holder);
}

TEST(StartupTest, PrivilegedPortWithoutTheRight) {
    if (!canRunUnprivileged()) {
        GTEST_SKIP() << unprivilegedSkipReason;
    }
    TempTree tree;
    auto server = Server::start({{"-p", "80", "-docs", "docs"}, tree.path(), true});
    EXPECT_EQ(server->waitExit(), 1);
    EXPECT_EQ(logMessages(server->log()),
              (std::vector<std::string>{"Serving on HTTP port: 80",
                                        "listen tcp :80: bind: permission denied"}));
}

// The folder /docs/ serves by default, as the server names it: three levels up, resolved.
std::string defaultDocsFolder(const TempTree &tree) {
    char resolved[PATH_MAX];
    EXPECT_NE(realpath((tree.path() + "/../../..").c_str(), resolved), nullptr);
    return resolved;
}

TEST(StartupTest, TraceAndFolderLinesComeBeforeTheServingLine) {
    TempTree tree;
    auto server = Server::start({{"-trace", "-data", "d"}, tree.path()});
    ASSERT_TRUE(server->waitForLog("Serving on HTTP port"));
    EXPECT_EQ(logMessages(server->log()),
              (std::vector<std::string>{
                  "static folder: static", "data folder: d", "docs folder: ",
                  "docs folder not set: /docs/ serves \"" + defaultDocsFolder(tree) +
                      "\" (three levels above the working directory); set -docs",
                  "data folder \"" + tree.path() + "/d\" does not exist",
                  "Serving on HTTP port: " + std::to_string(server->port())}));
    EXPECT_EQ(exchange(server->port(), "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
}

// One line for arguments that parsing left, one for an unset -docs, and one for each tree whose
// folder cannot serve, in tree order.
TEST(StartupTest, FolderLinesNameWhatEachTreeServes) {
    TempTree tree;
    const std::string at = tree.path();
    const std::string docsNotSet = "docs folder not set: /docs/ serves \"" +
                                   defaultDocsFolder(tree) +
                                   "\" (three levels above the working directory); set -docs";
    struct Row {
        const char *description;
        std::vector<std::string> args;
        std::vector<std::string> lines;
    } rows[] = {
        {"every tree in place", {"-docs", "docs"}, {}},
        {"defaults: data is the folder data", {}, {docsNotSet}},
        {"empty static is the working directory", {"-s=", "-docs", at + "/docs"}, {}},
        {"all three wrong",
         {"-s", "nosuch", "-data", "static/a.txt", "-docs", "gone/"},
         {"static folder \"" + at + "/nosuch\" does not exist",
          "data folder \"" + at + "/static/a.txt\" is not a directory",
          "docs folder \"" + at + "/gone\" does not exist"}},
        {"absolute and unset",
         {"-s", at + "/static", "-data", "/nonexistent/x"},
         {docsNotSet, "data folder \"/nonexistent/x\" does not exist"}},
        {"arguments after the first that is no option",
         {"9000", "-docs", "docs"},
         {"arguments after the options ignored: 9000 -docs docs", docsNotSet}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.description);
        auto server = Server::start({row.args, at});
        ASSERT_TRUE(server->waitForLog("Serving on HTTP port"));
        std::vector<std::string> expected = row.lines;
        expected.push_back("Serving on HTTP port: " + std::to_string(server->port()));
        EXPECT_EQ(logMessages(server->log()), expected);
    }
}

// A folder the server's user may not list or search serves nothing but 403, so it is named at
// start-up like a missing one. Root reads every folder, so the server runs as nobody.
TEST(StartupTest, FolderLinesNameTreesTheServersUserCannotRead) {
    if (!canRunUnprivileged()) {
        GTEST_SKIP() << unprivilegedSkipReason;
    }
    TempTree tree;
    tree.chmod("static", 0700);     // no access at all for others
    tree.chmod("data", 0704);       // listed, but nothing in it opens
    tree.chmod("docs/guide", 0700); // below a tree's root: the requests there say so
    ServerOptions options{{"-docs", "docs"}, tree.path()};
    options.unprivileged = true;
    auto server = Server::start(options);
    ASSERT_TRUE(server->waitForLog("Serving on HTTP port"));
    EXPECT_EQ(logMessages(server->log()),
              (std::vector<std::string>{
                  "static folder \"" + tree.path() + "/static\" cannot be read: permission denied",
                  "data folder \"" + tree.path() + "/data\" cannot be read: permission denied",
                  "Serving on HTTP port: " + std::to_string(server->port())}));
    EXPECT_EQ(exchange(server->port(), "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n").status, 403);
}

TEST(StartupTest, AcceptFailuresAreRetriedWithGrowingDelays) {
    TempTree tree;
    // Room for the server's own descriptors and a few connections, no more.
    auto server = Server::start({{}, tree.path(), false, 64});
    ASSERT_TRUE(server->waitForLog("Serving on HTTP port"));
    const std::string failure =
        "http: Accept error: accept tcp [::]:" + std::to_string(server->port()) +
        ": accept4: too many open files; retrying in ";
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 80; ++i) {
        clients.push_back(std::make_unique<Client>(server->port()));
    }
    ASSERT_TRUE(server->waitForLog(failure + "1s"));
    // A connection closing meanwhile (the harness's readiness probe, say) lets one accept
    // through and starts the delays over, so look for the run of them anywhere.
    std::string delays;
    for (const std::string &line : logMessages(server->log())) {
        if (line.rfind(failure, 0) == 0) {
            delays += line.substr(failure.size()) + " ";
        }
    }
    EXPECT_NE(delays.find("5ms 10ms 20ms 40ms 80ms 160ms 320ms 640ms 1s "), std::string::npos)
        << delays;

    // Once connections close, accepting works again, and the next failure starts over at 5ms.
    clients.clear();
    bool served = false;
    for (int attempt = 0; attempt < 100 && !served; ++attempt) {
        served = exchange(server->port(), "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n").status == 200;
    }
    ASSERT_TRUE(served);
    const size_t before = server->log().size();
    for (int i = 0; i < 80; ++i) {
        clients.push_back(std::make_unique<Client>(server->port()));
    }
    EXPECT_TRUE(server->waitForLog(failure + "5ms", hangLimitMs(), before));
}

// Each line as "<N> message": its priority prefix, or "-" without one, and its text less the stamp.
std::vector<std::string> prioritiesAndMessages(const std::string &log) {
    static const std::regex line(R"((<[0-7]>)?\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*))");
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string text; std::getline(in, text);) {
        std::smatch match;
        if (!std::regex_match(text, match, line)) {
            lines.push_back("unstamped: " + text);
            continue;
        }
        lines.push_back((match[1].matched ? match[1].str() : "-") + " " + match[2].str());
    }
    return lines;
}

// On a stream of the journal every line carries its level; the same lines elsewhere do not, even
// where JOURNAL_STREAM was inherited from a parent whose standard error it was.
TEST(StartupTest, JournalLinesCarryTheirPriority) {
    TempTree tree;
    ServerOptions options{{"-trace", "-data", "nosuch", "-docs", "docs"}, tree.path()};
    options.journal = ServerOptions::Journal::Stream;
    auto server = Server::start(options);
    ASSERT_TRUE(server->isListening());
    EXPECT_EQ(exchange(server->port(), "GET /docs/gone.html HTTP/1.1\r\nHost: x\r\n\r\n").status,
              404);
    ASSERT_TRUE(server->waitForLog("fetch docs error"));
    ASSERT_EQ(::kill(server->pid(), SIGHUP), 0);
    ASSERT_TRUE(server->waitForLog("SIGHUP ignored"));
    ASSERT_EQ(::kill(server->pid(), SIGTERM), 0);
    EXPECT_EQ(server->waitExit(), 0);
    EXPECT_EQ(prioritiesAndMessages(server->log()),
              (std::vector<std::string>{
                  "<7> static folder: static", "<7> data folder: nosuch", "<7> docs folder: docs",
                  "<4> data folder \"" + tree.path() + "/nosuch\" does not exist",
                  "<6> Serving on HTTP port: " + std::to_string(server->port()),
                  "<7> fetch docs: \"docs/gone.html\"",
                  "<5> fetch docs error: \"docs/gone.html\" with open docs/gone.html: no such file "
                  "or directory",
                  "<5> http: SIGHUP ignored: nothing to reload",
                  "<6> http: SIGTERM received: stopping gracefully, 0 answers in progress"}));

    options = {{"-p", "99999", "-docs", "docs"}, tree.path()};
    options.journal = ServerOptions::Journal::Stream;
    auto refused = Server::start(options);
    EXPECT_EQ(refused->waitExit(), 1);
    EXPECT_EQ(prioritiesAndMessages(refused->log()),
              (std::vector<std::string>{"<6> Serving on HTTP port: 99999",
                                        "<3> listen tcp: address 99999: invalid port"}));

    options = {{"-p", "99999", "-docs", "docs"}, tree.path()};
    options.journal = ServerOptions::Journal::Elsewhere;
    auto elsewhere = Server::start(options);
    EXPECT_EQ(elsewhere->waitExit(), 1);
    EXPECT_EQ(prioritiesAndMessages(elsewhere->log()),
              (std::vector<std::string>{"- Serving on HTTP port: 99999",
                                        "- listen tcp: address 99999: invalid port"}));
}

} // namespace
} // namespace e2e
