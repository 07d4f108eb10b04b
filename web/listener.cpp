// The listening socket: port, options, bind and listen. Accepting on it is the accept loop's.
#include "web/listener.h"

#include <cerrno>
#include <fstream>
#include <string>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "web/port.h"
#include "web/text.h"

namespace web {

namespace {

constexpr int keepAliveSeconds = 15;
constexpr int fallbackBacklog = 128;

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
           lowerErrorText(error);
}

bool setOption(int fd, int level, int name, int value) {
    return setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// Accepted sockets inherit these from the listening socket on Linux (the listener test
// checks it), which saves four system calls per accepted connection.
bool setConnectionOptions(int fd) {
    return setOption(fd, IPPROTO_TCP, TCP_NODELAY, 1) &&
           setOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1) &&
           setOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, keepAliveSeconds) &&
           setOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, keepAliveSeconds);
}

// IPv6 with IPv4-mapped addresses where the system has it; otherwise IPv4 alone.
Result<Listener, std::string> openSocket(uint16_t port) {
    Listener listener;
    listener.socket.reset(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    bool dualStack =
        listener.socket && setOption(listener.socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, 0);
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

} // namespace

Result<Listener, std::string> openListener(std::string_view address) {
    auto port = resolveListenPort(address);
    if (!port) {
        return unexpected(port.error());
    }
    return openSocket(*port);
}

} // namespace web
