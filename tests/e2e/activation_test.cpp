// A listening socket passed by a service manager (LISTEN_FDS): the server serves on it, names a
// -p that differs, and leaves it listening when it stops, so that a restart under load refuses
// nobody; the same restart on a socket of the server's own refuses connections.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// A socket as a service manager holds it: bound to loopback on a port the system picks, and
// kept by the test across the server processes it is passed to.
struct ManagerSocket {
    int fd = -1;
    int port = 0;

    ManagerSocket() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
            ::listen(fd, SOMAXCONN) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
            port = ntohs(address.sin_port);
        }
    }
    ~ManagerSocket() { ::close(fd); }
    ManagerSocket(const ManagerSocket &) = delete;
    ManagerSocket &operator=(const ManagerSocket &) = delete;
};

std::string fixtureFile(const std::string &relPath) {
    std::ifstream in(fixturesPath() + "/" + relPath, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Clients that each make one request per connection, over and over, until stopped, and count
// what became of each: answered whole, refused at connect, or failed in any other way.
class Load {
  public:
    Load(int port, int clients) : port_(port), expected_(fixtureFile("static/a.txt")) {
        for (int i = 0; i < clients; ++i) {
            threads_.emplace_back([this] { run(); });
        }
    }
    ~Load() { stop(); }

    void stop() {
        running_ = false;
        for (std::thread &thread : threads_) {
            thread.join();
        }
        threads_.clear();
    }

    // Waits until count more requests are answered than now, or refused, as the name says;
    // false when that takes longer than timeoutMs.
    bool waitForAnswers(long count, int timeoutMs = 10000) {
        return waitFor(answered_, answered_ + count, timeoutMs);
    }
    bool waitForRefusal(int timeoutMs = 10000) {
        return waitFor(refused_, refused_ + 1, timeoutMs);
    }

    long answered() const { return answered_; }
    long refused() const { return refused_; }
    long failed() const { return failed_; }

  private:
    enum class Outcome { Answered, Refused, Failed };

    bool waitFor(const std::atomic<long> &counter, long target, int timeoutMs) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [&] { return counter >= target; });
    }

    void run() {
        while (running_) {
            const Outcome outcome = requestOnce();
            std::lock_guard lock(mutex_);
            ++(outcome == Outcome::Answered  ? answered_
               : outcome == Outcome::Refused ? refused_
                                             : failed_);
            changed_.notify_all();
        }
    }

    Outcome requestOnce() const {
        const int fd = connectLoopback(port_);
        if (fd < 0) {
            return errno == ECONNREFUSED ? Outcome::Refused : Outcome::Failed;
        }
        const std::string request = "GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        std::string received;
        bool ended = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                     static_cast<ssize_t>(request.size());
        // The answer may wait for a whole restart; a few seconds is far more than that takes.
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (ended) {
            pollfd waiting{fd, POLLIN, 0};
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            char chunk[4096];
            ssize_t n = 0;
            if (left.count() <= 0 || ::poll(&waiting, 1, static_cast<int>(left.count())) <= 0 ||
                (n = ::recv(fd, chunk, sizeof chunk, 0)) < 0) {
                ended = false;
            } else if (n == 0) {
                break;
            } else {
                received.append(chunk, static_cast<size_t>(n));
            }
        }
        ::close(fd);
        auto response = parseResponse(received);
        return ended && response && response->status == 200 && response->body == expected_
                   ? Outcome::Answered
                   : Outcome::Failed;
    }

    const int port_;
    const std::string expected_;
    std::atomic<bool> running_{true};
    std::atomic<long> answered_{0};
    std::atomic<long> refused_{0};
    std::atomic<long> failed_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::thread> threads_;
};

constexpr int loadClients = 8;
constexpr int restarts = 3;
constexpr long answersBetweenRestarts = 200;

void report(const char *what, const Load &load) {
    std::printf("%s: %ld requests answered, %ld refused, %ld failed\n", what, load.answered(),
                load.refused(), load.failed());
}

TEST(ActivationTest, RestartOnAPassedSocketRefusesNobody) {
    TempTree tree;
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
        ASSERT_EQ(server->waitExit(15000), 0);
        EXPECT_EQ(logMessages(server->log()).back().rfind("http: SIGTERM received: ", 0), 0)
            << server->log();
        server = Server::start(options);
    }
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
    const std::string port = std::to_string(server->port());
    Load load(server->port(), loadClients);
    for (int i = 0; i < restarts; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(load.waitForAnswers(answersBetweenRestarts));
        ASSERT_EQ(::kill(server->pid(), SIGTERM), 0);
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
        args.insert(args.end(), {"-docs", "docs"});
        ServerOptions options{args, tree.path()};
        options.passedSocket = socket.fd;
        auto server = Server::start(options);
        EXPECT_EQ(exchange(socket.port, "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
        EXPECT_EQ(logMessages(server->log()), row.lines);
    }
}

TEST(ActivationTest, PassedDescriptorThatDoesNotListenEndsTheStart) {
    TempTree tree;
    const int unbound = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ServerOptions options{{"-p", "1", "-docs", "docs"}, tree.path()};
    options.passedSocket = unbound;
    auto server = Server::start(options);
    EXPECT_EQ(server->waitExit(), 1);
    EXPECT_EQ(logMessages(server->log()),
              (std::vector<std::string>{
                  "Serving on HTTP port: 1",
                  "listen tcp: descriptor 3 passed by the service manager is not a listening "
                  "TCP socket"}));
    ::close(unbound);
}

} // namespace
} // namespace e2e
