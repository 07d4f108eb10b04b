// The accept loop that the event loops share, and the serving thread's watch over it until a
// failure or its supervisor's stop.
#include "web/accept_loop.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "web/event_loop.h"
#include "web/log.h"
#include "web/text.h"

namespace web {

namespace {

bool isTransient(int error) {
    switch (error) {
    case EINTR:
    case EAGAIN:
    case ETIMEDOUT:
    case EMFILE:
    case ENFILE:
    case ECONNRESET:
    case ECONNABORTED:
        return true;
    default:
        return false;
    }
}

} // namespace

std::chrono::milliseconds nextRetryDelay(std::chrono::milliseconds previous) {
    using std::chrono::milliseconds;
    if (previous.count() == 0) {
        return milliseconds(5);
    }
    return std::min(previous * 2, milliseconds(1000));
}

std::string formatRetryDelay(std::chrono::milliseconds delay) {
    if (delay.count() % 1000 == 0) {
        return std::to_string(delay.count() / 1000) + "s";
    }
    return std::to_string(delay.count()) + "ms";
}

namespace {

// The accept loop, run by whichever event loop the listening socket wakes. Failures in a row share
// one retry delay across the loops, and while it runs no loop accepts, so the log shows one
// sequence 5ms, 10ms, ... as a single accepting thread would.
class SharedAcceptor : public Acceptor {
  public:
    explicit SharedAcceptor(const Listener &listener, UniqueFd failed)
        : listener_(listener), failed_(std::move(failed)) {}

    int fd() const override { return listener_.socket.get(); }

    std::chrono::milliseconds acceptInto(EventLoop &loop) override {
        // A few per wake-up: a loop busy serving is not waiting, so the next pending connection
        // wakes another loop, which spreads them out.
        constexpr int batch = 4;
        for (int i = 0; i < batch; ++i) {
            // A loop woken for the socket accepts even once accepting has ended, until its drain
            // stops watching it: the wake-up was this loop's alone (EPOLLEXCLUSIVE), and a
            // connection left behind waits for a wake-up that only a later connection brings to
            // the new process's loops already watching the socket.
            if (troubled_.load(std::memory_order_relaxed)) {
                std::lock_guard lock(mutex_);
                const auto now = Clock::now();
                if (now < pausedUntil_) {
                    return std::chrono::ceil<std::chrono::milliseconds>(pausedUntil_ - now);
                }
            }
            sockaddr_storage peer{};
            socklen_t length = sizeof peer;
            const int fd = accept4(this->fd(), reinterpret_cast<sockaddr *>(&peer), &length,
                                   SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) {
                if (troubled_.exchange(false, std::memory_order_relaxed)) {
                    std::lock_guard lock(mutex_);
                    delay_ = std::chrono::milliseconds(0);
                }
                // Its first bytes are read at once: a socket whose backlog a next process serves
                // hands over a connection only once they are there (deferAccepting), so a stop
                // that comes with this batch finds the request begun, not an idle connection.
                loop.begin(UniqueFd(fd), peer);
                continue;
            }
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK) {
                return std::chrono::milliseconds(0);
            }
            return fail(error);
        }
        return std::chrono::milliseconds(0);
    }

    // Readable once accepting has failed for good.
    int failedFd() const { return failed_.get(); }
    std::string failure() {
        std::lock_guard lock(mutex_);
        return failure_;
    }

    // Shutting the socket down refuses new connections at once, while its descriptor stays
    // valid for the loops that may still be in accept4 on it (which then fails with EINVAL). A
    // passed socket is the service manager's, and one handed over is the new process's: the
    // connections in its backlog wait for the next process, so it is left listening.
    void close(bool isHandedOver) {
        closed_.store(true);
        if (!listener_.isInherited && !isHandedOver) {
            (void)::shutdown(fd(), SHUT_RDWR);
        }
    }

  private:
    using Clock = std::chrono::steady_clock;

    std::chrono::milliseconds fail(int error) {
        std::string failure =
            "accept tcp " + listener_.name + ": accept4: " + lowerErrorText(error);
        std::lock_guard lock(mutex_);
        if (closed_.load()) {
            return std::chrono::milliseconds(-1);
        }
        if (!isTransient(error)) {
            if (failure_.empty()) {
                failure_ = std::move(failure);
                uint64_t one = 1;
                (void)!::write(failed_.get(), &one, sizeof one);
            }
            return std::chrono::milliseconds(-1);
        }
        delay_ = nextRetryDelay(delay_);
        pausedUntil_ = Clock::now() + delay_;
        troubled_.store(true, std::memory_order_relaxed);
        // Under the lock, so the lines come in the order of the delays they name.
        logLine(LogPriority::Error,
                "http: Accept error: " + failure + "; retrying in " + formatRetryDelay(delay_));
        return delay_;
    }

    const Listener &listener_;
    UniqueFd failed_;                   // eventfd, written once with the failure
    std::atomic<bool> troubled_{false}; // a failure since the last accepted connection
    std::atomic<bool> closed_{false};   // a stop, not a failure, ended accepting
    std::mutex mutex_;
    std::string failure_;                // guarded by mutex_
    std::chrono::milliseconds delay_{0}; // guarded by mutex_
    Clock::time_point pausedUntil_{};    // guarded by mutex_
};

} // namespace

Result<void, std::string> acceptConnections(const Listener &listener, EventLoops &loops,
                                            Supervisor &supervisor) {
    const int flags = fcntl(listener.socket.get(), F_GETFL);
    if (flags < 0 || fcntl(listener.socket.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        return unexpected("accept tcp " + listener.name + ": fcntl: " + lowerErrorText(errno));
    }
    UniqueFd failed(eventfd(0, EFD_CLOEXEC));
    if (!failed) {
        return unexpected("accept tcp " + listener.name + ": eventfd: " + lowerErrorText(errno));
    }
    auto acceptor = std::make_shared<SharedAcceptor>(listener, std::move(failed));
    loops.listenTo(acceptor);
    supervisor.onAccepting();
    std::vector<pollfd> watched;
    for (;;) {
        watched.assign(1, {acceptor->failedFd(), POLLIN, 0});
        const int limitMs = supervisor.prepare(watched);
        if (::poll(watched.data(), watched.size(), limitMs) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return unexpected("accept tcp " + listener.name + ": poll: " + lowerErrorText(errno));
        }
        if (watched[0].revents != 0) {
            return unexpected(acceptor->failure());
        }
        const Supervisor::Verdict verdict =
            supervisor.handle(std::span<const pollfd>(watched).subspan(1));
        if (verdict != Supervisor::Verdict::GoOn) {
            // First, so that a client refused a new connection finds every request it then
            // completes on an open one answered with "Connection: close".
            loops.stopKeepingAlive();
            acceptor->close(verdict == Supervisor::Verdict::HandOver);
            return {};
        }
    }
}

} // namespace web
