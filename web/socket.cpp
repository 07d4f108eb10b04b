#include "web/socket.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/sendfile.h>

namespace web {

char *Outbox::extend(size_t length) {
    size_t old = bytes_.size();
    bytes_.resize(old + length);
    pending_ += static_cast<int64_t>(length);
    return bytes_.data() + old;
}

void Outbox::appendFile(int fd, int64_t offset, int64_t length) {
    if (length <= 0) {
        return;
    }
    // A small region costs less as a copy beside its head than as a sendfile of its own: one
    // pread and one send replace a send with MSG_MORE, a splice through a pipe and a second
    // push down the TCP stack. Whatever pread does not deliver goes by sendfile as before.
    if (length <= inlineFileLimit) {
        const size_t at = bytes_.size();
        bytes_.resize(at + static_cast<size_t>(length));
        ssize_t got;
        do {
            got = ::pread(fd, bytes_.data() + at, static_cast<size_t>(length), offset);
        } while (got < 0 && errno == EINTR);
        const int64_t copied = got > 0 ? got : 0;
        bytes_.resize(at + static_cast<size_t>(copied));
        pending_ += copied;
        offset += copied;
        length -= copied;
        if (length == 0) {
            return;
        }
    }
    files_.push_back({bytes_.size(), fd, offset, length});
    pending_ += length;
}

void Outbox::clear() {
    bytes_.clear();
    sent_ = 0;
    files_.clear();
    nextFile_ = 0;
    kept_.clear();
    pending_ = 0;
}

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

Socket::Send Socket::send(Outbox &out) {
    while (out.pending_ > 0) {
        bool fileNext = out.nextFile_ < out.files_.size();
        size_t memoryEnd = fileNext ? out.files_[out.nextFile_].at : out.bytes_.size();
        if (out.sent_ < memoryEnd) {
            size_t want = memoryEnd - out.sent_;
            int flags = MSG_NOSIGNAL | (fileNext ? MSG_MORE : 0);
            ssize_t n = ::send(fd_.get(), out.bytes_.data() + out.sent_, want, flags);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return errno == EAGAIN || errno == EWOULDBLOCK ? Send::WouldBlock : Send::Failed;
            }
            out.sent_ += static_cast<size_t>(n);
            out.pending_ -= n;
            // A short send means the socket buffer is full: asking again would only give EAGAIN,
            // and the edge-triggered EPOLLOUT comes once there is room.
            if (static_cast<size_t>(n) < want) {
                return Send::WouldBlock;
            }
            continue;
        }
        auto &region = out.files_[out.nextFile_];
        off_t offset = region.offset;
        // A long sendfile holds the socket's lock throughout, and the peer's ACKs wait in its
        // backlog until it returns, so the window stalls: 256 KiB a call carried a 1 GiB file
        // over one loopback connection at about 3.1 GB/s against 2.2 GB/s asking for all of it.
        constexpr int64_t sendfileLimit = 256 * 1024;
        const auto want = static_cast<size_t>(std::min(region.length, sendfileLimit));
        ssize_t n = ::sendfile(fd_.get(), region.fd, &offset, want);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno == EAGAIN || errno == EWOULDBLOCK ? Send::WouldBlock : Send::Failed;
        }
        // A file that shrank after its length was announced cannot complete the answer.
        if (n == 0) {
            return Send::Failed;
        }
        region.offset += n;
        region.length -= n;
        out.pending_ -= n;
        if (region.length == 0) {
            ++out.nextFile_;
        } else if (static_cast<size_t>(n) < want) {
            // As with memory bytes: the socket buffer is full, and EPOLLOUT says when it is not.
            return Send::WouldBlock;
        }
    }
    out.clear();
    return Send::Done;
}

void Socket::shutdownWrite() { ::shutdown(fd_.get(), SHUT_WR); }

std::string errorText(int error) {
    char buffer[256];
    // The GNU strerror_r may return a static text instead of filling the buffer.
    std::string text = strerror_r(error, buffer, sizeof buffer);
    for (char &c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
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
