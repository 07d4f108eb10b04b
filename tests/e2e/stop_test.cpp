// Stopping as the operator and the peers see it: SIGTERM or SIGQUIT refuses new connections at
// once, closes idle ones, lets answers in progress finish, says so and exits 0; a second one or
// SIGINT cuts at once; SIGHUP and SIGUSR1 are logged and change nothing.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

// Far more than the socket buffers of both ends hold, so a client that does not read keeps the
// server in the middle of sending it. Each block differs, so a block lost or sent twice shows.
// The stop's grace is the server's own 10 s, so a slower build sends less: its client then reads
// the answer as far within the grace as a release build's does.
std::string largeContent() {
    constexpr size_t blockSize = 65536;
    const size_t blocks = std::max<size_t>(512 / static_cast<size_t>(timeScale()), 128);
    std::string content;
    content.reserve(blockSize * blocks);
    for (size_t block = 0; block < blocks; ++block) {
        content += std::to_string(block);
        content.resize(content.size() + blockSize - std::to_string(block).size(),
                       static_cast<char>('a' + block % 26));
    }
    return content;
}

const std::string getLarge = "GET /large.bin HTTP/1.1\r\nHost: x\r\n\r\n";

// A stopped server with a download that its client has not begun to read.
struct StalledDownload {
    TempTree tree;
    std::unique_ptr<Server> server;
    std::unique_ptr<Client> client;

    explicit StalledDownload(const std::string &content) {
        tree.write("static/large.bin", content);
        server = Server::start({{}, tree.path()});
        client = std::make_unique<Client>(server->port());
        client->send(getLarge);
        // The answer has begun; as the client reads nothing, the server soon waits on it.
        EXPECT_TRUE(client->awaitBytes());
    }
};

// The lines the server has written since it began serving.
std::vector<std::string> linesAfterServing(Server &server) {
    std::vector<std::string> lines = logMessages(server.log());
    while (!lines.empty() && lines.front().rfind("Serving on HTTP port", 0) != 0) {
        lines.erase(lines.begin());
    }
    if (!lines.empty()) {
        lines.erase(lines.begin());
    }
    return lines;
}

std::string stopLine(const char *signal, const char *inProgress) {
    return std::string("http: ") + signal + " received: stopping gracefully, " + inProgress +
           " in progress";
}

TEST(StopTest, AnswerInFlightArrivesWholeWhileNewConnectionsAreRefused) {
    const std::string content = largeContent();
    for (const auto &[signal, name] : {std::pair{SIGTERM, "SIGTERM"}, {SIGQUIT, "SIGQUIT"}}) {
        SCOPED_TRACE(name);
        StalledDownload download(content);
        ASSERT_EQ(::kill(download.server->pid(), signal), 0);
        ASSERT_TRUE(download.server->waitForLog(stopLine(name, "1 answer")));

        EXPECT_EQ(download.server->waitExit(0), -1) << "exited with an answer still being sent";
        EXPECT_FALSE(Client(download.server->port()).connected());

        auto response = download.client->readResponse();
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->body.size(), content.size());
        EXPECT_TRUE(response->body == content);
        EXPECT_TRUE(download.client->closedByPeer());
        EXPECT_EQ(download.server->waitExit(), 0);
        EXPECT_EQ(linesAfterServing(*download.server),
                  (std::vector<std::string>{stopLine(name, "1 answer")}));
    }
}

// Signals that ask other servers to reload or to reopen their logs change nothing here.
TEST(StopTest, HangupAndUserSignalAreLoggedAndServingGoesOn) {
    TempTree tree;
    auto server = Server::start({{}, tree.path()});
    Client keptOpen(server->port());
    ASSERT_TRUE(keptOpen.send("GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(keptOpen.readResponse().has_value());
    const std::vector<std::string> lines = {"http: SIGHUP ignored: nothing to reload",
                                            "http: SIGUSR1 ignored: no log file to reopen"};
    ASSERT_EQ(::kill(server->pid(), SIGHUP), 0);
    ASSERT_TRUE(server->waitForLog(lines[0]));
    ASSERT_EQ(::kill(server->pid(), SIGUSR1), 0);
    ASSERT_TRUE(server->waitForLog(lines[1]));

    EXPECT_EQ(server->waitExit(0), -1);
    ASSERT_TRUE(keptOpen.send("GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto response = keptOpen.readResponse();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(exchange(server->port(), "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
    EXPECT_EQ(linesAfterServing(*server), lines);
}

TEST(StopTest, IdleConnectionsAreClosedAndTheExitIsPrompt) {
    TempTree tree;
    auto server = Server::start({{}, tree.path()});
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(std::make_unique<Client>(server->port()));
        ASSERT_TRUE(clients.back()->send("GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
        auto response = clients.back()->readResponse();
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->header("Connection"), "");
    }
    // One that never sent a request is idle too, once the server holds it.
    clients.push_back(std::make_unique<Client>(server->port()));
    ASSERT_TRUE(server->waitForConnections(clients.size()));

    ASSERT_EQ(::kill(server->pid(), SIGTERM), 0);
    for (size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(clients[i]->closedByPeer());
    }
    EXPECT_EQ(server->waitExit(), 0);
    // One line, as nothing was cut.
    EXPECT_EQ(linesAfterServing(*server),
              (std::vector<std::string>{stopLine("SIGTERM", "0 answers")}));
}

// A request half read when the stop comes is still answered, and told the connection closes.
TEST(StopTest, RequestBegunBeforeTheStopIsAnsweredThenClosed) {
    TempTree tree;
    auto server = Server::start({{}, tree.path()});
    Client client(server->port());
    ASSERT_TRUE(client.send("GET /a.txt HTTP/1.1\r\nHost: x\r\n"));
    // Stopped only once the server has taken the connection and read what came.
    ASSERT_TRUE(server->waitForConnections(1));
    ASSERT_TRUE(server->waitUntilReadAll());
    ASSERT_EQ(::kill(server->pid(), SIGTERM), 0);
    ASSERT_TRUE(server->waitUntilNotListening());
    ASSERT_TRUE(client.send("\r\n"));

    auto response = client.readResponse();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->header("Connection"), "close");
    EXPECT_TRUE(client.closedByPeer());
    EXPECT_EQ(server->waitExit(), 0);
}

TEST(StopTest, SecondTermOrAnInterruptEndsAtOnce) {
    const std::string content = largeContent();
    struct Row {
        const char *description;
        std::vector<int> signals;
        int exitStatus;
    } rows[] = {
        {"SIGTERM twice", {SIGTERM, SIGTERM}, 128 + SIGTERM},
        // Ended as by SIGTERM: SIGQUIT's own default would dump core.
        {"SIGQUIT twice", {SIGQUIT, SIGQUIT}, 128 + SIGTERM},
        {"SIGTERM, then SIGQUIT", {SIGTERM, SIGQUIT}, 128 + SIGTERM},
        {"SIGINT", {SIGINT}, 128 + SIGINT},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.description);
        StalledDownload download(content);
        for (int signal : row.signals) {
            // The stalled answer holds the stop for its whole grace period, so a second signal
            // sent once the first is handled meets a server still stopping.
            ASSERT_EQ(download.server->waitExit(0), -1) << "ended before the signal was sent";
            ASSERT_EQ(::kill(download.server->pid(), signal), 0);
            // Two signals at once would be one: the second comes once the first is handled.
            ASSERT_TRUE(download.server->waitUntilNotListening());
        }
        EXPECT_EQ(download.server->waitExit(), row.exitStatus);
    }
}

// A client that never reads its answer holds the stop for the grace period only.
TEST(StopTest, StalledAnswerIsCutAfterTheGracePeriodWithStatusZero) {
    StalledDownload download(largeContent());
    ASSERT_EQ(::kill(download.server->pid(), SIGTERM), 0);
    EXPECT_EQ(download.server->waitExit(2000), -1) << "did not wait for the answer";
    EXPECT_EQ(download.server->waitExit(), 0);
    EXPECT_EQ(linesAfterServing(*download.server),
              (std::vector<std::string>{stopLine("SIGTERM", "1 answer"),
                                        "http: stop deadline of 10s reached: 1 answer cut"}));
}

} // namespace
} // namespace e2e
