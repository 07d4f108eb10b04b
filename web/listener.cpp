// The listening socket: port, options, bind and listen, or the socket a service manager passed.
// Accepting on it is the accept loop's.
#include "web/listener.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "web/port.h"
#include "web/socket.h"
#include "web/text.h"

namespace web {

namespace {

constexpr int keepAliveSeconds = 15;
constexpr int fallbackBacklog = 128;
// The first descriptor a service manager passes (sd_listen_fds(3)).
constexpr int firstPassedFd = 3;

// Linux cuts the backlog given to listen() down to somaxconn, so passing that very value asks for
// the longest queue the system permits. A file that is missing, unreadable, not a number or not
// positive gives the fallback.
int listenBacklog() {
    std::ifstream file("/proc/sys/net/core/somaxconn");
    int backlog = 0;
    if (!(file >> backlog) || backlog <= 0) {
        return fallbackBacklog;
    }
    return backlog;
}

// Builds, for port 8080 and a failed bind, "listen tcp :8080: bind: " and then the error text. The
// error comes in as an argument, so callers read errno before the string building here can change
// it.
std::string socketFailure(uint16_t port, std::string_view call, int error) {
    return "listen tcp :" + std::to_string(port) + ": " + std::string(call) + ": " +
           lowerErrorText(error);
}

// Accepted sockets inherit these from the listening socket on Linux (the listener test
// checks it), which saves four system calls per accepted connection.
bool setConnectionOptions(int fd) {
    // The chain stops at the first option that fails, so no later call can overwrite the errno the
    // caller reports.
    return setSocketOption(fd, IPPROTO_TCP, TCP_NODELAY, 1) &&
           setSocketOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1) &&
           setSocketOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, keepAliveSeconds) &&
           setSocketOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, keepAliveSeconds);
}

// IPv6 with IPv4-mapped addresses where the system has it; otherwise IPv4 alone.
Result<Listener, std::string> openSocket(uint16_t port) {
    Listener listener;
    listener.socket.reset(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    bool dualStack =
        listener.socket && setSocketOption(listener.socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, 0);
    // Reached when there is no IPv6 socket and also when IPV6_V6ONLY could not be cleared: an IPv6
    // socket that may refuse IPv4 clients is given up for a plain IPv4 one.
    if (!dualStack) {
        listener.socket.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!listener.socket) {
            return unexpected(socketFailure(port, "socket", errno));
        }
    }
    const int fd = listener.socket.get();
    // SO_REUSEADDR has to be set before bind to have effect there: it lets a restarted server take
    // its port while old connections still sit in TIME_WAIT.
    if (!setSocketOption(fd, SOL_SOCKET, SO_REUSEADDR, 1) || !setConnectionOptions(fd)) {
        return unexpected(socketFailure(port, "setsockopt", errno));
    }
    // Large enough for either family, and zeroed so that the IPv6 flow and scope fields not set
    // below are 0.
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
    // getsockname reads length as the room available and overwrites it, so it is set back to the
    // full size. The port is asked for because binding port 0 makes the system choose one.
    length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        return unexpected(socketFailure(port, "getsockname", errno));
    }
    listener.port = ntohs(dualStack ? reinterpret_cast<sockaddr_in6 &>(address).sin6_port
                                    : reinterpret_cast<sockaddr_in &>(address).sin_port);
    listener.name = (dualStack ? "[::]:" : "0.0.0.0:") + std::to_string(listener.port);
    return listener;
}

// "[::]:8080", "0.0.0.0:8080" or "127.0.0.1:8080": the address the socket is bound to.
std::string nameOf(const sockaddr_storage &address, uint16_t port) {
    // Room for the longest text of either family with its NUL; it starts empty, so a failed
    // conversion leaves an empty address.
    char text[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET6) {
        (void)inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 &>(address).sin6_addr, text,
                        sizeof text);
        return "[" + std::string(text) + "]:" + std::to_string(port);
    }
    (void)inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(address).sin_addr, text,
                    sizeof text);
    return std::string(text) + ":" + std::to_string(port);
}

// Takes the whole text or nothing: "3" gives 3, while null, "", " 3", "3x", "-1" and a number too
// large for long give nothing. from_chars accepts a minus sign, hence the check for negative
// values.
std::optional<long> decimal(const char *text) {
    if (text == nullptr) {
        return std::nullopt;
    }
    const std::string_view digits(text);
    long value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
        value < 0) {
        return std::nullopt;
    }
    return value;
}

Result<Listener, std::string> adoptPassedSocket(int fd) {
    const std::string notListening = "listen tcp: descriptor " + std::to_string(fd) +
                                     " passed by the service manager is not a listening TCP socket";
    int type = 0;
    int accepting = 0;
    socklen_t size = sizeof type;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM ||
        getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &size) != 0 || accepting == 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0 ||
        (address.ss_family != AF_INET && address.ss_family != AF_INET6)) {
        return unexpected(notListening);
    }
    Listener listener;
    listener.socket.reset(fd);
    listener.isInherited = true;
    listener.port =
        ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 &>(address).sin6_port
                                            : reinterpret_cast<sockaddr_in &>(address).sin_port);
    listener.name = nameOf(address, listener.port);
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || !setConnectionOptions(fd) || !deferAccepting(fd)) {
        return unexpected(socketFailure(listener.port, "setsockopt", errno));
    }
    return listener;
}

} // namespace

// A connection is accepted only once its first bytes have come, or after this long. A graceful
// stop closes the connections that have sent nothing as idle; one accepted just before the stop,
// whose request was still on its way, would be cut, where left in the backlog it is served by the
// next process. A socket of the process's own is shut at its stop, and has no next process but
// an upgrade's.
bool deferAccepting(int fd) {
    constexpr int deferAcceptSeconds = 5;
    return setSocketOption(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, deferAcceptSeconds);
}

// A count above 1024 is treated as no sockets at all, which also keeps the narrowing to int exact.
int passedSocketCount(const char *listenPid, const char *listenFds, pid_t self) {
    const std::optional<long> pid = decimal(listenPid);
    const std::optional<long> count = decimal(listenFds);
    if (!pid || !count || *pid != self || *count > 1024) {
        return 0;
    }
    return static_cast<int>(*count);
}

Result<std::optional<Listener>, std::string> takePassedListener() {
    const int count =
        passedSocketCount(std::getenv("LISTEN_PID"), std::getenv("LISTEN_FDS"), getpid());
    // Done only after the count is computed, because getenv returns pointers into the environment.
    // Changing the environment is not thread-safe, so this belongs before other threads start.
    for (const char *name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) {
        (void)unsetenv(name);
    }
    // Success with an empty optional, which the caller can tell apart from a failure.
    if (count == 0) {
        return std::optional<Listener>();
    }
    if (count > 1) {
        return unexpected("listen tcp: " + std::to_string(count) +
                          " sockets passed by the service manager, where one is served");
    }
    auto listener = adoptPassedSocket(firstPassedFd);
    if (!listener) {
        return unexpected(listener.error());
    }
    return std::optional<Listener>(std::move(*listener));
}

Result<Listener, std::string> openListener(std::string_view address) {
    auto port = resolveListenPort(address);
    if (!port) {
        return unexpected(port.error());
    }
    return openSocket(*port);
}

} // namespace web
