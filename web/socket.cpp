#include "web/socket.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>

#include "web/text.h"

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

int64_t Socket::unread() const {
    int queued = 0;
    return ::ioctl(fd_.get(), FIONREAD, &queued) == 0 ? queued : -1;
}

void Socket::shutdownWrite() {
    ::shutdown(fd_.get(), SHUT_WR);
}

bool setSocketOption(int fd, int level, int name, int value) {
    return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

namespace {

// Dotted decimal by hand: every connection writes its peer's address, and inet_ntop writes an
// IPv4 address through the stdio machinery, many times the work of four small numbers.
char *putIPv4(char *out, const unsigned char *octets) {
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            *out++ = '.';
        }
        out = writeDecimal(out, octets[i]);
    }
    return out;
}

} // namespace

size_t formatPeer(const sockaddr_storage &address, char *out) {
    // Room for the longest bracketed IPv6 form and a port; the longest IPv6 peer, 47 bytes, just
    // fits maxPeerLength, and anything longer would be cut there.
    char text[INET6_ADDRSTRLEN + 8];
    char *end = text;
    unsigned port = 0;
    if (address.ss_family == AF_INET) {
        const auto &in = reinterpret_cast<const sockaddr_in &>(address);
        end = putIPv4(end, reinterpret_cast<const unsigned char *>(&in.sin_addr));
        port = ntohs(in.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(address);
        port = ntohs(in6.sin6_port);
        if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
            end = putIPv4(end, &in6.sin6_addr.s6_addr[12]);
        } else {
            *end++ = '[';
            if (inet_ntop(AF_INET6, &in6.sin6_addr, end, INET6_ADDRSTRLEN) != nullptr) {
                end += std::strlen(end);
            }
            *end++ = ']';
        }
    }
    *end++ = ':';
    end = writeDecimal(end, port);
    const size_t length = std::min(static_cast<size_t>(end - text), maxPeerLength - 1);
    std::memcpy(out, text, length);
    out[length] = '\0';
    return length;
}

} // namespace web
