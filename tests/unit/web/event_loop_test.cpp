// The event loops' heartbeat: each loop publishes its figures on a timer of its own, and a loop
// held by its work stops beating while the others go on.
#include "web/event_loop.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "web/accept_loop.h"
#include "web/listener.h"

namespace web {
namespace {

// Holds the loop that serves a request until released.
class HoldingHandler : public Handler {
  public:
    void serve(Response &response, Request &) override {
        held_.set_value();
        release_.wait();
        response.write("released");
    }
    void waitUntilHeld() { held_.get_future().wait(); }
    void release() { releasing_.set_value(); }

  private:
    std::promise<void> held_;
    std::promise<void> releasing_;
    std::shared_future<void> release_ = releasing_.get_future().share();
};

class StopOnRequest : public Supervisor {
  public:
    explicit StopOnRequest(int fd) : fd_(fd) {}
    int prepare(std::vector<pollfd> &watched) override {
        watched.push_back({fd_, POLLIN, 0});
        return -1;
    }
    Verdict handle(std::span<const pollfd>) override { return Verdict::Stop; }

  private:
    int fd_;
};

// Until holds(figures) or a limit far beyond a working run, calling figures() no more often
// than every few milliseconds, so that a loop beating every millisecond beats in between.
bool figuresUntil(EventLoops &loops,
                  const std::function<bool(const EventLoops::Figures &)> &holds) {
    for (int i = 0; i < 20000; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (holds(loops.figures())) {
            return true;
        }
    }
    return false;
}

TEST(EventLoopTest, LoopHeldByItsWorkStopsBeatingAndTheOthersGoOn) {
    auto listener = openListener(":0");
    ASSERT_TRUE(listener.has_value()) << listener.error();
    HoldingHandler handler;
    auto loops = EventLoops::start(2, handler, std::chrono::milliseconds(1));
    ASSERT_TRUE(loops.has_value());
    int stop[2];
    ASSERT_EQ(::pipe(stop), 0);
    StopOnRequest supervisor(stop[0]);
    std::thread accepting([&] { (void)acceptConnections(*listener, **loops, supervisor); });

    EXPECT_TRUE(
        figuresUntil(**loops, [](const auto &figures) { return figures.silentLoops == 0; }));
    const int client = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = htons(listener->port);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    const std::string request = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
    ASSERT_EQ(::send(client, request.data(), request.size(), 0),
              static_cast<ssize_t>(request.size()));
    handler.waitUntilHeld();
    // The held loop may or may not have beaten between its accept and the request's arrival,
    // so its figures may or may not count the connection yet; only its silence is certain.
    EXPECT_TRUE(figuresUntil(**loops, [](const auto &figures) { return figures.silentLoops == 1; }))
        << "the held loop goes on beating";

    handler.release();
    EXPECT_TRUE(figuresUntil(**loops, [](const auto &figures) {
        return figures.silentLoops == 0 && figures.answers == 1 && figures.connections == 1;
    }));
    ::close(client);
    ASSERT_EQ(::write(stop[1], "x", 1), 1);
    accepting.join();
    ::close(stop[0]);
    ::close(stop[1]);
}

} // namespace
} // namespace web
