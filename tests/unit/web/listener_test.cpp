// The listening socket, and the accept loop over it.
#include "web/listener.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "web/accept_loop.h"
#include "web/event_loop.h"

namespace web {
namespace {

TEST(ListenerTest, RetryDelaysDoubleToOneSecond) {
    std::string shown;
    std::chrono::milliseconds delay(0);
    for (int i = 0; i < 11; ++i) {
        delay = nextRetryDelay(delay);
        shown += formatRetryDelay(delay) + " ";
    }
    EXPECT_EQ(shown, "5ms 10ms 20ms 40ms 80ms 160ms 320ms 640ms 1s 1s 1s ");
}

// The variables count only for the process they name, and only as plain decimal numbers.
TEST(ListenerTest, PassedSocketsCountOnlyForTheProcessNamed) {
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
    auto listener = openListener(":0");
    ASSERT_TRUE(listener.has_value()) << listener.error();
    EXPECT_EQ(listener->name, "[::]:" + std::to_string(listener->port));
    UniqueFd client = connectLoopback(listener->port);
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

TEST(ListenerTest, AcceptLoopServesUntilAHardFailure) {
    auto listener = openListener(":0");
    ASSERT_TRUE(listener.has_value()) << listener.error();
    HelloHandler handler;
    auto loops = EventLoops::start(2, handler);
    ASSERT_TRUE(loops.has_value());
    UniqueFd neverStops(eventfd(0, EFD_CLOEXEC));
    std::string failure;
    std::thread acceptor([&] {
        auto served = acceptConnections(*listener, **loops, neverStops.get(), [] { return true; });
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
    std::thread acceptor([&] {
        EXPECT_TRUE(acceptConnections(*listener, **loops, stop.get(), [] { return true; }));
    });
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

} // namespace
} // namespace web
