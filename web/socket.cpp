#include "web/socket.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>

namespace web {

Socket::ReadResult Socket::read(std::span<char> into) {
    for (;;) {
        ssize_t n = ::read(fd_.get(), into.data(), into.size());
        if (n > 0) {
            return {Read::Data, static_cast<size_t>(n)};
        }
        if (n == 0) {
            return {Read::Closed};
        }
        if (errno == EINTR) {
            continue;
        }
        return {errno == EAGAIN || errno == EWOULDBLOCK ? Read::WouldBlock : Read::Failed};
    }
}

int64_t Socket::unacknowledged() const {
    int queued = 0;
    return ::ioctl(fd_.get(), SIOCOUTQ, &queued) == 0 ? queued : -1;
}

void Socket::shutdownWrite() {
    ::shutdown(fd_.get(), SHUT_WR);
}

size_t formatPeer(const sockaddr_storage &address, char *out) {
    char host[INET6_ADDRSTRLEN] = "";
    unsigned port = 0;
    bool bracketed = false;
    if (address.ss_family == AF_INET) {
        const auto &v4 = reinterpret_cast<const sockaddr_in &>(address);
        inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
        port = ntohs(v4.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(address);
        port = ntohs(v6.sin6_port);
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
            inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], host, sizeof host);
        } else {
            inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
            bracketed = true;
        }
    }
    int n = std::snprintf(out, maxPeerLength, bracketed ? "[%s]:%u" : "%s:%u", host, port);
    return n < 0 ? 0 : std::min(static_cast<size_t>(n), maxPeerLength - 1);
}

} // namespace web
