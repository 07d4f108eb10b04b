// The accept loop that the event loops share, and the serving process around it: the signals, the
// loops, accepting until a failure or a stop, and the grace for answers in progress.
#include "web/accept_loop.h"

#include <array>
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
#include "web/port.h"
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
            // A passed socket stays open after a stop; what waits on it is the next process's.
            if (closed_.load(std::memory_order_relaxed)) {
                return std::chrono::milliseconds(-1);
            }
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
                // Its first bytes are read at once: a passed socket hands over a connection only
                // once they are there (TCP_DEFER_ACCEPT), so a stop that comes with this batch
                // finds the request begun, not an idle connection that it closes.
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
    // passed socket is the service manager's: the connections in its backlog wait for the next
    // process, so it is left listening.
    void close() {
        closed_.store(true);
        if (!listener_.isInherited) {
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

Result<void, std::string> acceptConnections(const Listener &listener, EventLoops &loops, int stop,
                                            const std::function<bool()> &isStop) {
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
    for (;;) {
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return unexpected("accept tcp " + listener.name + ": poll: " + lowerErrorText(errno));
        }
        if (watched[1].revents != 0) {
            return unexpected(acceptor->failure());
        }
        if (watched[0].revents != 0 && isStop()) {
            break;
        }
    }
    // First, so that a client refused a new connection finds every request it then completes on
    // an open one answered with "Connection: close".
    loops.stopKeepingAlive();
    acceptor->close();
    return {};
}

namespace {

// What the operator may send, besides SIGINT (which keeps its default and ends the process at
// once). SIGTERM is what a service manager stops with, and SIGQUIT is another server's graceful
// stop. SIGHUP and SIGUSR1 ask other servers to reload their configuration and reopen their log
// files; this one has neither, and their default would end it.
constexpr std::array<int, 2> stopSignals = {SIGTERM, SIGQUIT};
constexpr std::array<int, 4> caughtSignals = {SIGTERM, SIGQUIT, SIGHUP, SIGUSR1};

template <size_t count> sigset_t setOf(const std::array<int, count> &signals) {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : signals) {
        sigaddset(&set, signal);
    }
    return set;
}

// The signals, blocked in this thread and so in every thread it starts afterwards, arrive as a
// readable descriptor instead of running a handler: the stop is then ordinary code.
Result<UniqueFd, std::string> catchSignals() {
    const sigset_t caught = setOf(caughtSignals);
    if (const int error = pthread_sigmask(SIG_BLOCK, &caught, nullptr); error != 0) {
        return unexpected("pthread_sigmask: " + lowerErrorText(error));
    }
    UniqueFd fd(signalfd(-1, &caught, SFD_CLOEXEC));
    if (!fd) {
        return unexpected("signalfd: " + lowerErrorText(errno));
    }
    return fd;
}

// The signal that made signals readable; 0 when there was none after all.
int takeSignal(int signals) {
    signalfd_siginfo info{};
    if (::read(signals, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) {
        return 0;
    }
    return static_cast<int>(info.ssi_signo);
}

// Whether signal asks for a stop; the others are logged and change nothing.
bool isStopSignal(int signal) {
    switch (signal) {
    case SIGTERM:
    case SIGQUIT:
        return true;
    case SIGHUP:
        logLine("http: SIGHUP ignored: nothing to reload");
        return false;
    case SIGUSR1:
        logLine("http: SIGUSR1 ignored: no log file to reopen");
        return false;
    default:
        return false;
    }
}

// SIGQUIT's default would dump core, and the server writes no files: during a stop it ends the
// process as a second SIGTERM does.
void endAsTerminated(int) {
    (void)::raise(SIGTERM);
}

// The loops' threads keep the stop signals blocked, so once this thread lets them through again
// the next one ends the process without waiting. SIGHUP and SIGUSR1 stay blocked, unread.
void releaseStopSignals() {
    struct sigaction quit {};
    quit.sa_handler = endAsTerminated;
    sigemptyset(&quit.sa_mask);
    (void)sigaction(SIGQUIT, &quit, nullptr);
    const sigset_t stops = setOf(stopSignals);
    (void)pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
}

std::string answers(size_t count) {
    return std::to_string(count) + (count == 1 ? " answer" : " answers");
}

Result<Listener, std::string> passedOrOwnListener(std::string_view address) {
    auto passed = takePassedListener();
    if (!passed) {
        return unexpected(passed.error());
    }
    if (!*passed) {
        return openListener(address);
    }
    // The service manager chose the port: -p can only be compared with it.
    const auto port = resolveListenPort(address);
    if (!port || *port != (*passed)->port) {
        logLine("http: serving " + (*passed)->name +
                ", the socket passed by the service manager, not port " +
                std::string(address.substr(address.find(':') + 1)));
    }
    return std::move(**passed);
}

} // namespace

Result<void, std::string> listenAndServe(std::string_view address, Handler &handler) {
    auto listener = passedOrOwnListener(address);
    if (!listener) {
        return unexpected(listener.error());
    }
    auto signals = catchSignals();
    if (!signals) {
        return unexpected("listen tcp " + listener->name + ": " + signals.error());
    }
    auto loops = EventLoops::start(EventLoops::usableCpus(), handler);
    if (!loops) {
        return unexpected("listen tcp " + listener->name + ": " + loops.error());
    }
    int stop = 0;
    const auto isStop = [&] { return isStopSignal(stop = takeSignal(signals->get())); };
    if (auto served = acceptConnections(*listener, **loops, signals->get(), isStop); !served) {
        return served;
    }
    releaseStopSignals();
    const std::string name = stop == SIGQUIT ? "SIGQUIT" : "SIGTERM";
    const size_t cut = (*loops)->drain(stopGrace, [&name](size_t inProgress) {
        logLine("http: " + name + " received: stopping gracefully, " + answers(inProgress) +
                " in progress");
    });
    if (cut > 0) {
        logLine("http: stop deadline of " + std::to_string(stopGrace.count()) +
                "s reached: " + answers(cut) + " cut");
    }
    if (!(*loops)->shutDown()) {
        // A pool thread still in a job (a read from a hung file system) may use the handlers
        // and whatever else the process is about to free; the stop must not wait for it.
        ::_exit(0);
    }
    return {};
}

} // namespace web
