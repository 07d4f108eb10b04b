// The serving process: signals read from a descriptor, the service manager's notifications, the
// upgrade, and the stop with its grace. Accepting is accept_loop's, and starting the new process
// of an upgrade is upgrade's.
#include "web/service.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "web/accept_loop.h"
#include "web/log.h"
#include "web/notify.h"
#include "web/port.h"
#include "web/text.h"

namespace web {

namespace {

// What the operator may send, besides SIGINT (which keeps its default and ends the process at
// once). SIGTERM is what a service manager stops with, and SIGQUIT is another server's graceful
// stop. SIGUSR2 asks for an upgrade, as it does of other servers. SIGHUP and SIGUSR1 ask other
// servers to reload their configuration and reopen their log files; this one has neither, and
// their default would end it.
constexpr std::array<int, 2> stopSignals = {SIGTERM, SIGQUIT};
constexpr std::array<int, 5> caughtSignals = {SIGTERM, SIGQUIT, SIGHUP, SIGUSR1, SIGUSR2};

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
    UniqueFd fd(signalfd(-1, &caught, SFD_CLOEXEC | SFD_NONBLOCK));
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

// SIGQUIT's default would dump core, and the server writes no files: during a stop it ends the
// process as a second SIGTERM does.
void endAsTerminated(int) {
    (void)::raise(SIGTERM);
}

// The loops' threads keep the stop signals blocked, so once this thread lets them through again
// the next one ends the process without waiting. SIGHUP, SIGUSR1 and SIGUSR2 stay blocked, unread.
void releaseStopSignals() {
    struct sigaction quit {};
    quit.sa_handler = endAsTerminated;
    sigemptyset(&quit.sa_mask);
    (void)sigaction(SIGQUIT, &quit, nullptr);
    const sigset_t stops = setOf(stopSignals);
    (void)pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
}

std::string counted(uint64_t count, std::string_view noun) {
    return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

std::string answers(size_t count) {
    return counted(count, "answer");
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
        logLine(LogPriority::Notice, "http: serving " + (*passed)->name +
                                         ", the socket passed by the service manager, not port " +
                                         std::string(address.substr(address.find(':') + 1)));
    }
    return std::move(**passed);
}

using Clock = std::chrono::steady_clock;

int millisecondsUntil(Clock::time_point due) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now());
    return static_cast<int>(std::max<int64_t>(left.count(), 0));
}

// The serving thread while the loops accept: signals, the status line and the watchdog's pings,
// and an upgrade in progress.
class Service final : public Supervisor {
  public:
    Service(int signals, const Listener &listener, EventLoops &loops, size_t loopCount,
            const Notifier &notifier, std::optional<Predecessor> &predecessor,
            const Command &command, const std::optional<std::string> &listenFdNames)
        : signals_(signals), listener_(listener), loops_(loops), loopCount_(loopCount),
          notifier_(notifier), predecessor_(predecessor), command_(command),
          listenFdNames_(listenFdNames) {}

    // A new process still starting when accepting fails for good is not left to serve unwatched;
    // one that serves has taken over.
    ~Service() override {
        if (successor_ && successorPid_ < 0) {
            successor_->abandon(SIGTERM);
        }
    }
    Service(const Service &) = delete;
    Service &operator=(const Service &) = delete;

    // The period at which the loops must beat for every status line to find each of them
    // beaten since the one before; zero when nobody listens.
    static std::chrono::milliseconds beatPeriod(const Notifier &notifier) {
        return notifier.isActive() ? reportPeriod(notifier) / 2 : std::chrono::milliseconds(0);
    }

    void onAccepting() override {
        // The manager learns of the new main process before the old one is told to stop, so a
        // stop later reaches the process that serves.
        std::string ready = "READY=1\n" + formatReport({}, loopCount_, false);
        if (predecessor_) {
            ready = "MAINPID=" + std::to_string(::getpid()) + "\n" + ready;
        }
        (void)notifier_.send(ready);
        if (predecessor_) {
            predecessor_->tellServing();
        }
        nextReport_ = Clock::now() + reportPeriod(notifier_);
    }

    int prepare(std::vector<pollfd> &watched) override {
        watched.push_back({signals_, POLLIN, 0});
        std::optional<Clock::time_point> due;
        if (notifier_.isActive()) {
            due = nextReport_;
        }
        if (successor_) {
            watched.push_back({successor_->readyFd(), POLLIN, 0});
            watched.push_back({successor_->exitFd(), POLLIN, 0});
            due = std::min(due.value_or(successor_->deadline()), successor_->deadline());
        }
        return due ? millisecondsUntil(*due) : -1;
    }

    Verdict handle(std::span<const pollfd> watched) override {
        if (watched[0].revents != 0) {
            if (const Verdict verdict = takeSignalVerdict(); verdict != Verdict::GoOn) {
                return verdict;
            }
        }
        if (successor_) {
            std::string why;
            switch (successor_->check(why)) {
            case Successor::State::Starting:
                break;
            case Successor::State::Serving:
                successorPid_ = successor_->pid();
                return Verdict::HandOver;
            case Successor::State::Failed:
                logLine(LogPriority::Error, "http: upgrade failed: " + why + "; serving on");
                successor_.reset();
                break;
            }
        }
        if (notifier_.isActive() && Clock::now() >= nextReport_) {
            report();
        }
        return Verdict::GoOn;
    }

    // The signal that ended accepting, or 0 when a new process took over.
    int stopSignal() const { return stopSignal_; }
    pid_t successorPid() const { return successorPid_; }

  private:
    static std::chrono::milliseconds reportPeriod(const Notifier &notifier) {
        std::chrono::milliseconds period = statusPeriod;
        if (notifier.watchdog()) {
            // Half the manager's interval, as sd_watchdog_enabled(3) advises.
            period = std::min(period, std::chrono::duration_cast<std::chrono::milliseconds>(
                                          *notifier.watchdog() / 2));
        }
        return std::max(period, std::chrono::milliseconds(2));
    }

    Verdict takeSignalVerdict() {
        const int signal = takeSignal(signals_);
        switch (signal) {
        case SIGTERM:
        case SIGQUIT:
            stopSignal_ = signal;
            if (successor_) {
                // Not serving yet: it stops too, gracefully if it has come that far.
                successor_->abandon(SIGTERM);
                successor_.reset();
            }
            return Verdict::Stop;
        case SIGHUP:
            logLine(LogPriority::Notice, "http: SIGHUP ignored: nothing to reload");
            break;
        case SIGUSR1:
            logLine(LogPriority::Notice, "http: SIGUSR1 ignored: no log file to reopen");
            break;
        case SIGUSR2:
            startSuccessor();
            break;
        default:
            break;
        }
        return Verdict::GoOn;
    }

    void startSuccessor() {
        if (successor_) {
            logLine(LogPriority::Notice, "http: SIGUSR2 ignored: new process " +
                                             std::to_string(successor_->pid()) + " is starting");
            return;
        }
        Successor::Options options;
        options.listenFdNames = listenFdNames_ ? listenFdNames_->c_str() : nullptr;
        options.ownsWatchdog = notifier_.watchdog().has_value();
        auto started = Successor::start(command_, listener_, options);
        if (!started) {
            logLine(LogPriority::Error,
                    "http: upgrade failed: " + started.error() + "; serving on");
            return;
        }
        successor_.emplace(std::move(*started));
        logLine(LogPriority::Info, "http: SIGUSR2 received: new process " +
                                       std::to_string(successor_->pid()) + " started from " +
                                       command_.executable);
    }

    void report() {
        (void)notifier_.send(
            formatReport(loops_.figures(), loopCount_, notifier_.watchdog().has_value()));
        nextReport_ = Clock::now() + reportPeriod(notifier_);
    }

    const int signals_;
    const Listener &listener_;
    EventLoops &loops_;
    const size_t loopCount_;
    const Notifier &notifier_;
    std::optional<Predecessor> &predecessor_;
    const Command &command_;
    const std::optional<std::string> &listenFdNames_;
    std::optional<Successor> successor_;
    Clock::time_point nextReport_{};
    int stopSignal_ = 0;
    pid_t successorPid_ = -1;
};

// After accepting has ended: the answers in progress finish, or are cut at the grace's end.
void stopGracefully(EventLoops &loops, const std::string &cause) {
    releaseStopSignals();
    const size_t cut = loops.drain(stopGrace, [&cause](size_t inProgress) {
        logLine(LogPriority::Info, "http: " + cause + ": stopping gracefully, " +
                                       answers(inProgress) + " in progress");
    });
    if (cut > 0) {
        logLine(LogPriority::Warning, "http: stop deadline of " +
                                          std::to_string(stopGrace.count()) +
                                          "s reached: " + answers(cut) + " cut");
    }
}

} // namespace

std::string formatReport(const EventLoops::Figures &figures, size_t loops, bool isWatchdogAsked) {
    std::string report = "STATUS=" + counted(figures.connections, "connection") + " open, " +
                         answers(figures.inProgress) + " in progress, " + answers(figures.answers) +
                         " since start, " + counted(figures.errors, "error");
    if (figures.silentLoops > 0) {
        report += "; " + std::to_string(figures.silentLoops) + " of " +
                  counted(loops, "event loop") + " not responding";
    } else if (isWatchdogAsked) {
        report += "\nWATCHDOG=1";
    }
    return report;
}

Result<void, std::string> listenAndServe(std::string_view address, Handler &handler,
                                         const Command &command) {
    std::optional<std::string> listenFdNames;
    if (const char *names = std::getenv("LISTEN_FDNAMES")) {
        listenFdNames = names;
    }
    std::optional<Predecessor> predecessor = Predecessor::fromEnvironment();
    auto listener = passedOrOwnListener(address);
    if (!listener) {
        return unexpected(listener.error());
    }
    if (predecessor && predecessor->ownedSocket()) {
        listener->isInherited = false;
    }
    auto signals = catchSignals();
    if (!signals) {
        return unexpected("listen tcp " + listener->name + ": " + signals.error());
    }
    const Notifier notifier = Notifier::fromEnvironment();
    const size_t loopCount = EventLoops::usableCpus();
    auto loops = EventLoops::start(loopCount, handler, Service::beatPeriod(notifier));
    if (!loops) {
        return unexpected("listen tcp " + listener->name + ": " + loops.error());
    }
    Service service(signals->get(), *listener, **loops, loopCount, notifier, predecessor, command,
                    listenFdNames);
    if (auto served = acceptConnections(*listener, **loops, service); !served) {
        return served;
    }
    if (service.stopSignal() != 0) {
        (void)notifier.send("STOPPING=1\nSTATUS=stopping gracefully");
        stopGracefully(**loops,
                       std::string(service.stopSignal() == SIGQUIT ? "SIGQUIT" : "SIGTERM") +
                           " received");
    } else {
        // The new process is the service's now: what the manager hears comes from it.
        stopGracefully(**loops,
                       "new process " + std::to_string(service.successorPid()) + " serves");
    }
    if (!(*loops)->shutDown()) {
        // A pool thread still in a job (a read from a hung file system) may use the handlers
        // and whatever else the process is about to free; the stop must not wait for it.
        ::_exit(0);
    }
    return {};
}

} // namespace web
