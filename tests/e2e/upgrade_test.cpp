// The upgrade on SIGUSR2: the binary started again on the same socket, the old process stopping
// only once the new one serves, so that load meets no refusal and no failure and a download in
// progress ends whole; a new binary that fails to start leaves the old one serving.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/load.h"

namespace e2e {
namespace {

constexpr const char *servesLine = " serves: stopping gracefully, ";

// The socket the server is given: its own, or one held by the test as a service manager would.
enum class SocketKind { Own, Passed };

struct Socketed {
    std::unique_ptr<ManagerSocket> held;
    ServerOptions options;

    Socketed(SocketKind kind, const TempTree &tree) : options{{"-docs", "docs"}, tree.path()} {
        if (kind == SocketKind::Passed) {
            held = std::make_unique<ManagerSocket>();
            options.passedSocket = held->fd;
        }
    }
};

// Sends SIGUSR2 and waits for the old process's line that the new one serves; gives the new
// one's pid, or -1 when the line does not come.
pid_t upgrade(Server &server) {
    const size_t from = server.log().size();
    if (::kill(server.pid(), SIGUSR2) != 0 || !server.waitForLog(servesLine, hangLimitMs(), from)) {
        return -1;
    }
    const std::string log = server.log();
    const size_t at = log.find("http: new process ", from);
    return at == std::string::npos ? -1 : std::atoi(log.c_str() + at + 18);
}

TEST(UpgradeTest, UpgradesUnderLoadRefuseAndFailNobody) {
    OrphanAdoption adoption;
    constexpr int upgrades = 3;
    constexpr long answersBetween = 200;
    for (SocketKind kind : {SocketKind::Own, SocketKind::Passed}) {
        SCOPED_TRACE(kind == SocketKind::Own ? "its own socket" : "a passed socket");
        TempTree tree;
        Socketed socketed(kind, tree);
        std::vector<std::unique_ptr<Server>> chain;
        chain.push_back(Server::start(socketed.options));
        const int port = chain.back()->port();
        Load closing(port, 4, Load::Connections::OnePerRequest);
        Load keptAlive(port, 4, Load::Connections::KeptAlive);
        for (int i = 0; i < upgrades; ++i) {
            SCOPED_TRACE(i);
            ASSERT_TRUE(closing.waitForAnswers(answersBetween));
            ASSERT_TRUE(keptAlive.waitForAnswers(answersBetween));
            Server &old = *chain.back();
            const pid_t next = upgrade(old);
            ASSERT_GT(next, 0) << old.log();
            chain.push_back(old.successor(next));
            ASSERT_EQ(old.waitExit(), 0) << old.log();
        }
        ASSERT_TRUE(closing.waitForAnswers(answersBetween));
        ASSERT_TRUE(keptAlive.waitForAnswers(answersBetween));
        closing.stop();
        keptAlive.stop();
        std::printf("%d upgrades on %s: Connection: close %ld answered, %ld refused, %ld failed; "
                    "kept alive %ld answered, %ld refused, %ld failed, %ld sent again\n",
                    upgrades, kind == SocketKind::Own ? "its own socket" : "a passed socket",
                    closing.answered(), closing.refused(), closing.failed(), keptAlive.answered(),
                    keptAlive.refused(), keptAlive.failed(), keptAlive.retried());
        EXPECT_EQ(closing.refused() + keptAlive.refused(), 0);
        EXPECT_EQ(closing.failed() + keptAlive.failed(), 0);
        EXPECT_EQ(chain.back()->waitExit(0), -1) << "the last process serves on";
        while (!chain.empty()) {
            chain.pop_back(); // the successors before the server that holds the log
        }
    }
}

// Clients that reset their connections at random moments of their exchange, until stopped.
class Resetters {
  public:
    Resetters(int port, int clients) {
        for (int i = 0; i < clients; ++i) {
            threads_.emplace_back([this, port, i] { run(port, static_cast<unsigned>(i + 1)); });
        }
    }
    ~Resetters() {
        running_ = false;
        for (std::thread &thread : threads_) {
            thread.join();
        }
    }

  private:
    void run(int port, unsigned seed) {
        std::minstd_rand random(seed);
        while (running_) {
            const int fd = connectLoopback(port);
            if (fd < 0) {
                continue;
            }
            // 0: before the request; 1: within it; 2: after it; 3: after the answer's first bytes.
            const unsigned moment = random() % 4;
            const std::string request = random() % 2 == 0
                                            ? "GET /large.bin HTTP/1.1\r\nHost: x\r\n\r\n"
                                            : "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n";
            const size_t sent = moment == 0 ? 0 : moment == 1 ? request.size() / 2 : request.size();
            (void)!::send(fd, request.data(), sent, MSG_NOSIGNAL);
            if (moment == 3) {
                char bytes[4096];
                pollfd readable{fd, POLLIN, 0};
                if (::poll(&readable, 1, hangLimitMs()) > 0) {
                    (void)!::recv(fd, bytes, sizeof bytes, 0);
                }
            }
            const linger reset{1, 0};
            (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            ::close(fd);
        }
    }

    std::atomic<bool> running_{true};
    std::vector<std::thread> threads_;
};

TEST(UpgradeTest, ClientsResettingAcrossUpgradesLeaveEachProcessWhole) {
    OrphanAdoption adoption;
    TempTree tree;
    tree.write("static/large.bin", std::string(4 << 20, 'x'));
    std::vector<std::unique_ptr<Server>> chain;
    chain.push_back(Server::start({{"-docs", "docs"}, tree.path()}));
    const int port = chain.back()->port();
    {
        Resetters resetters(port, 8);
        Load load(port, 2);
        // Each fork is a moment when the connections reset then live on in the new process.
        constexpr int upgrades = 10;
        for (int i = 0; i < upgrades; ++i) {
            SCOPED_TRACE(i);
            ASSERT_TRUE(load.waitForAnswers(50));
            Server &old = *chain.back();
            const pid_t next = upgrade(old);
            ASSERT_GT(next, 0) << old.log();
            chain.push_back(old.successor(next));
            // A sanitizer's finding ends the process with another status.
            EXPECT_EQ(old.waitExit(), 0) << old.log();
        }
        ASSERT_TRUE(load.waitForAnswers(50));
        load.stop();
        EXPECT_EQ(load.failed() + load.refused(), 0);
    }
    EXPECT_EQ(exchange(port, "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
    ASSERT_EQ(::kill(chain.back()->pid(), SIGTERM), 0);
    EXPECT_EQ(chain.back()->waitExit(), 0) << chain.back()->log();
    EXPECT_EQ(chain.back()->log().find("panic"), std::string::npos) << chain.back()->log();
    while (!chain.empty()) {
        chain.pop_back();
    }
}

// A download with a small receive window, so that its answer is still being sent.
class Download {
  public:
    Download(int port, const std::string &target) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int window = 32 * 1024;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const std::string request = "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
                     ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) ==
                         static_cast<ssize_t>(request.size());
    }
    ~Download() { ::close(fd_); }

    // Reads until at least bytes have come, or the answer is whole; false on a close or timeout.
    bool readAtLeast(size_t bytes) {
        while (received_.size() < bytes && !parseResponse(received_)) {
            pollfd readable{fd_, POLLIN, 0};
            char chunk[65536];
            if (::poll(&readable, 1, hangLimitMs()) <= 0) {
                return false;
            }
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) {
                return false;
            }
            received_.append(chunk, static_cast<size_t>(n));
        }
        return connected_;
    }
    std::optional<HttpResponse> response() const { return parseResponse(received_); }

  private:
    int fd_ = -1;
    bool connected_ = false;
    std::string received_;
};

TEST(UpgradeTest, NewRequestDuringAnUpgradeIsAnsweredWhileADownloadGoesOn) {
    OrphanAdoption adoption;
    for (SocketKind kind : {SocketKind::Own, SocketKind::Passed}) {
        SCOPED_TRACE(kind == SocketKind::Own ? "its own socket" : "a passed socket");
        TempTree tree;
        std::string big(24 << 20, '\0');
        for (size_t i = 0; i < big.size(); ++i) {
            big[i] = static_cast<char>('a' + i * 7 % 26);
        }
        tree.write("static/big.bin", big);
        Socketed socketed(kind, tree);
        auto server = Server::start(socketed.options);
        Download download(server->port(), "/big.bin");
        ASSERT_TRUE(download.readAtLeast(65536));

        const pid_t next = upgrade(*server);
        ASSERT_GT(next, 0) << server->log();
        auto successor = server->successor(next);
        EXPECT_TRUE(server->waitForLog(std::string(servesLine) + "1 answer in progress"))
            << server->log();
        const HttpResponse answer =
            exchange(server->port(), "GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(server->waitExit(0), -1) << "answered while the old process still sends";

        ASSERT_TRUE(download.readAtLeast(big.size() + 1));
        const auto whole = download.response();
        ASSERT_TRUE(whole);
        EXPECT_EQ(whole->status, 200);
        EXPECT_TRUE(whole->body == big) << whole->body.size() << " of " << big.size() << " bytes";
        EXPECT_EQ(server->waitExit(), 0);
        EXPECT_EQ(server->log().find("cut"), std::string::npos) << server->log();
        successor.reset();
    }
}

TEST(UpgradeTest, FailedStartOfTheNewBinaryLeavesTheOldServing) {
    OrphanAdoption adoption;
    TempTree tree;
    tree.mkdir("bin");
    const std::string binary = tree.path() + "/bin/trihttpd";
    std::filesystem::copy_file(binaryPath(), binary);
    ServerOptions options{{"-docs", "docs"}, tree.path()};
    options.binary = binary;
    auto server = Server::start(options);
    // Put in place as a package does: a new file renamed over the old, which runs on.
    const auto replaceBinary = [&](const std::function<void(const std::string &)> &make) {
        const std::string next = tree.path() + "/bin/next";
        make(next);
        std::filesystem::rename(next, binary);
    };
    struct Row {
        const char *description;
        std::string content;
        mode_t mode;
        bool isStarted;  // a "SIGUSR2 received: new process" line comes first
        std::string why; // after "http: upgrade failed: "
    } rows[] = {
        {"not executable", "not a program\n", 0644, false,
         "start " + binary + ": execve: permission denied"},
        {"exits before it serves", "#!/bin/sh\nexit 3\n", 0755, true,
         "exited with status 3 before it served"},
        {"killed before it serves", "#!/bin/sh\nkill -KILL $$\n", 0755, true,
         "was killed by SIGKILL before it served"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.description);
        replaceBinary([&](const std::string &path) {
            std::ofstream(path, std::ios::binary) << row.content;
            ::chmod(path.c_str(), row.mode);
        });
        const size_t from = server->log().size();
        ASSERT_EQ(::kill(server->pid(), SIGUSR2), 0);
        ASSERT_TRUE(server->waitForLog("; serving on", hangLimitMs(), from)) << server->log();
        const std::vector<std::string> lines = logMessages(server->log().substr(from));
        ASSERT_EQ(lines.size(), row.isStarted ? 2u : 1u) << server->log();
        EXPECT_EQ(lines[0].rfind(row.isStarted ? "http: SIGUSR2 received: new process "
                                               : "http: upgrade failed: ",
                                 0),
                  0)
            << lines[0];
        EXPECT_EQ(lines.back().rfind("http: upgrade failed: ", 0), 0) << lines.back();
        EXPECT_NE(lines.back().find(row.why + "; serving on"), std::string::npos) << lines.back();
        EXPECT_EQ(exchange(server->port(), "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
    }
    // After failures, a working binary takes over.
    replaceBinary([&](const std::string &path) { std::filesystem::copy_file(binaryPath(), path); });
    const pid_t next = upgrade(*server);
    ASSERT_GT(next, 0) << server->log();
    auto successor = server->successor(next);
    EXPECT_EQ(server->waitExit(), 0);
    EXPECT_EQ(exchange(server->port(), "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
    successor.reset();
}

// Under a service manager each new process names itself the main one before the old one stops,
// and takes the watchdog over; an old one says nothing of its stop, which is not the service's.
TEST(UpgradeTest, NewProcessBecomesTheServiceManagersMainProcess) {
    OrphanAdoption adoption;
    TempTree tree;
    NotifyListener manager;
    ServerOptions options{{"-docs", "docs"}, tree.path()};
    options.environment = {manager.variable(), "WATCHDOG_USEC=400000"};
    options.ownsWatchdog = true;
    std::vector<std::unique_ptr<Server>> chain;
    chain.push_back(Server::start(options));
    ASSERT_TRUE(manager.waitFor("READY=1", chain.back()->pid()));
    // Twice: each process has a WATCHDOG_PID of its own, which its successor's must replace.
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        Server &old = *chain.back();
        const pid_t next = upgrade(old);
        ASSERT_GT(next, 0) << old.log();
        chain.push_back(old.successor(next));
        const auto ready = manager.waitFor("MAINPID=", next);
        ASSERT_TRUE(ready);
        EXPECT_EQ(ready->text.rfind("MAINPID=" + std::to_string(next) + "\nREADY=1\nSTATUS=", 0), 0)
            << ready->text;
        ASSERT_EQ(old.waitExit(), 0);
        EXPECT_TRUE(manager.waitFor("WATCHDOG=1", next));
    }
    ASSERT_EQ(::kill(chain.back()->pid(), SIGTERM), 0);
    ASSERT_TRUE(manager.waitFor("STOPPING=1", chain.back()->pid()));
    EXPECT_EQ(chain.back()->waitExit(), 0);
    EXPECT_EQ(std::ranges::count_if(manager.received(),
                                    [](const NotifyListener::Notification &datagram) {
                                        return datagram.text.find("STOPPING=1") !=
                                               std::string::npos;
                                    }),
              1)
        << "an old process said it stops";
    while (!chain.empty()) {
        chain.pop_back();
    }
}

} // namespace
} // namespace e2e
