/*
 * Keeps a set of client threads requesting one file from a server on loopback, and sorts the
 * result of each request into answered, refused or failed counts that a test can wait on. Each
 * thread loops in run, which makes requests through requestOnce and reports them through count;
 * count wakes the waiters under the mutex they share. A separate type holds a listening socket in
 * the test process, for handing to a server.
 */
#include "tests/e2e/load.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>

#include "tests/e2e/harness.h"

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

std::string fixtureFile(const std::string &relPath) {
    std::ifstream in(fixturesPath() + "/" + relPath, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

} // namespace

// The port is left at 0 in the bind, so the kernel picks a free one, and getsockname reads it
// back. Port is set only when all three calls succeed.
ManagerSocket::ManagerSocket() {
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

ManagerSocket::~ManagerSocket() {
    ::close(fd);
}

Load::Load(int port, int clients, Connections connections)
    : port_(port), connections_(connections), expected_(fixtureFile("static/a.txt")) {
    // Threads start in the body, once every member they use is initialised.
    for (int i = 0; i < clients; ++i) {
        threads_.emplace_back([this] { run(); });
    }
}

Load::~Load() {
    stop();
}

// Each thread finishes the request it is on before it sees the flag, so the join can take seconds
// when the server is silent. Clearing the list lets the destructor call this again after a test
// has.
void Load::stop() {
    running_ = false;
    for (std::thread &thread : threads_) {
        thread.join();
    }
    threads_.clear();
}

bool Load::waitForAnswers(long count, int timeoutMs) {
    // The target counts from now: with 40 answered and a count of 10, it waits for 50.
    return waitFor(answered_, answered_ + count, timeoutMs);
}

bool Load::waitForRefusal(int timeoutMs) {
    return waitFor(refused_, refused_ + 1, timeoutMs);
}

bool Load::waitFor(const std::atomic<long> &counter, long target, int timeoutMs) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return counter >= target; });
}

void Load::count(Outcome outcome) {
    // The increment is made under the lock so that a waiter cannot miss it between testing its
    // condition and going to sleep.
    std::lock_guard lock(mutex_);
    ++(outcome == Outcome::Answered ? answered_ : outcome == Outcome::Refused ? refused_ : failed_);
    changed_.notify_all();
}

void Load::run() {
    int fd = -1;
    while (running_) {
        const bool isReused = fd >= 0;
        bool closes = false;
        Outcome outcome = requestOnce(fd, closes);
        // A server may close an idle connection just as the next request goes out, so a reused one
        // gets a single retry on a fresh connection. A fresh connection closed without an answer
        // counts as failed.
        if (outcome == Outcome::Closed && isReused) {
            ++retried_;
            ::close(fd);
            fd = -1;
            outcome = requestOnce(fd, closes);
        }
        count(outcome == Outcome::Closed ? Outcome::Failed : outcome);
        if (closes || outcome != Outcome::Answered) {
            ::close(fd);
            fd = -1;
        }
    }
    if (fd >= 0) {
        ::close(fd);
    }
}

// One request on fd, connected first when it is -1; closes tells whether the connection is
// over after the answer.
Load::Outcome Load::requestOnce(int &fd, bool &closes) const {
    if (fd < 0) {
        fd = connectLoopback(port_);
        if (fd < 0) {
            return errno == ECONNREFUSED ? Outcome::Refused : Outcome::Failed;
        }
    }
    const bool keepAlive = connections_ == Connections::KeptAlive;
    const std::string request = keepAlive
                                    ? "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n"
                                    : "GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    std::string received;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        return Outcome::Closed;
    }
    // The answer may wait for a whole restart; a few seconds is far more than that takes.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    for (;;) {
        if (auto response = parseResponse(received)) {
            closes = !keepAlive || response->header("Connection") == "close";
            const bool whole = response->status == 200 && response->body == expected_;
            return whole ? Outcome::Answered : Outcome::Failed;
        }
        pollfd waiting{fd, POLLIN, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        char chunk[4096];
        ssize_t n = 0;
        // The check for time left comes first because poll takes a negative timeout as no limit.
        if (left.count() <= 0 || ::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) {
            return Outcome::Failed;
        }
        n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            // A close before any of the answer is one a client may send the request again after.
            return received.empty() ? Outcome::Closed : Outcome::Failed;
        }
        received.append(chunk, static_cast<size_t>(n));
    }
}

} // namespace e2e
