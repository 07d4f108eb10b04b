// The accept loop that the event loops share, and the serving process around it: the stop
// signal, the loops, accepting until a failure or a stop, and the grace for answers in progress.
#include "web/accept_loop.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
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
    // valid for the loops that may still be in accept4 on it (which then fails with EINVAL).
    void close() {
        closed_.store(true);
        (void)::shutdown(fd(), SHUT_RDWR);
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
        logLine("http: Accept error: " + failure + "; retrying in " + formatRetryDelay(delay_));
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

Result<void, std::string> acceptConnections(const Listener &listener, EventLoops &loops, int stop) {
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
    pollfd watched[2] = {{stop, POLLIN, 0}, {acceptor->failedFd(), POLLIN, 0}};
    while (::poll(watched, 2, -1) < 0) {
        if (errno != EINTR) {
            return unexpected("accept tcp " + listener.name + ": poll: " + lowerErrorText(errno));
        }
    }
    if (watched[1].revents != 0) {
        return unexpected(acceptor->failure());
    }
    acceptor->close();
    return {};
}

namespace {

// SIGTERM, blocked in this thread and so in every thread it starts afterwards, arrives as a
// readable descriptor instead of running a handler: the stop is then ordinary code.
Result<UniqueFd, std::string> catchStopSignal() {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    if (const int error = pthread_sigmask(SIG_BLOCK, &term, nullptr); error != 0) {
        return unexpected("pthread_sigmask: " + lowerErrorText(error));
    }
    UniqueFd fd(signalfd(-1, &term, SFD_CLOEXEC));
    if (!fd) {
        return unexpected("signalfd: " + lowerErrorText(errno));
    }
    return fd;
}

// The loops' threads keep SIGTERM blocked, so once this thread lets it through again the next
// one has its default effect and ends the process without waiting.
void releaseStopSignal() {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    (void)pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
}

} // namespace

Result<void, std::string> listenAndServe(std::string_view address, Handler &handler) {
    auto listener = openListener(address);
    if (!listener) {
        return unexpected(listener.error());
    }
    auto stop = catchStopSignal();
    if (!stop) {
        return unexpected("listen tcp " + listener->name + ": " + stop.error());
    }
    auto loops = EventLoops::start(EventLoops::usableCpus(), handler);
    if (!loops) {
        return unexpected("listen tcp " + listener->name + ": " + loops.error());
    }
    if (auto served = acceptConnections(*listener, **loops, stop->get()); !served) {
        return served;
    }
    // The signalfd read leaves the first SIGTERM consumed, not pending.
    signalfd_siginfo info{};
    (void)!::read(stop->get(), &info, sizeof info);
    releaseStopSignal();
    (void)(*loops)->drain(stopGrace);
    if (!(*loops)->shutDown()) {
        // A pool thread still in a job (a read from a hung file system) may use the handlers
        // and whatever else the process is about to free; the stop must not wait for it.
        ::_exit(0);
    }
    return {};
}

} // namespace web
