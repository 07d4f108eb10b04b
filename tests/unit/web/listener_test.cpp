// The listening socket, and the accept loop over it.
#include "web/listener.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "web/accept_loop.h"
#include "web/event_loop.h"

namespace web {
namespace {

TEST(ListenerTest, RetryDelaysDoubleToOneSecond) {
    std::string shown;
    // Zero stands for no delay so far and leads to 5ms. Each result is fed back in, and after
    // 640ms the doubled 1280ms is cut to one second.
    std::chrono::milliseconds delay(0);
    for (int i = 0; i < 11; ++i) {
        delay = nextRetryDelay(delay);
        shown += formatRetryDelay(delay) + " ";
    }
    EXPECT_EQ(shown, "5ms 10ms 20ms 40ms 80ms 160ms 320ms 640ms 1s 1s 1s ");
}

// The variables count only for the process they name, and only as plain decimal numbers.
TEST(ListenerTest, PassedSocketsCountOnlyForTheProcessNamed) {
    // A null pointer stands for a variable that is not set. A leading zero is accepted, but a
    // sign, a space or a trailing letter is not, and a number too large for 64 bits gives 0
    // instead of a wrapped count.
    const struct {
        const char *pid;
        const char *fds;
        int count;
    } rows[] = {
        {"4242", "1", 1},  {"4242", "2", 2},
        {"4242", "0", 0},  {"4343", "1", 0},
        {nullptr, "1", 0}, {"4242", nullptr, 0},
        {"", "1", 0},      {"4242", "", 0},
        {"+4242", "1", 0}, {"4242 ", "1", 0},
        {"4242", "-1", 0}, {"4242", "1x", 0},
        {"04242", "1", 1}, {"4242", "99999999999999999999", 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.pid ? row.pid : "(unset)") + " / " +
                     (row.fds ? row.fds : "(unset)"));
        EXPECT_EQ(passedSocketCount(row.pid, row.fds, 4242), row.count);
    }
}

int intOption(int fd, int level, int name) {
    int value = -1;
    socklen_t length = sizeof value;
    EXPECT_EQ(getsockopt(fd, level, name, &value, &length), 0);
    return value;
}

// The port is in host byte order. On Linux connect returns once the kernel has queued the
// connection, before it is accepted, so one thread can connect first and accept afterwards.
UniqueFd connectLoopback(uint16_t port) {
    UniqueFd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(client.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    return client;
}

// The options are set once on the listening socket; this is the proof that Linux hands them on
// to every accepted socket.
TEST(ListenerTest, AcceptedSocketsInheritTheConnectionOptions) {
    // Port 0 lets the kernel choose a free one, so tests can run side by side; listener->port
    // holds the choice.
    auto listener = openListener(":0");
    ASSERT_TRUE(listener.has_value()) << listener.error();
    EXPECT_EQ(listener->name, "[::]:" + std::to_string(listener->port));
    UniqueFd client = connectLoopback(listener->port);
    // Accepted directly, without the accept loop, so the options found below can come only from
    // the listening socket.
    UniqueFd accepted(accept4(listener->socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted.valid());
    EXPECT_NE(intOption(accepted.get(), IPPROTO_TCP, TCP_NODELAY), 0);
    EXPECT_NE(intOption(accepted.get(), SOL_SOCKET, SO_KEEPALIVE), 0);
    EXPECT_EQ(intOption(accepted.get(), IPPROTO_TCP, TCP_KEEPIDLE), 15);
    EXPECT_EQ(intOption(accepted.get(), IPPROTO_TCP, TCP_KEEPINTVL), 15);
}

class HelloHandler : public Handler {
  public:
    void serve(Response &response, Request &request) override {
        response.write("hello " + std::string(request.peer.substr(0, 10)));
    }
};

// Waits for nothing but the acceptor's failure.
class NeverStops : public Supervisor {
  public:
    int prepare(std::vector<pollfd> &) override { return -1; }
    Verdict handle(std::span<const pollfd>) override { return Verdict::Stop; }
};

// Stops once fd turns readable.
class StopWhenReadable : public Supervisor {
  public:
    explicit StopWhenReadable(int fd) : fd_(fd) {}
    int prepare(std::vector<pollfd> &watched) override {
        watched.push_back({fd_, POLLIN, 0});
        return -1;
    }
    Verdict handle(std::span<const pollfd> watched) override {
        return !watched.empty() && watched[0].revents != 0 ? Verdict::Stop : Verdict::GoOn;
    }

  private:
    int fd_;
};

TEST(ListenerTest, AcceptLoopServesUntilAHardFailure) {
    auto listener = openListener(":0");
    ASSERT_TRUE(listener.has_value()) << listener.error();
    HelloHandler handler;
    auto loops = EventLoops::start(2, handler);
    ASSERT_TRUE(loops.has_value());
    NeverStops supervisor;
    std::string failure;
    std::thread acceptor([&] {
        auto served = acceptConnections(*listener, **loops, supervisor);
        failure = served ? "" : served.error();
    });

    for (int i = 0; i < 4; ++i) {
        UniqueFd client = connectLoopback(listener->port);
        const std::string request = "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
        ASSERT_EQ(send(client.get(), request.data(), request.size(), 0),
                  static_cast<ssize_t>(request.size()));
        std::string answer;
        char chunk[4096];
        ssize_t n;
        while ((n = recv(client.get(), chunk, sizeof chunk, 0)) > 0) {
            answer.append(chunk, static_cast<size_t>(n));
        }
        // An IPv4 peer on the dual-stack socket shows its IPv4 address.
        EXPECT_NE(answer.find("hello 127.0.0.1"), std::string::npos) << answer;
    }
    // A listening socket shut down makes accept fail with EINVAL, which is not transient.
    shutdown(listener->socket.get(), SHUT_RDWR);
    acceptor.join();
    EXPECT_EQ(failure, "accept tcp " + listener->name + ": accept4: invalid argument");
}

// Connecting is refused only once keep-alive has ended on every loop, so a client that finds
// itself refused knows that the request it completes on an open connection is its last there,
// whenever the loop gets to the stop.
TEST(ListenerTest, StopEndsKeepAliveBeforeConnectingIsRefused) {
    auto listener = openListener(":0");
    ASSERT_TRUE(listener.has_value()) << listener.error();
    HelloHandler handler;
    auto loops = EventLoops::start(1, handler);
    ASSERT_TRUE(loops.has_value());
    UniqueFd stop(eventfd(0, EFD_CLOEXEC));
    StopWhenReadable supervisor(stop.get());
    std::thread acceptor([&] { EXPECT_TRUE(acceptConnections(*listener, **loops, supervisor)); });
    UniqueFd client = connectLoopback(listener->port);
    // Reads that would wait for good end, failing the test, rather than hang it.
    const timeval hangLimit{20 * TRIHTTPD_TIME_SCALE, 0};
    ASSERT_EQ(setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &hangLimit, sizeof hangLimit), 0);
    const std::string head = "GET / HTTP/1.1\r\nHost: h\r\n";
    std::string answer;
    char chunk[4096];
    ssize_t n = 0;
    // A first exchange, so that the loop holds the connection before the stop.
    const std::string first = head + "\r\n";
    ASSERT_EQ(send(client.get(), first.data(), first.size(), 0),
              static_cast<ssize_t>(first.size()));
    while (answer.find("hello 127.0.0.1") == std::string::npos &&
           (n = recv(client.get(), chunk, sizeof chunk, 0)) > 0) {
        answer.append(chunk, static_cast<size_t>(n));
    }
    EXPECT_EQ(answer.find("Connection: close"), std::string::npos) << answer;
    answer.clear();
    ASSERT_EQ(send(client.get(), head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    const uint64_t one = 1;
    ASSERT_EQ(write(stop.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
    acceptor.join();
    ASSERT_EQ(send(client.get(), "\r\n", 2, 0), 2);
    while ((n = recv(client.get(), chunk, sizeof chunk, 0)) > 0) {
        answer.append(chunk, static_cast<size_t>(n));
    }
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("hello 127.0.0.1"), std::string::npos) << answer;
}

// Small answers, a large one that outlasts the socket buffers, and one made off the loop.
class MixedHandler : public Handler {
  public:
    void serve(Response &response, Request &request) override {
        if (request.path == "/large") {
            response.write(std::string(1 << 20, 'l'));
        } else if (request.path == "/off-loop") {
            response.finishOffLoop([](Response &later) { later.write("made off the loop"); });
        } else {
            response.write("small");
        }
    }
};

// Reads until the server closes or resets, and gives what came; a read that waits out the hang
// limit sets hung.
std::string readToEnd(int fd, bool &hung) {
    std::string bytes;
    char chunk[65536];
    ssize_t n;
    while ((n = recv(fd, chunk, sizeof chunk, 0)) > 0) {
        bytes.append(chunk, static_cast<size_t>(n));
    }
    hung = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    return bytes;
}

// What a client of the test below does.
enum class Plan {
    AskAndRead,
    AskAndReset,       // at a random moment
    OffLoopAndReset,   // at a random moment, while its answer may be made off the loop
    LargeAndReset,     // after the first bytes of an answer that fills the socket
    PipelineAndRead,   // two requests at once
    HalfHeadUntilStop, // the rest of the head once the stop has come
    NothingUntilStop,  // a whole request once the stop has come
};
constexpr int planCount = 7;

// One client following its plan, until the server ends its connection. A connection whose
// handshake the listener's shutdown overtook is unknown to the server, which resets it only when
// a byte comes, so every plan that waits for the end has sent one by then.
void followPlan(uint16_t port, Plan plan, unsigned pause, const std::function<void()> &started,
                const std::function<void()> &awaitStop) {
    UniqueFd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Refused once the stop has come, like any client after it.
    if (connect(client.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        started();
        return;
    }
    const timeval hangLimit{20 * TRIHTTPD_TIME_SCALE, 0};
    setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &hangLimit, sizeof hangLimit);
    const auto sendText = [&](const std::string &text) {
        (void)send(client.get(), text.data(), text.size(), MSG_NOSIGNAL);
    };
    const std::string path = plan == Plan::LargeAndReset     ? "/large"
                             : plan == Plan::OffLoopAndReset ? "/off-loop"
                                                             : "/small";
    const std::string head = "GET " + path + " HTTP/1.1\r\nHost: h\r\n";
    switch (plan) {
    case Plan::HalfHeadUntilStop:
        sendText(head);
        break;
    case Plan::NothingUntilStop:
        break;
    case Plan::PipelineAndRead:
        sendText(head + "\r\n" + head + "\r\n");
        break;
    default:
        sendText(head + "\r\n");
        break;
    }
    started();
    switch (plan) {
    case Plan::AskAndReset:
    case Plan::OffLoopAndReset:
        for (unsigned spin = 0; spin < pause; ++spin) {
            std::this_thread::yield();
        }
        break;
    case Plan::LargeAndReset: {
        char some[4096];
        (void)recv(client.get(), some, sizeof some, 0);
        break;
    }
    case Plan::HalfHeadUntilStop:
    case Plan::NothingUntilStop:
        awaitStop();
        sendText(plan == Plan::NothingUntilStop ? head + "\r\n" : "\r\n");
        [[fallthrough]];
    case Plan::AskAndRead:
    case Plan::PipelineAndRead: {
        bool hung = false;
        const std::string answers = readToEnd(client.get(), hung);
        EXPECT_FALSE(hung) << "plan " << static_cast<int>(plan) << ": " << answers.size()
                           << " bytes";
        EXPECT_TRUE(answers.empty() || answers.starts_with("HTTP/1.1 ")) << answers;
        return;
    }
    }
    const linger now{1, 0};
    setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
}

// The stop comes while clients ask, read, leave requests half sent, wait and reset at any
// moment; every loop still runs out of connections well within the grace, and every client that
// stays finds its connection ended.
TEST(ListenerTest, StopAmidClientsThatResetEndsEveryConnection) {
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    for (int round = 0; round < 3; ++round) {
        auto listener = openListener(":0");
        ASSERT_TRUE(listener.has_value()) << listener.error();
        MixedHandler handler;
        auto loops = EventLoops::start(2, handler);
        ASSERT_TRUE(loops.has_value());
        UniqueFd stop(eventfd(0, EFD_CLOEXEC));
        StopWhenReadable supervisor(stop.get());
        std::thread acceptor(
            [&] { EXPECT_TRUE(acceptConnections(*listener, **loops, supervisor)); });
        constexpr int clientCount = 48;
        std::mutex mutex;
        std::condition_variable changed;
        int started = 0;
        bool stopped = false;
        const auto onStarted = [&] {
            std::lock_guard lock(mutex);
            ++started;
            changed.notify_all();
        };
        const auto awaitStop = [&] {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return stopped; });
        };
        std::vector<std::thread> clients;
        for (int i = 0; i < clientCount; ++i) {
            clients.emplace_back(followPlan, listener->port,
                                 static_cast<Plan>(random() % planCount),
                                 static_cast<unsigned>(random() % 2000), onStarted, awaitStop);
        }
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return started >= clientCount / 2; });
        }
        const uint64_t one = 1;
        ASSERT_EQ(write(stop.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
        acceptor.join();
        {
            std::lock_guard lock(mutex);
            stopped = true;
            changed.notify_all();
        }
        const auto grace = std::chrono::milliseconds(20000 * TRIHTTPD_TIME_SCALE);
        EXPECT_EQ((*loops)->drain(grace, [](size_t) {}), 0U);
        for (auto &client : clients) {
            client.join();
        }
    }
}

} // namespace
} // namespace web
