// The exchange in process: a real event loop on its thread, loopback connections, and handlers
// made for each test.
#include "web/connection.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "web/body_sender.h"
#include "web/event_loop.h"
#include "web/file_tree.h"
#include "web/listing.h"
#include "web/log.h"
#include "web/page_cache.h"
#include "web/serving_context.h"
#include "web/worker_pool.h"

namespace web {
namespace {

// A limit that only catches a hang, stretched in the slower sanitizer builds.
constexpr int hangLimitMs = 20000 * TRIHTTPD_TIME_SCALE;

class FunctionHandler : public Handler {
  public:
    std::function<void(Response &, Request &)> serveWith;
    void serve(Response &response, Request &request) override { serveWith(response, request); }
};

// Accepts for the loop what the test's listener has pending, as the server's acceptor does.
class LoopbackAcceptor : public Acceptor {
  public:
    explicit LoopbackAcceptor(int listener) : listener_(listener) {}
    int fd() const override { return listener_; }
    std::chrono::milliseconds acceptInto(EventLoop &loop) override {
        for (;;) {
            sockaddr_storage peer{};
            socklen_t length = sizeof peer;
            UniqueFd accepted(accept4(listener_, reinterpret_cast<sockaddr *>(&peer), &length,
                                      SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (!accepted) {
                return std::chrono::milliseconds(0);
            }
            loop.begin(std::move(accepted), peer);
        }
    }

  private:
    int listener_;
};

// A listener on a free loopback port, whose address is put in address; invalid on failure.
UniqueFd listenOnLoopback(int flags, sockaddr_in &address) {
    UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0));
    address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener.get(), 1024) != 0 ||
        getsockname(listener.get(), reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        return UniqueFd();
    }
    return listener;
}

// One loop on a thread of its own, accepting from a loopback listener of the test's.
class LoopTest : public ::testing::Test {
  protected:
    void SetUp() override {
        listener_ = listenOnLoopback(SOCK_NONBLOCK, address_);
        ASSERT_TRUE(listener_);
        acceptor_ = std::make_unique<LoopbackAcceptor>(listener_.get());
        startLoop(std::chrono::milliseconds(0));
    }
    void TearDown() override { stopLoop(); }

    // A loop whose pool pauses for delay before each job, and whose page cache asks probe_.
    void startLoop(std::chrono::milliseconds delay) {
        pool_ = std::make_unique<WorkerPool>(WorkerPool::defaultThreads, delay);
        auto created = EventLoop::create(handler_, *pool_, probe_, copyLimit_,
                                         EventLoop::maxLongInFlight, listingStall_);
        ASSERT_TRUE(created.has_value());
        loop_ = std::move(*created);
        loop_->listenTo(*acceptor_);
        thread_ = std::thread([this] { loop_->run(); });
    }
    void stopLoop() {
        loop_->stop();
        thread_.join();
        loop_.reset();
        pool_.reset();
    }
    void restartLoop(std::chrono::milliseconds delay) {
        stopLoop();
        startLoop(delay);
    }

    // A client socket whose server side the loop serves once it has accepted it.
    UniqueFd connectClient() {
        UniqueFd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        EXPECT_EQ(connect(client.get(), reinterpret_cast<sockaddr *>(&address_), sizeof address_),
                  0);
        return client;
    }

    FunctionHandler handler_;
    CacheProbe probe_;
    int64_t copyLimit_ = inlineFileLimit;
    std::chrono::milliseconds listingStall_ = EventLoop::listingStallLimit;
    std::unique_ptr<WorkerPool> pool_;
    std::unique_ptr<EventLoop> loop_;
    std::unique_ptr<LoopbackAcceptor> acceptor_;
    std::thread thread_;
    UniqueFd listener_;
    sockaddr_in address_{};
};

void sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

// Reads until the text holds count answers framed by Content-Length, or the peer closes.
std::string readAnswers(int fd, int count, bool *closed = nullptr) {
    std::string bytes;
    int found = 0;
    size_t at = 0; // end of the last whole answer
    auto answers = [&] {
        for (;;) {
            size_t headEnd = bytes.find("\r\n\r\n", at);
            if (headEnd == std::string::npos) {
                return found;
            }
            size_t field = bytes.find("Content-Length: ", at);
            size_t length = field < headEnd ? std::stoul(bytes.substr(field + 16, 20)) : 0;
            if (bytes.size() < headEnd + 4 + length) {
                return found;
            }
            at = headEnd + 4 + length;
            ++found;
        }
    };
    if (closed) {
        *closed = false;
    }
    while (answers() < count) {
        pollfd waiting{fd, POLLIN, 0};
        if (poll(&waiting, 1, hangLimitMs) <= 0) {
            break;
        }
        char chunk[65536];
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            if (closed) {
                *closed = true;
            }
            break;
        }
        bytes.append(chunk, static_cast<size_t>(n));
    }
    return bytes;
}

bool peerClosed(int fd, int timeoutMs = hangLimitMs) {
    for (;;) {
        pollfd waiting{fd, POLLIN, 0};
        if (poll(&waiting, 1, timeoutMs) <= 0) {
            return false;
        }
        char chunk[4096];
        if (recv(fd, chunk, sizeof chunk, 0) <= 0) {
            return true;
        }
    }
}

// Waits until holds() is true, within the hang limit; gives its last answer.
bool waitUntil(const std::function<bool()> &holds) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(hangLimitMs);
    while (!holds() && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return holds();
}

// True when bytes wait to be read on fd, which are left there.
bool hasBytes(int fd) {
    pollfd waiting{fd, POLLIN, 0};
    return poll(&waiting, 1, 0) > 0;
}

// Waits until the server's side has taken every byte the client sent: its next wait for events
// then reports them.
bool waitUntilTaken(int client) {
    return waitUntil([client] {
        int unacknowledged = 0;
        return ioctl(client, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0;
    });
}

// Standard error of this process, caught in a file while the object lives.
class CapturedLog {
  public:
    CapturedLog() : saved_(dup(STDERR_FILENO)), file_(std::tmpfile()) {
        dup2(fileno(file_), STDERR_FILENO);
    }
    ~CapturedLog() {
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        std::fclose(file_);
    }
    std::string text() {
        std::string all;
        char chunk[4096];
        ssize_t n;
        for (off_t at = 0; (n = pread(fileno(file_), chunk, sizeof chunk, at)) > 0; at += n) {
            all.append(chunk, static_cast<size_t>(n));
        }
        return all;
    }

  private:
    int saved_;
    FILE *file_;
};

std::string get(const std::string &path) {
    return "GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n";
}

// Whether the handler fails itself or the work it left to be done off the loop does.
TEST_F(LoopTest, FailingHandlerEndsOnlyItsConnection) {
    for (const bool offLoop : {false, true}) {
        SCOPED_TRACE(offLoop ? "off the loop" : "in the handler");
        handler_.serveWith = [offLoop](Response &response, Request &request) {
            if (request.path != "/boom") {
                response.write("ok " + request.path);
            } else if (offLoop) {
                response.finishOffLoop([](Response &later) {
                    later.write("half an answer");
                    throw std::runtime_error("it broke");
                });
            } else {
                response.write("half an answer");
                throw std::runtime_error("it broke");
            }
        };
        CapturedLog log;
        UniqueFd failing = connectClient();
        UniqueFd other = connectClient();
        // The answer before the failure still goes out; nothing of the failing one does.
        sendAll(failing.get(), get("/first") + get("/boom") + get("/never"));
        bool closed = false;
        std::string answers = readAnswers(failing.get(), 2, &closed);
        EXPECT_TRUE(closed);
        EXPECT_NE(answers.find("ok /first"), std::string::npos);
        EXPECT_EQ(answers.find("half"), std::string::npos);
        EXPECT_EQ(answers.find("/never"), std::string::npos);

        sendAll(other.get(), get("/still"));
        EXPECT_NE(readAnswers(other.get(), 1).find("ok /still"), std::string::npos);

        sockaddr_in local{};
        socklen_t length = sizeof local;
        getsockname(failing.get(), reinterpret_cast<sockaddr *>(&local), &length);
        const std::string expected =
            "http: panic serving 127.0.0.1:" + std::to_string(ntohs(local.sin_port)) +
            ": it broke\n";
        const std::string text = log.text();
        EXPECT_NE(text.find(expected), std::string::npos) << text;
        EXPECT_EQ(text.find("http: panic", text.find(expected) + 1), std::string::npos);
        EXPECT_GT(text.size(), expected.size() + 40); // a trace follows
    }
}

// Work left to a pool thread holds up only its own connection; the loop answers the others.
TEST_F(LoopTest, WorkOffTheLoopHoldsOnlyItsConnection) {
    // The work runs until the test lets it end, so the other answer comes while it runs.
    std::atomic<bool> working{false};
    std::atomic<bool> mayEnd{false};
    handler_.serveWith = [&](Response &response, Request &request) {
        if (request.path != "/slow") {
            response.write("fast");
            return;
        }
        response.header().set("X-Set", "by the handler");
        response.finishOffLoop([&](Response &later) {
            working = true;
            // Longer than the reads wait, so that a loop held by the work fails the test.
            const auto limit =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(2 * hangLimitMs);
            while (!mayEnd && std::chrono::steady_clock::now() < limit) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            later.write("slow");
        });
    };
    UniqueFd slow = connectClient();
    sendAll(slow.get(), get("/slow") + get("/after"));
    ASSERT_TRUE(waitUntil([&] { return working.load(); }));
    UniqueFd other = connectClient();
    sendAll(other.get(), get("/other"));
    EXPECT_TRUE(readAnswers(other.get(), 1).ends_with("fast"));
    mayEnd = true;
    // The pipelined request after it waits its turn, and the answers keep their order.
    const std::string answers = readAnswers(slow.get(), 2);
    EXPECT_NE(answers.find("X-Set: by the handler\r\n"), std::string::npos);
    EXPECT_LT(answers.find("slow"), answers.find("fast"));
    EXPECT_TRUE(answers.ends_with("fast")) << answers;
}

TEST_F(LoopTest, UnreadBodiesAreDrainedWithinTheLimit) {
    handler_.serveWith = [](Response &response, Request &) { response.write("answer"); };
    auto chunkedBody = [](size_t size) {
        std::string body;
        for (size_t left = size; left > 0;) {
            size_t piece = std::min<size_t>(left, 10000);
            char line[16];
            std::snprintf(line, sizeof line, "%zx\r\n", piece);
            body += line + std::string(piece, 'c') + "\r\n";
            left -= piece;
        }
        return body + "0\r\n\r\n";
    };
    struct Row {
        const char *name;
        std::string head;
        std::string body;
        bool kept;
    } rows[] = {
        {"length just under the limit", "Content-Length: 262143\r\n", std::string(262143, 'b'),
         true},
        {"length at the limit", "Content-Length: 262144\r\n", std::string(100, 'b'), false},
        {"chunked 262144 bytes", "Transfer-Encoding: chunked\r\n", chunkedBody(262144), true},
        {"chunked 262145 bytes", "Transfer-Encoding: chunked\r\n", chunkedBody(262145), false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        UniqueFd client = connectClient();
        sendAll(client.get(), "POST /x HTTP/1.1\r\nHost: h\r\n" + row.head + "\r\n" + row.body);
        std::string answer = readAnswers(client.get(), 1);
        EXPECT_EQ(answer.find("Connection: close") != std::string::npos, !row.kept) << answer;
        if (row.kept) {
            sendAll(client.get(), get("/next"));
            EXPECT_NE(readAnswers(client.get(), 1).find("answer"), std::string::npos);
        } else {
            EXPECT_TRUE(peerClosed(client.get()));
        }
    }
}

TEST_F(LoopTest, PipelinedAnswersKeepTheirOrderThroughAFullSocket) {
    // Answers far larger than the socket buffer make the sends stop and resume on EPOLLOUT.
    handler_.serveWith = [](Response &response, Request &request) {
        response.header().set("Content-Length", "100000");
        response.write(std::string(100000 - request.path.size(), '.') + request.path);
    };
    UniqueFd client = connectClient();
    std::string requests;
    for (int i = 0; i < 60; ++i) {
        requests += get("/" + std::to_string(i));
    }
    sendAll(client.get(), requests);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string answers = readAnswers(client.get(), 60);
    size_t at = 0;
    for (int i = 0; i < 60; ++i) {
        SCOPED_TRACE(i);
        at = answers.find("HTTP/1.1 200 OK", at);
        ASSERT_NE(at, std::string::npos);
        at = answers.find("\r\n\r\n", at) + 4 + 100000;
        ASSERT_LE(at, answers.size());
        const std::string tail = "/" + std::to_string(i);
        EXPECT_EQ(answers.substr(at - tail.size(), tail.size()), tail);
    }
}

TEST_F(LoopTest, EmptyAnswerWaitsWhileItsRequestBodyIsDrained) {
    // Two bodies longer than half a read buffer: the second is drained over more than one read,
    // and the answer before it goes out meanwhile.
    handler_.serveWith = [](Response &, Request &) {};
    const std::string body(9435, 'c');
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", body.size());
    const std::string request = "GET /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                std::string(size) + body + "\r\n0\r\n\r\n";
    UniqueFd client = connectClient();
    sendAll(client.get(), request + request);
    const std::string answers = readAnswers(client.get(), 2);
    size_t count = 0;
    for (size_t at = 0; (at = answers.find("HTTP/1.1 200", at)) != std::string::npos; ++at) {
        ++count;
    }
    EXPECT_EQ(count, 2u) << answers;
}

// A file this test makes, served whole by the handler; every byte tells its offset.
class ServedFile {
  public:
    explicit ServedFile(size_t size) {
        char name[] = "/tmp/read-ahead-test-XXXXXX";
        UniqueFd fd(mkstemp(name));
        unlink(name);
        for (size_t i = 0; i < size; ++i) {
            bytes_.push_back(static_cast<char>(i * 7 % 251));
        }
        EXPECT_EQ(write(fd.get(), bytes_.data(), size), static_cast<ssize_t>(size));
        file_ = std::move(fd);
    }
    // Serves the file on "/big" and ten bytes of memory on any other path.
    void serve(Response &response, Request &request) const {
        if (request.path != "/big") {
            response.write("small body");
            return;
        }
        response.header().set("Content-Length", std::to_string(bytes_.size()));
        UniqueFd own(fcntl(file_.get(), F_DUPFD_CLOEXEC, 0));
        const int fd = own.get();
        response.keepOpen(std::move(own));
        response.writeFile(fd, 0, static_cast<int64_t>(bytes_.size()));
    }
    const std::string &bytes() const { return bytes_; }

  private:
    UniqueFd file_;
    std::string bytes_;
};

std::atomic<int> coldProbes{0};

// Every region above 64 KiB counts as cold, so those go through read-ahead; the rest is cached.
bool largeRegionsAreCold(int, int64_t, int64_t length) {
    if (length > 65536) {
        ++coldProbes;
        return false;
    }
    return true;
}

class ReadAheadTest : public LoopTest {
  protected:
    void SetUp() override {
        probe_.isCached = largeRegionsAreCold;
        LoopTest::SetUp();
        // sendfile to a peer that left raises SIGPIPE, which the server's start-up ignores.
        signal(SIGPIPE, SIG_IGN);
        coldProbes = 0;
    }
    void TearDown() override { LoopTest::TearDown(); }
    ServedFile file_{1 << 20};
};

size_t openDescriptors() {
    size_t count = 0;
    for ([[maybe_unused]] const auto &entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

TEST_F(ReadAheadTest, ColdRegionsAreReadOffTheLoopAndArriveWhole) {
    handler_.serveWith = [this](Response &response, Request &request) {
        file_.serve(response, request);
    };
    // Beside another connection the calls are a quarter of the file, so the first step is not
    // the whole region; the only connection of a loop would send it in one call.
    UniqueFd other = connectClient();
    sendAll(other.get(), get("/small"));
    ASSERT_TRUE(readAnswers(other.get(), 1).ends_with("small body"));
    UniqueFd client = connectClient();
    sendAll(client.get(), get("/big"));
    const std::string answer = readAnswers(client.get(), 1);
    ASSERT_GT(answer.size(), file_.bytes().size());
    EXPECT_TRUE(answer.substr(answer.size() - file_.bytes().size()) == file_.bytes());
    // The region is asked about whole, then its first step, both found cold; it is read ahead
    // before it goes out.
    EXPECT_GE(coldProbes.load(), 2);
}

// The read ahead is slowed by a delay that a loaded machine never comes near: the other answer
// arrives while the parked one has not begun.
constexpr auto slowReadAhead = std::chrono::milliseconds(2000);

// What waits to be read on fd, left there for the reads after.
std::string peekWaiting(int fd) {
    char chunk[65536];
    const ssize_t n = recv(fd, chunk, sizeof chunk, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 ? std::string(chunk, static_cast<size_t>(n)) : std::string();
}

TEST_F(ReadAheadTest, SlowReadAheadHoldsOnlyItsOwnConnection) {
    restartLoop(slowReadAhead);
    handler_.serveWith = [this](Response &response, Request &request) {
        file_.serve(response, request);
    };
    UniqueFd parked = connectClient();
    sendAll(parked.get(), get("/big"));
    ASSERT_TRUE(waitUntil([] { return coldProbes >= 1; }));
    UniqueFd other = connectClient();
    sendAll(other.get(), get("/small"));
    const std::string small = readAnswers(other.get(), 1);
    // The parked answer's head goes out before the region is found cold, and the system may
    // push it out while the region is read; none of its body may come before the other answer.
    const std::string early = peekWaiting(parked.get());
    const size_t headEnd = early.find("\r\n\r\n");
    EXPECT_TRUE(headEnd == std::string::npos || early.size() == headEnd + 4)
        << "the parked answer's body came first: " << early.size() << " bytes";
    EXPECT_TRUE(small.ends_with("small body")) << small;
    const std::string big = readAnswers(parked.get(), 1);
    EXPECT_TRUE(big.ends_with(file_.bytes().substr(file_.bytes().size() - 1000)));
}

// Work on the pool owns what it touches, so a loop that stops while a connection waits for it
// is freed at once; the work ends later on its own and its result is dropped.
TEST_F(LoopTest, LoopIsFreedWhileItsWorkIsStillOnThePool) {
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    bool loopGone = false;
    bool sawLoopGone = false;
    handler_.serveWith = [&](Response &response, Request &) {
        response.finishOffLoop([&](Response &r) {
            std::unique_lock lock(mutex);
            started = true;
            changed.notify_all();
            sawLoopGone =
                changed.wait_for(lock, std::chrono::seconds(30), [&] { return loopGone; });
            r.write("made too late");
        });
    };
    UniqueFd client = connectClient();
    sendAll(client.get(), get("/"));
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return started; }));
    }
    loop_->stop();
    thread_.join();
    loop_.reset();
    {
        std::lock_guard lock(mutex);
        loopGone = true;
        changed.notify_all();
    }
    pool_.reset(); // waits for the work, which ends now
    EXPECT_TRUE(sawLoopGone);
    startLoop(std::chrono::milliseconds(0)); // for TearDown
}

// "/list" is answered as a listing made off the loop, which sets listed when it runs; anything
// else as other work off the loop. With runAgain, "/list" first asks for its handler to run again
// off the loop, as an open that would wait does, and leaves its listing from there; served counts
// the handler's runs that have left their work.
void serveListingsOffLoop(FunctionHandler &handler, std::atomic<bool> &listed,
                          bool runAgain = false, std::atomic<int> *served = nullptr) {
    handler.serveWith = [&listed, runAgain, served](Response &response, Request &request) {
        const bool isListing = request.path == "/list";
        if (isListing && runAgain && response.openMode() == OpenMode::MustNotWait) {
            response.retryOffLoop();
            return;
        }
        response.finishOffLoop(
            [&listed, isListing](Response &r) {
                if (isListing) {
                    listed = true;
                }
                r.write(isListing ? "listing" : "other");
            },
            isListing ? OffLoopKind::Listing : OffLoopKind::Other);
        if (served != nullptr) {
            ++*served;
        }
    };
}

// The whole listing budget taken, its reserve too, as listings in flight would hold it; given back
// by release(), or at the end of the test at the latest, so that a test that stops early leaves the
// process's budget to the tests after it.
class FilledListingBudget {
  public:
    FilledListingBudget()
        : filled_(listingBudgetBytes + smallListingReserve - listingBudget().used()) {
        EXPECT_TRUE(listingBudget().tryCharge(filled_, 0));
    }
    ~FilledListingBudget() { release(); }
    FilledListingBudget(const FilledListingBudget &) = delete;
    FilledListingBudget &operator=(const FilledListingBudget &) = delete;
    void release() {
        listingBudget().release(filled_);
        filled_ = 0;
    }

  private:
    int64_t filled_;
};

// While the listings in flight hold the whole listing budget, a listing waits for its turn and
// other work off the loop goes by it; once room comes back, the listing is made and sent. So does
// the listing of a handler run again off the loop, which leaves it from a pool thread.
TEST_F(LoopTest, ListingWaitsForRoomInTheBudgetWhileOtherWorkGoesBy) {
    for (const bool runAgain : {false, true}) {
        SCOPED_TRACE(runAgain ? "run again off the loop" : "left on the loop");
        std::atomic<bool> listed{false};
        std::atomic<int> served{0};
        serveListingsOffLoop(handler_, listed, runAgain, &served);
        FilledListingBudget budget;
        UniqueFd waiting = connectClient();
        sendAll(waiting.get(), get("/list"));
        UniqueFd other = connectClient();
        sendAll(other.get(), get("/other"));
        EXPECT_TRUE(readAnswers(other.get(), 1).ends_with("other"));
        // The listing was asked for first, and its handler has left it; had it not waited, it
        // would be made by now.
        ASSERT_TRUE(waitUntil([&] { return served == 2; }));
        char byte;
        EXPECT_LT(recv(waiting.get(), &byte, 1, MSG_DONTWAIT), 0);
        EXPECT_FALSE(listed.load());
        budget.release();
        EXPECT_TRUE(readAnswers(waiting.get(), 1).ends_with("listing"));
    }
}

// A peer that resets while its answer waits for the pool is let go at once, and the work kept for
// it never runs: a crowd of clients that ask and reset leaves nothing queued behind them.
TEST_F(LoopTest, PeerResettingWhileItsWorkWaitsIsDroppedWithIt) {
    std::atomic<bool> listed{false};
    serveListingsOffLoop(handler_, listed);
    FilledListingBudget budget;
    const size_t before = openDescriptors();
    {
        UniqueFd client = connectClient();
        sendAll(client.get(), get("/list"));
        // Served once the loop has answered a request of a later connection.
        UniqueFd other = connectClient();
        sendAll(other.get(), get("/other"));
        EXPECT_TRUE(readAnswers(other.get(), 1).ends_with("other"));
        const linger reset{1, 0};
        ASSERT_EQ(setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    }
    for (int i = 0; i < 500 && openDescriptors() > before; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_LE(openDescriptors(), before);
    budget.release();
    // Work queued after the dropped listing runs; the listing never does.
    UniqueFd last = connectClient();
    sendAll(last.get(), get("/other"));
    EXPECT_TRUE(readAnswers(last.get(), 1).ends_with("other"));
    EXPECT_FALSE(listed.load());
}

// Endless bytes, sent as a listing page is, holding what is left of the listing budget when
// charged.
class EndlessPage : public BodyGenerator {
  public:
    explicit EndlessPage(bool isCharged) : charge_(listingBudget()) {
        if (isCharged) {
            EXPECT_TRUE(
                charge_.grow(listingBudgetBytes + smallListingReserve - listingBudget().used()));
        }
    }
    Piece next() override { return {bytes_}; }

  private:
    ListingCharge charge_;
    std::string bytes_ = std::string(65536, 'p');
};

// A listing whose client takes nothing of it while another listing waits for room is ended and
// logged, and the room it gives back lets the waiting one go out; a listing whose client keeps
// reading stays, and so does a download that stalls on a connection whose listing went out whole
// before it.
TEST_F(LoopTest, StalledListingIsEndedWhileAnotherWaitsForRoom) {
    listingStall_ = std::chrono::milliseconds(200 * TRIHTTPD_TIME_SCALE);
    restartLoop(std::chrono::milliseconds(0));
    handler_.serveWith = [](Response &response, Request &request) {
        if (request.path == "/list") {
            response.finishOffLoop([](Response &r) { r.write("listing"); }, OffLoopKind::Listing);
            return;
        }
        if (request.path == "/small") {
            response.write("small");
            response.setHoldsListingRoom();
            return;
        }
        response.writeGenerated(std::make_unique<EndlessPage>(request.path == "/held"),
                                int64_t{1} << 40);
        if (request.path != "/download") {
            response.setHoldsListingRoom();
        }
    };
    CapturedLog log;
    UniqueFd downloading = connectClient();
    sendAll(downloading.get(), get("/small"));
    EXPECT_TRUE(readAnswers(downloading.get(), 1).ends_with("small"));
    sendAll(downloading.get(), get("/download"));
    ASSERT_TRUE(waitUntil([&] { return hasBytes(downloading.get()); }));
    UniqueFd stalled = connectClient();
    sendAll(stalled.get(), get("/held"));
    ASSERT_TRUE(waitUntil([&] { return hasBytes(stalled.get()); }));
    UniqueFd reading = connectClient();
    sendAll(reading.get(), get("/read"));
    std::atomic<bool> keepReading{true};
    std::atomic<int64_t> read{0};
    std::thread reader([&] {
        char chunk[65536];
        while (keepReading) {
            pollfd readable{reading.get(), POLLIN, 0};
            if (poll(&readable, 1, 10) == 1) {
                const ssize_t got = recv(reading.get(), chunk, sizeof chunk, 0);
                if (got <= 0) {
                    return;
                }
                read += got;
            }
        }
    });
    UniqueFd waiting = connectClient();
    sendAll(waiting.get(), get("/list"));
    EXPECT_TRUE(readAnswers(waiting.get(), 1).ends_with("listing"));
    EXPECT_TRUE(peerClosed(stalled.get()));
    const int64_t before = read;
    EXPECT_TRUE(waitUntil([&] { return read > before; })) << "the reading client was ended too";
    keepReading = false;
    reader.join();
    const std::string text = log.text();
    const size_t ended = text.find(" ended: nothing taken for ");
    EXPECT_NE(ended, std::string::npos) << text;
    EXPECT_EQ(text.find(" ended: nothing taken for ", ended + 1), std::string::npos)
        << "a download after a listing sent whole was ended as a listing: " << text;
}

// Leaves work that hands itself back to its loop left more times, as a listing that finds no
// room does, and then writes "done".
void leaveWorkHandedBack(Response &response, int left) {
    response.finishOffLoop(
        [left](Response &r) {
            if (left > 0) {
                leaveWorkHandedBack(r, left - 1);
                return;
            }
            r.write("done");
        },
        OffLoopKind::Listing);
}

// Work handed back to its loop parks its connection again each time; clients that reset at
// random moments meanwhile leave the loop whole, and the answer of one that stays comes after the
// last hand-back.
TEST_F(LoopTest, WorkHandedBackSurvivesResetsAtRandomMoments) {
    handler_.serveWith = [](Response &response, Request &request) {
        leaveWorkHandedBack(response, std::stoi(std::string(request.path.substr(1))));
    };
    auto runClient = [this](unsigned seed) {
        std::minstd_rand random(seed);
        for (int i = 0; i < 40; ++i) {
            UniqueFd client = connectClient();
            sendAll(client.get(), get("/" + std::to_string(random() % 6)));
            const unsigned moment = random() % 3;
            if (moment >= 1) {
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
            }
            if (moment == 2) {
                (void)readAnswers(client.get(), 1);
            }
            const linger reset{1, 0};
            (void)setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
    };
    std::vector<std::thread> clients;
    for (unsigned i = 0; i < 8; ++i) {
        clients.emplace_back(runClient, i + 1);
    }
    for (std::thread &client : clients) {
        client.join();
    }
    UniqueFd last = connectClient();
    sendAll(last.get(), get("/5"));
    EXPECT_TRUE(readAnswers(last.get(), 1).ends_with("done"));
}

TEST_F(ReadAheadTest, PeerLeavingWhileParkedReleasesItsDescriptors) {
    restartLoop(std::chrono::milliseconds(200));
    handler_.serveWith = [this](Response &response, Request &request) {
        file_.serve(response, request);
    };
    const size_t before = openDescriptors();
    {
        UniqueFd client = connectClient();
        sendAll(client.get(), get("/big"));
        ASSERT_TRUE(waitUntil([] { return coldProbes >= 1; })); // parked: its region is cold
    }
    // The read ends, the send finds the peer gone, and the connection closes with its files.
    EXPECT_TRUE(waitUntil([&] { return openDescriptors() == before; }))
        << openDescriptors() << " descriptors, " << before << " before";
}

// A handler whose open would wait on the loop asks for its retry: it runs again off the loop, where
// it may wait, and what it wrote on the loop is dropped. Its answer and its log line come once,
// the request is whole in the second run, and a slow second run holds up no other connection.
TEST_F(ReadAheadTest, OpenThatWouldWaitIsMadeOffTheLoop) {
    char name[] = "/tmp/open-test-XXXXXX";
    UniqueFd made(mkstemp(name));
    ASSERT_EQ(write(made.get(), "on disk", 7), 7);
    const std::string path = name;
    std::atomic<int> runs{0};
    handler_.serveWith = [&](Response &response, Request &request) {
        if (request.path != "/file") {
            response.write("small body");
            return;
        }
        ++runs;
        logLine(LogPriority::Info,
                "serving " + request.path + " for " + std::string(request.headers.get("X-Who")));
        // As the open of a path that the kernel's caches do not hold would on the loop.
        if (response.openMode() == OpenMode::MustNotWait) {
            response.write("made on the loop");
            response.retryOffLoop();
            return;
        }
        auto opened = openLocalPath(path, response.openMode());
        if (!opened) {
            response.writeHeader(500);
            return;
        }
        char bytes[16];
        const ssize_t got = read(opened->fd(), bytes, sizeof bytes);
        response.write(std::string_view(bytes, got > 0 ? static_cast<size_t>(got) : 0));
    };
    restartLoop(slowReadAhead);
    CapturedLog log;
    UniqueFd parked = connectClient();
    sendAll(parked.get(), "GET /file HTTP/1.1\r\nHost: h\r\nX-Who: me\r\n\r\n");
    ASSERT_TRUE(waitUntil([&] { return runs >= 1; }));
    UniqueFd other = connectClient();
    sendAll(other.get(), get("/small"));
    EXPECT_TRUE(readAnswers(other.get(), 1).ends_with("small body"));
    EXPECT_FALSE(hasBytes(parked.get())) << "the parked answer came first";
    const std::string answer = readAnswers(parked.get(), 1);
    unlink(name);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\non disk")) << answer;
    EXPECT_EQ(runs.load(), 2);
    const std::string lines = log.text();
    EXPECT_EQ(lines.find("serving /file for me\n"), lines.rfind("serving /file for me\n")) << lines;
    EXPECT_NE(lines.find("serving /file for me\n"), std::string::npos) << lines;
}

std::atomic<int> probes{0};

bool countedCachedProbe(int, int64_t, int64_t) {
    ++probes;
    return true;
}

// The loop sends a file up to its copy limit copied, which asks the page cache nothing; with the
// limit of one or two loops the same file goes by sendfile, asked about first.
TEST_F(LoopTest, FilesUpToTheLoopsCopyLimitGoCopied) {
    ServedFile file(32 * 1024);
    probe_.isCached = countedCachedProbe;
    handler_.serveWith = [&](Response &response, Request &request) {
        file.serve(response, request);
    };
    for (const int64_t limit : {manyLoopsCopyLimit, inlineFileLimit}) {
        SCOPED_TRACE(limit);
        copyLimit_ = limit;
        restartLoop(std::chrono::milliseconds(0));
        probes = 0;
        UniqueFd client = connectClient();
        sendAll(client.get(), get("/big"));
        EXPECT_TRUE(readAnswers(client.get(), 1).ends_with(file.bytes()));
        EXPECT_EQ(probes.load(), limit == manyLoopsCopyLimit ? 0 : 1);
    }
}

// A whole file found cached is not asked about again for a moment: a file sent over and over
// costs one question, not one an answer. A region that is not the whole file is asked about.
TEST_F(ReadAheadTest, WholeFileFoundCachedIsNotAskedAgainAtOnce) {
    char name[] = "/tmp/probe-test-XXXXXX";
    UniqueFd made(mkstemp(name));
    const std::string bytes(100000, 'p');
    ASSERT_EQ(write(made.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    const std::string path = name;
    handler_.serveWith = [&](Response &response, Request &request) {
        auto opened = openLocalPath(path, response.openMode());
        // The kernel's caches may let the path go on a loaded machine; the open is then made
        // again off the loop, as a file server's is.
        if (!opened && opened.error().kind == FsError::Kind::WouldWait) {
            response.retryOffLoop();
            return;
        }
        auto info = opened ? opened->stat() : unexpected(FsError{});
        if (!info) {
            response.writeHeader(500);
            return;
        }
        const bool whole = request.path == "/whole";
        const int64_t length = whole ? info->size : info->size - 1;
        response.header().set("Content-Length", std::to_string(length));
        const int fd = opened->fd();
        response.keepOpen(opened->releaseFd());
        response.writeFile(fd, 0, length, whole ? info->versionKey : 0);
    };
    probe_.isCached = countedCachedProbe;
    restartLoop(std::chrono::milliseconds(0));
    probes = 0;
    UniqueFd client = connectClient();
    for (const char *target : {"/whole", "/whole", "/whole", "/part", "/part"}) {
        sendAll(client.get(), get(target));
        EXPECT_TRUE(readAnswers(client.get(), 1).ends_with(bytes.substr(1))) << target;
    }
    unlink(name);
    EXPECT_EQ(probes.load(), 3);
}

// A loop hands the pool a few long jobs at a time and keeps the rest in its own queue: with its
// cap at two, a loop whose clients' work blocks leaves the pool's third long thread to another
// loop, whose work is answered meanwhile.
TEST_F(LoopTest, OneLoopsLongWorkLeavesThePoolToOtherLoops) {
    std::mutex mutex;
    std::condition_variable changed;
    int blocked = 0;
    bool released = false;
    handler_.serveWith = [&](Response &response, Request &request) {
        if (request.path == "/short") {
            response.write("short");
            return;
        }
        const bool blocks = request.path == "/block";
        response.finishOffLoop([&, blocks](Response &r) {
            if (blocks) {
                std::unique_lock lock(mutex);
                ++blocked;
                changed.notify_all();
                changed.wait(lock, [&] { return released; });
            }
            r.write(blocks ? "blocked" : "other");
        });
    };
    auto release = [&] {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    };
    sockaddr_in otherAddress{};
    UniqueFd otherListener = listenOnLoopback(SOCK_NONBLOCK, otherAddress);
    ASSERT_TRUE(otherListener);
    LoopbackAcceptor otherAcceptor(otherListener.get());
    auto created = EventLoop::create(handler_, *pool_, probe_, copyLimit_, 2);
    ASSERT_TRUE(created.has_value());
    std::unique_ptr<EventLoop> otherLoop = std::move(*created);
    otherLoop->listenTo(otherAcceptor);
    std::thread otherThread([&] { otherLoop->run(); });

    std::vector<UniqueFd> blocking;
    for (int i = 0; i < 3; ++i) {
        blocking.push_back(connectClient());
        sendAll(blocking.back().get(), get("/block"));
    }
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::milliseconds(hangLimitMs),
                                     [&] { return blocked >= 2; }));
    }
    // Served once the loop has read the requests of the connections before it.
    UniqueFd marker = connectClient();
    sendAll(marker.get(), get("/short"));
    EXPECT_TRUE(readAnswers(marker.get(), 1).ends_with("short"));

    UniqueFd elsewhere(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(
        connect(elsewhere.get(), reinterpret_cast<sockaddr *>(&otherAddress), sizeof otherAddress),
        0);
    sendAll(elsewhere.get(), get("/other"));
    EXPECT_TRUE(readAnswers(elsewhere.get(), 1).ends_with("other"));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(blocked, 2) << "the third job of the first loop is still in its queue";
    }
    release();
    for (UniqueFd &client : blocking) {
        EXPECT_TRUE(readAnswers(client.get(), 1).ends_with("blocked"));
    }
    otherLoop->stop();
    otherThread.join();
}

// The loop's eventfd, which its pool news makes readable.
int loopWakeDescriptor() {
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code failed;
        if (std::filesystem::read_symlink(entry.path(), failed) == "anon_inode:[eventfd]") {
            return std::stoi(entry.path().filename().string());
        }
    }
    return -1;
}

// In one round the loop takes the news of a connection's work, whose answer then finds its peer
// reset and ends the connection, and after it the reset of that same connection: the connection
// is freed only after the round, so the event finds it retired. This program zeroes what is
// freed (freed_memory_test.cpp), so a connection freed at once takes the event as a fresh one.
TEST_F(LoopTest, ConnectionEndedInARoundIsFreedOnlyAfterIt) {
    std::mutex mutex;
    std::condition_variable changed;
    bool workStarted = false;
    bool workMayEnd = false;
    bool loopHeld = false;
    bool loopMayGo = false;
    auto waitFor = [&](bool &flag) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(hangLimitMs), [&] { return flag; });
    };
    auto set = [&](bool &flag) {
        std::lock_guard lock(mutex);
        flag = true;
        changed.notify_all();
    };
    handler_.serveWith = [&](Response &response, Request &request) {
        if (request.path == "/hold") {
            set(loopHeld);
            (void)waitFor(loopMayGo); // the loop's thread: its next round takes what came meanwhile
            response.write("held");
            return;
        }
        if (request.path == "/work") {
            response.finishOffLoop([&](Response &r) {
                set(workStarted);
                (void)waitFor(workMayEnd);
                r.write("made off the loop");
            });
            return;
        }
        response.write("small");
    };
    const int wake = loopWakeDescriptor();
    ASSERT_GE(wake, 0);
    UniqueFd leaving = connectClient();
    sendAll(leaving.get(), "GET /work HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(waitFor(workStarted));
    UniqueFd holder = connectClient();
    sendAll(holder.get(), get("/hold"));
    ASSERT_TRUE(waitFor(loopHeld));
    // The news first, then the reset: the order the next round takes them in.
    set(workMayEnd);
    pollfd news{wake, POLLIN, 0};
    EXPECT_EQ(poll(&news, 1, hangLimitMs), 1);
    const linger reset{1, 0};
    ASSERT_EQ(setsockopt(leaving.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    leaving = UniqueFd();
    set(loopMayGo);
    EXPECT_TRUE(readAnswers(holder.get(), 1).ends_with("held"));
    UniqueFd after = connectClient();
    sendAll(after.get(), get("/small"));
    EXPECT_TRUE(readAnswers(after.get(), 1).ends_with("small"));
}

// The loop tells its pool where it runs: while the loop's thread is held in a handler and a new
// client waits, the pool sees a loop with events waiting on the loop's CPU, which long work on
// that CPU gives way to.
TEST_F(LoopTest, PoolSeesTheLoopWaitingOnItsCpu) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int cpu = 0;
    while (!CPU_ISSET(cpu, &allowed)) {
        ++cpu;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ASSERT_EQ(pthread_setaffinity_np(thread_.native_handle(), sizeof one, &one), 0);
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    handler_.serveWith = [&](Response &response, Request &) {
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
        response.write("x");
    };
    UniqueFd first = connectClient();
    sendAll(first.get(), get("/"));
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::milliseconds(hangLimitMs),
                                     [&] { return entered; }));
    }
    UniqueFd second = connectClient();
    EXPECT_TRUE(waitUntil([&] { return pool_->hasLoopWaitingOn(cpu); }));
    {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    EXPECT_TRUE(readAnswers(first.get(), 1).ends_with("x"));
}

// The stop comes in the middle of a round: a request that had come by then is answered with
// "Connection: close", whether its event is in that round (after the stop) or not yet taken. A
// loop that marked its connections only after the round answered the first as kept alive and
// then closed it as idle, and reset the second unanswered.
TEST_F(LoopTest, RequestsThatCameBeforeTheStopAreAnsweredThenClosed) {
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    bool mayGoOn = false;
    UniqueFd holder = connectClient();
    UniqueFd inRound = connectClient();
    UniqueFd stopper = connectClient();
    UniqueFd unseen = connectClient();
    handler_.serveWith = [&](Response &response, Request &request) {
        if (request.path == "/hold") {
            // Holds the loop, so that the next round takes the stop's event and inRound's at once.
            std::unique_lock lock(mutex);
            holding = true;
            changed.notify_all();
            changed.wait_for(lock, std::chrono::milliseconds(hangLimitMs), [&] { return mayGoOn; });
        } else if (request.path == "/stop") {
            // Comes after this round's events were taken, and before the stop.
            sendAll(unseen.get(), get("/unseen"));
            EXPECT_TRUE(waitUntilTaken(unseen.get()));
            loop_->drain({});
        }
        response.write("answer to " + std::string(request.path));
    };
    // Two exchanges each, so that no event of a connection's start is left for a later round.
    for (int round = 0; round < 2; ++round) {
        for (const UniqueFd *client : {&inRound, &stopper, &unseen}) {
            sendAll(client->get(), get("/warm"));
            ASSERT_NE(readAnswers(client->get(), 1).find("answer to /warm"), std::string::npos);
        }
    }
    sendAll(holder.get(), get("/hold"));
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::milliseconds(hangLimitMs),
                                     [&] { return holding; }));
    }
    sendAll(stopper.get(), get("/stop"));
    ASSERT_TRUE(waitUntilTaken(stopper.get()));
    sendAll(inRound.get(), get("/in-round"));
    ASSERT_TRUE(waitUntilTaken(inRound.get()));
    {
        std::lock_guard lock(mutex);
        mayGoOn = true;
        changed.notify_all();
    }
    EXPECT_NE(readAnswers(holder.get(), 1).find("answer to /hold"), std::string::npos);
    for (const auto &[client, path] :
         {std::pair{&inRound, "/in-round"}, {&unseen, "/unseen"}, {&stopper, "/stop"}}) {
        SCOPED_TRACE(path);
        bool closed = false;
        const std::string answer = readAnswers(client->get(), 1, &closed);
        EXPECT_TRUE(answer.ends_with(std::string("answer to ") + path)) << answer;
        EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
        EXPECT_TRUE(closed || peerClosed(client->get()));
    }
    EXPECT_TRUE(peerClosed(holder.get()));
}

// The drain counts the answers still being sent: one whose client has stopped reading is, one
// wholly written and lingering in its close while its client reads is not.
TEST_F(LoopTest, DrainCountsOnlyTheAnswersStillBeingSent) {
    // Far more than the socket buffers of both ends hold.
    const std::string large(16 << 20, 'l');
    handler_.serveWith = [&](Response &response, Request &request) {
        if (request.path == "/large") {
            response.write(large);
            return;
        }
        // The server's own close lingers; a peer that asks for it is closed at once.
        response.header().set("Connection", "close");
        response.write("small");
    };
    UniqueFd stalled = connectClient();
    sendAll(stalled.get(), get("/large"));
    UniqueFd lingering = connectClient();
    sendAll(lingering.get(), get("/small"));
    bool closed = false;
    EXPECT_TRUE(readAnswers(lingering.get(), 2, &closed).ends_with("small"));
    ASSERT_TRUE(closed);
    ASSERT_TRUE(waitUntil([&] { return hasBytes(stalled.get()); }));
    std::atomic<int64_t> inProgress{-1};
    loop_->drain([&] { inProgress = loop_->leftInDrain(); });
    ASSERT_TRUE(waitUntil([&] { return inProgress >= 0; }));
    EXPECT_EQ(inProgress.load(), 1);
}

TEST_F(LoopTest, PeerClosingBeforeAWholeHeadIsNotAnswered) {
    CapturedLog log;
    handler_.serveWith = [](Response &response, Request &) { response.write("x"); };
    UniqueFd client = connectClient();
    sendAll(client.get(), "GET / HTTP/1.1\r\nHo");
    shutdown(client.get(), SHUT_WR);
    bool closed = false;
    EXPECT_EQ(readAnswers(client.get(), 1, &closed), "");
    EXPECT_TRUE(closed);
    EXPECT_EQ(log.text(), "");
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST_F(LoopTest, IdleConnectionsGiveTheirBuffersBack) {
    handler_.serveWith = [](Response &response, Request &) {
        response.header().set("Content-Type", "text/plain");
        response.write(std::string(1500, 'm'));
    };
    auto openIdle = [&](int count) {
        std::vector<UniqueFd> clients;
        for (int i = 0; i < count; ++i) {
            clients.push_back(connectClient());
            sendAll(clients.back().get(), get("/some/path/of/a/length?query=1"));
        }
        for (auto &client : clients) {
            EXPECT_NE(readAnswers(client.get(), 1).find("mmm"), std::string::npos);
        }
        return clients;
    };
    // The first round warms the loop's pools, which are kept and so are not per connection.
    openIdle(200);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const size_t before = mallinfo2().uordblks;
    constexpr int idle = 1000;
    auto clients = openIdle(idle);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const size_t after = mallinfo2().uordblks;
    const double perConnection = (static_cast<double>(after) - static_cast<double>(before)) / idle;
    EXPECT_LT(perConnection, 1024.0);
    std::printf("heap per idle connection: %.0f bytes\n", perConnection);
}
#endif

// A host that records what the connection asks of it, without a loop: the test plays the loop.
class RecordingHost final : public ConnectionHost {
  public:
    Connection *connection = nullptr;
    int watches = 0;
    int holds = 0;
    bool watch(int, Connection *) override {
        ++watches;
        return true;
    }
    void defer(Connection *) override {}
    void holdAnswers(Connection *) override { ++holds; }
    void startLinger(Connection *) override {}
    void remove(Connection *gone) override {
        EXPECT_EQ(gone, connection);
        delete connection;
        connection = nullptr;
    }
    void readAhead(Connection *, const FileRegion &) override {}
    void runOffLoop(Connection *, std::unique_ptr<OffLoopWork>) override {}
    void freeOffLoop(Retired) override {}
    ~RecordingHost() { delete connection; }
};

// A connection is read as soon as it is accepted, and registered with epoll only when it has to
// wait: one whose request is answered and then closed is never registered. Once registered, its
// answers wait for the end of the loop's round.
TEST(ConnectionStartTest, RegistersOnlyWhenItHasToWait) {
    struct Row {
        const char *name;
        const char *request; // sent before the accept; empty: nothing yet
        bool resetAfter;     // the client resets its end once the request is out
        int watches;         // registrations once start returns
        bool open;           // the connection is still there
        bool answered;       // the client reads a whole answer
    } rows[] = {
        {"close asked for", "GET /a HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", false, 0,
         false, true},
        {"HTTP/1.0 without keep-alive", "GET /a HTTP/1.0\r\n\r\n", false, 0, false, true},
        {"keep-alive", "GET /a HTTP/1.1\r\nHost: h\r\n\r\n", false, 1, true, true},
        {"nothing sent yet", "", false, 1, true, false},
        {"reset after the request", "GET /a HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", true,
         0, false, false},
    };
    FunctionHandler handler;
    handler.serveWith = [](Response &response, Request &) { response.write("hello"); };
    ServingContext context(handler);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        sockaddr_in address{};
        UniqueFd listener = listenOnLoopback(0, address);
        ASSERT_TRUE(listener);
        UniqueFd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_EQ(connect(client.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        sendAll(client.get(), row.request);
        if (row.resetAfter) {
            const linger abort{1, 0};
            setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            client.reset();
        }
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        UniqueFd accepted(accept4(listener.get(), reinterpret_cast<sockaddr *>(&peer), &peerLength,
                                  SOCK_NONBLOCK | SOCK_CLOEXEC));
        ASSERT_TRUE(accepted);
        // Loopback has delivered the request by the time connect and send return.
        RecordingHost host;
        host.connection = new Connection(host, context, std::move(accepted), peer);
        host.connection->start();
        EXPECT_EQ(host.watches, row.watches);
        EXPECT_EQ(host.connection != nullptr, row.open);
        if (!client) {
            continue;
        }
        if (!row.open) {
            bool closed = false;
            const std::string answer = readAnswers(client.get(), 2, &closed);
            EXPECT_TRUE(answer.starts_with("HTTP/1.")) << answer;
            EXPECT_TRUE(answer.ends_with("\r\n\r\nhello")) << answer;
            EXPECT_TRUE(closed);
            continue;
        }
        EXPECT_EQ(host.holds, 0);
        if (row.answered) {
            EXPECT_TRUE(readAnswers(client.get(), 1).ends_with("\r\n\r\nhello"));
        }
        // Registered: the loop's next event brings each request that comes now, and its answer
        // goes out when the loop resumes the connection after the round's events.
        for (int round = 1; round <= 2; ++round) {
            EXPECT_FALSE(hasBytes(client.get()));
            sendAll(client.get(), get("/b"));
            host.connection->onEvents(EPOLLIN | EPOLLOUT);
            EXPECT_EQ(host.holds, round);
            EXPECT_FALSE(hasBytes(client.get()));
            host.connection->onDeferred();
            EXPECT_TRUE(readAnswers(client.get(), 1).ends_with("\r\n\r\nhello"));
        }
        ASSERT_NE(host.connection, nullptr);
        EXPECT_EQ(host.watches, 1);
    }
}

TEST(FormatPeerTest, AddressForms) {
    struct Row {
        const char *name;
        int family;
        const char *address;
        uint16_t port;
        const char *text;
    } rows[] = {
        {"IPv4", AF_INET, "1.2.3.4", 5678, "1.2.3.4:5678"},
        {"IPv6", AF_INET6, "::1", 5678, "[::1]:5678"},
        {"IPv4-mapped", AF_INET6, "::ffff:10.0.0.7", 80, "10.0.0.7:80"},
        {"IPv4 extremes", AF_INET, "255.0.100.9", 65535, "255.0.100.9:65535"},
        {"IPv4 zeros", AF_INET, "0.0.0.0", 0, "0.0.0.0:0"},
        {"IPv6, longest", AF_INET6, "1111:2222:3333:4444:5555:6666:7b7b:7b7b", 65535,
         "[1111:2222:3333:4444:5555:6666:7b7b:7b7b]:65535"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        sockaddr_storage storage{};
        if (row.family == AF_INET) {
            auto &v4 = reinterpret_cast<sockaddr_in &>(storage);
            v4.sin_family = AF_INET;
            v4.sin_port = htons(row.port);
            inet_pton(AF_INET, row.address, &v4.sin_addr);
        } else {
            auto &v6 = reinterpret_cast<sockaddr_in6 &>(storage);
            v6.sin6_family = AF_INET6;
            v6.sin6_port = htons(row.port);
            inet_pton(AF_INET6, row.address, &v6.sin6_addr);
        }
        char out[maxPeerLength];
        EXPECT_EQ(std::string(out, formatPeer(storage, out)), row.text);
    }
}

} // namespace
} // namespace web
