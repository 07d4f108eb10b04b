#include "web/listener.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "web/event_loop.h"
#include "web/log.h"
#include "web/socket.h"

namespace web {

namespace {

constexpr int keepAliveSeconds = 15;
constexpr int fallbackBacklog = 128;

using ServiceTable = std::unordered_map<std::string, uint16_t>;

// Entries of /etc/services ("name port/protocol aliases... # comment") for tcp, over the
// built-in ones, read once on the first lookup.
const ServiceTable &tcpServices() {
    static const ServiceTable table = [] {
        ServiceTable services{{"ftp", 21},    {"ftps", 990},  {"gopher", 70}, {"http", 80},
                              {"https", 443}, {"imap2", 143}, {"imap3", 220}, {"imaps", 993},
                              {"pop3", 110},  {"pop3s", 995}, {"smtp", 25},   {"ssh", 22},
                              {"telnet", 23}};
        std::ifstream file("/etc/services");
        std::string line;
        while (std::getline(file, line)) {
            line = line.substr(0, line.find('#'));
            std::istringstream words(line);
            std::string name, portAndProtocol, alias;
            if (!(words >> name >> portAndProtocol)) {
                continue;
            }
            size_t slash = portAndProtocol.find('/');
            if (slash == std::string::npos || portAndProtocol.substr(slash + 1) != "tcp") {
                continue;
            }
            unsigned long port = 0;
            try {
                port = std::stoul(portAndProtocol.substr(0, slash));
            } catch (...) {
                continue;
            }
            if (port == 0 || port > 65535) {
                continue;
            }
            services[name] = static_cast<uint16_t>(port);
            while (words >> alias) {
                services[alias] = static_cast<uint16_t>(port);
            }
        }
        return services;
    }();
    return table;
}

// A sign and decimal digits only: that number, held in 64 bits however many digits there are.
bool parsePortNumber(std::string_view text, int64_t &number) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value > 1000000 ? 1000000 : value * 10 + (c - '0');
    }
    number = negative ? -value : value;
    return true;
}

int listenBacklog() {
    std::ifstream file("/proc/sys/net/core/somaxconn");
    int backlog = 0;
    if (!(file >> backlog) || backlog <= 0) {
        return fallbackBacklog;
    }
    return backlog;
}

std::string socketFailure(uint16_t port, std::string_view call, int error) {
    return "listen tcp :" + std::to_string(port) + ": " + std::string(call) + ": " +
           errorText(error);
}

bool setOption(int fd, int level, int name, int value) {
    return setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// Accepted sockets inherit these from the listening socket on Linux (the connection test
// checks it), which saves four system calls per accepted connection.
bool setConnectionOptions(int fd) {
    return setOption(fd, IPPROTO_TCP, TCP_NODELAY, 1) && setOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1) &&
           setOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, keepAliveSeconds) &&
           setOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, keepAliveSeconds);
}

// IPv6 with IPv4-mapped addresses where the system has it; otherwise IPv4 alone.
Result<Listener, std::string> openSocket(uint16_t port) {
    Listener listener;
    listener.socket.reset(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    bool dualStack = listener.socket && setOption(listener.socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, 0);
    if (!dualStack) {
        listener.socket.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!listener.socket) {
            return unexpected(socketFailure(port, "socket", errno));
        }
    }
    const int fd = listener.socket.get();
    if (!setOption(fd, SOL_SOCKET, SO_REUSEADDR, 1) || !setConnectionOptions(fd)) {
        return unexpected(socketFailure(port, "setsockopt", errno));
    }
    sockaddr_storage address{};
    socklen_t length;
    if (dualStack) {
        auto &v6 = reinterpret_cast<sockaddr_in6 &>(address);
        v6.sin6_family = AF_INET6;
        v6.sin6_addr = in6addr_any;
        v6.sin6_port = htons(port);
        length = sizeof v6;
    } else {
        auto &v4 = reinterpret_cast<sockaddr_in &>(address);
        v4.sin_family = AF_INET;
        v4.sin_addr.s_addr = htonl(INADDR_ANY);
        v4.sin_port = htons(port);
        length = sizeof v4;
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0) {
        return unexpected(socketFailure(port, "bind", errno));
    }
    if (listen(fd, listenBacklog()) != 0) {
        return unexpected(socketFailure(port, "listen", errno));
    }
    length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        return unexpected(socketFailure(port, "getsockname", errno));
    }
    listener.port = ntohs(dualStack ? reinterpret_cast<sockaddr_in6 &>(address).sin6_port
                                    : reinterpret_cast<sockaddr_in &>(address).sin_port);
    listener.name = (dualStack ? "[::]:" : "0.0.0.0:") + std::to_string(listener.port);
    return listener;
}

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

Result<uint16_t, std::string> resolveListenPort(std::string_view address) {
    const std::string whole(address);
    const size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) {
        return unexpected("listen tcp: address " + whole + ": missing port in address");
    }
    if (address.substr(0, colon).find(':') != std::string_view::npos) {
        return unexpected("listen tcp: address " + whole + ": too many colons in address");
    }
    if (address.find('[') != std::string_view::npos) {
        return unexpected("listen tcp: address " + whole + ": unexpected '[' in address");
    }
    if (address.find(']') != std::string_view::npos) {
        return unexpected("listen tcp: address " + whole + ": unexpected ']' in address");
    }
    const std::string portText(address.substr(colon + 1));
    int64_t number = 0;
    if (parsePortNumber(portText, number)) {
        if (number < 0 || number > 65535) {
            return unexpected("listen tcp: address " + portText + ": invalid port");
        }
        return static_cast<uint16_t>(number);
    }
    std::string name = portText;
    for (char &c : name) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    const ServiceTable &services = tcpServices();
    if (auto found = services.find(name); found != services.end()) {
        return found->second;
    }
    return unexpected("listen tcp: address tcp/" + portText + ": unknown port");
}

Result<Listener, std::string> openListener(std::string_view address) {
    auto port = resolveListenPort(address);
    if (!port) {
        return unexpected(port.error());
    }
    return openSocket(*port);
}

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
        std::string failure = "accept tcp " + listener_.name + ": accept4: " + errorText(error);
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
    std::string failure_;                        // guarded by mutex_
    std::chrono::milliseconds delay_{0};         // guarded by mutex_
    Clock::time_point pausedUntil_{};            // guarded by mutex_
};

} // namespace

Result<void, std::string> acceptConnections(const Listener &listener, EventLoops &loops,
                                            int stop) {
    const int flags = fcntl(listener.socket.get(), F_GETFL);
    if (flags < 0 || fcntl(listener.socket.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        return unexpected("accept tcp " + listener.name + ": fcntl: " + errorText(errno));
    }
    UniqueFd failed(eventfd(0, EFD_CLOEXEC));
    if (!failed) {
        return unexpected("accept tcp " + listener.name + ": eventfd: " + errorText(errno));
    }
    auto acceptor = std::make_shared<SharedAcceptor>(listener, std::move(failed));
    loops.listenTo(acceptor);
    pollfd watched[2] = {{stop, POLLIN, 0}, {acceptor->failedFd(), POLLIN, 0}};
    while (::poll(watched, 2, -1) < 0) {
        if (errno != EINTR) {
            return unexpected("accept tcp " + listener.name + ": poll: " + errorText(errno));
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
        return unexpected("pthread_sigmask: " + errorText(error));
    }
    UniqueFd fd(signalfd(-1, &term, SFD_CLOEXEC));
    if (!fd) {
        return unexpected("signalfd: " + errorText(errno));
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
    return {};
}

} // namespace web
