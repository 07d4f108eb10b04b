// A listening socket passed by a service manager (LISTEN_FDS): the server serves on it, names a
// -p that differs, and leaves it listening when it stops, so that a restart under load refuses
// nobody; the same restart on a socket of the server's own refuses connections.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/load.h"

namespace e2e {
namespace {

// Both restart tests take the same three values, so their printed reports can be compared. With
// three restarts the load is waited for four times: before each SIGTERM and once after the last
// start.
constexpr int loadClients = 8;
constexpr int restarts = 3;
constexpr long answersBetweenRestarts = 200;

void report(const char *what, const Load &load) {
    std::printf("%s: %ld requests answered, %ld refused, %ld failed\n", what, load.answered(),
                load.refused(), load.failed());
}

TEST(ActivationTest, RestartOnAPassedSocketRefusesNobody) {
    TempTree tree;
    // This process keeps the descriptor open for the whole test, so the kernel goes on queueing
    // connections while no server is running. Closing it between restarts would bring the refusals
    // back.
    ManagerSocket socket;
    ASSERT_NE(socket.port, 0);
    ServerOptions options{{"-p", std::to_string(socket.port), "-docs", "docs"}, tree.path()};
    options.passedSocket = socket.fd;
    auto server = Server::start(options);
    Load load(socket.port, loadClients);
    for (int i = 0; i < restarts; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(load.waitForAnswers(answersBetweenRestarts));
        ASSERT_EQ(::kill(server->pid(), SIGTERM), 0);
        // Status 0 is main returning after listenAndServe ended without an error; a failed
        // listener ends with 1 instead.
        ASSERT_EQ(server->waitExit(15000), 0);
        // With a start position of 0, rfind tries offset 0 alone, so this is a prefix test on the
        // last log line and leaves the rest of that line open.
        EXPECT_EQ(logMessages(server->log()).back().rfind("http: SIGTERM received: ", 0), 0)
            << server->log();
        server = Server::start(options);
    }
    // The last restart needs load after it too, or its gap would hardly count in the totals
    // checked below.
    ASSERT_TRUE(load.waitForAnswers(answersBetweenRestarts));
    load.stop();
    report("restarts on a passed socket", load);
    EXPECT_EQ(load.refused(), 0);
    EXPECT_EQ(load.failed(), 0);
}

// The contrast: the server's own socket is shut at the stop, and until the next process has bound
// the port, connecting is refused.
TEST(ActivationTest, RestartOnItsOwnSocketRefusesConnections) {
    TempTree tree;
    auto server = Server::start({{"-docs", "docs"}, tree.path()});
    // Later starts get this port through -p, because the clients keep connecting to the one number
    // they were given.
    const std::string port = std::to_string(server->port());
    Load load(server->port(), loadClients);
    for (int i = 0; i < restarts; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(load.waitForAnswers(answersBetweenRestarts));
        ASSERT_EQ(::kill(server->pid(), SIGTERM), 0);
        // The next start is held back until a client has met a refusal, so the final check does
        // not hang on how quickly the new process binds the port.
        ASSERT_TRUE(load.waitForRefusal());
        ASSERT_EQ(server->waitExit(15000), 0);
        server = Server::start({{"-p", port, "-docs", "docs"}, tree.path()});
    }
    ASSERT_TRUE(load.waitForAnswers(answersBetweenRestarts));
    load.stop();
    report("restarts on the server's own socket", load);
    EXPECT_GT(load.refused(), 0);
}

TEST(ActivationTest, PassedSocketIsServedAndADifferentPortNamed) {
    TempTree tree;
    ManagerSocket socket;
    const std::string port = std::to_string(socket.port);
    const std::string name = "127.0.0.1:" + port;
    // The lines are the whole expected log, in order. The first shows the -p value even when the
    // socket has another port, because main logs it before listenAndServe runs: without -p,
    // Settings keeps "8080" and a second line names the real address. Port 99999 is above 65535,
    // yet the request is still answered.
    struct Row {
        const char *description;
        std::vector<std::string> args;
        std::vector<std::string> lines;
    } rows[] = {
        {"-p names its port", {"-p", port}, {"Serving on HTTP port: " + port}},
        {"-p by default",
         {},
         {"Serving on HTTP port: 8080",
          "http: serving " + name + ", the socket passed by the service manager, not port 8080"}},
        {"-p that does not resolve",
         {"-p", "99999"},
         {"Serving on HTTP port: 99999",
          "http: serving " + name + ", the socket passed by the service manager, not port 99999"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.description);
        std::vector<std::string> args = row.args;
        // Without -docs, folderWarnings would add its "docs folder not set" line and the exact
        // comparison would fail.
        args.insert(args.end(), {"-docs", "docs"});
        ServerOptions options{args, tree.path()};
        options.passedSocket = socket.fd;
        auto server = Server::start(options);
        EXPECT_EQ(exchange(socket.port, "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
        EXPECT_EQ(logMessages(server->log()), row.lines);
    }
}

// The socket unit's `ListenStream=127.0.0.1:8080`: the server listens on that one address and on
// no other, though its own socket would take every interface.
TEST(ActivationTest, PassedSocketOnOneAddressListensThereAlone) {
    TempTree tree;
    ManagerSocket socket;
    ServerOptions options{{"-docs", "docs"}, tree.path()};
    options.passedSocket = socket.fd;
    auto server = Server::start(options);
    // An answer here proves the server is up, so the refusal below cannot come from a server that
    // has not started.
    EXPECT_EQ(exchange(socket.port, "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
    const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(socket.port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1); // 127.0.0.2, also this machine
    EXPECT_NE(::connect(other, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    // A refusal, unlike a timeout, shows that the address was reached and nothing listens there.
    EXPECT_EQ(errno, ECONNREFUSED);
    ::close(other);
}

TEST(ActivationTest, PassedDescriptorThatDoesNotListenEndsTheStart) {
    TempTree tree;
    // A real TCP socket on which listen was never called, so only its state can be at fault.
    const int unbound = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ServerOptions options{{"-p", "1", "-docs", "docs"}, tree.path()};
    options.passedSocket = unbound;
    auto server = Server::start(options);
    EXPECT_EQ(server->waitExit(), 1);
    // The descriptor is 3 in the server, whatever number it has here, since passed sockets start
    // at 3. Two lines and no more also show that the server did not turn to port 1 instead.
    EXPECT_EQ(logMessages(server->log()),
              (std::vector<std::string>{
                  "Serving on HTTP port: 1",
                  "listen tcp: descriptor 3 passed by the service manager is not a listening "
                  "TCP socket"}));
    ::close(unbound);
}

} // namespace
} // namespace e2e
