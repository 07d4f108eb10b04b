#include "web/socket.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/uio.h>

namespace web {

char *Outbox::extend(size_t length) {
    size_t old = bytes_.size();
    bytes_.resize(old + length);
    pending_ += static_cast<int64_t>(length);
    return bytes_.data() + old;
}

void Outbox::appendFile(int fd, int64_t offset, int64_t length) {
    if (length > 0) {
        regions_.push_back({bytes_.size(), fd, offset, length, nullptr});
        pending_ += length;
    }
}

void Outbox::appendGenerated(std::unique_ptr<BodyGenerator> generator, int64_t length) {
    if (length > 0) {
        regions_.push_back({bytes_.size(), -1, 0, length, generator.get()});
        generators_.push_back(std::move(generator));
        pending_ += length;
    }
}

void Outbox::clear() {
    bytes_.clear();
    if (bytes_.capacity() > keptCapacity) {
        std::string().swap(bytes_);
    }
    sent_ = 0;
    regions_.clear();
    if (regions_.capacity() > keptCapacity / sizeof(Region)) {
        std::vector<Region>().swap(regions_);
    }
    nextRegion_ = 0;
    kept_.clear();
    generators_.clear();
    piece_ = {};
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
    Turn turn;
    const Send result = sendQueued(out, turn);
    out.pending_ -= turn.bytes;
    if (result == Send::Done) {
        out.clear();
    }
    return result;
}

Socket::Send Socket::sendQueued(Outbox &out, Turn &turn) {
    for (;;) {
        Outbox::Region *next =
            out.nextRegion_ < out.regions_.size() ? &out.regions_[out.nextRegion_] : nullptr;
        const size_t memoryEnd = next != nullptr ? next->at : out.bytes_.size();
        const bool fileNext = next != nullptr && next->generator == nullptr;
        if (out.sent_ < memoryEnd || fileNext) {
            std::string_view bytes(out.bytes_.data() + out.sent_, memoryEnd - out.sent_);
            int64_t offset = fileNext ? next->offset : 0;
            int64_t length = fileNext ? next->length : 0;
            const Send sent = sendRun(bytes, fileNext ? next->fd : -1, offset, length, turn);
            out.sent_ = memoryEnd - bytes.size();
            if (fileNext) {
                next->offset = offset;
                next->length = length;
                out.nextRegion_ += sent == Send::Done ? 1 : 0;
            }
            if (sent != Send::Done) {
                return sent;
            }
            continue;
        }
        if (next == nullptr) {
            return Send::Done;
        }
        // A generated body: its pieces are asked for one at a time, each once the one before it
        // is on the wire, and no more of them goes out than the length it was framed with.
        if (next->length == 0) {
            ++out.nextRegion_;
            continue;
        }
        BodyGenerator::Piece &piece = out.piece_;
        if (piece.isEnd()) {
            piece = next->generator->next();
            if (piece.isEnd()) {
                return Send::Failed;
            }
            piece.bytes = piece.bytes.substr(0, static_cast<size_t>(
                                                    std::min<int64_t>(next->length, piece.bytes.size())));
            piece.length = std::min(piece.length, next->length - static_cast<int64_t>(piece.bytes.size()));
        }
        const int64_t before = static_cast<int64_t>(piece.bytes.size()) + piece.length;
        const Send sent = sendRun(piece.bytes, piece.fd, piece.offset, piece.length, turn);
        next->length -= before - (static_cast<int64_t>(piece.bytes.size()) + piece.length);
        if (sent != Send::Done) {
            return sent;
        }
    }
}

// Sends bytes, then length bytes of file from offset; on return both say what is left.
Socket::Send Socket::sendRun(std::string_view &bytes, int file, int64_t &offset, int64_t &length,
                             Turn &turn) {
    // Small regions are read into this at the moment they are sent, so that they leave beside the
    // bytes before them in one call, and no queued answer holds file bytes in memory.
    thread_local char inlined[inlineFileLimit];
    while (!bytes.empty() || length > 0) {
        if (turn.isOver()) {
            return Send::Yield;
        }
        ++turn.calls;
        if (!bytes.empty()) {
            iovec parts[2] = {{const_cast<char *>(bytes.data()), bytes.size()}, {inlined, 0}};
            if (length > 0 && length <= inlineFileLimit) {
                ssize_t got;
                do {
                    got = ::pread(file, inlined, static_cast<size_t>(length), offset);
                } while (got < 0 && errno == EINTR);
                // A failed or short read leaves the rest to sendfile, which tells whether the file
                // has really ended.
                parts[1].iov_len = got > 0 ? static_cast<size_t>(got) : 0;
            }
            msghdr message{};
            message.msg_iov = parts;
            message.msg_iovlen = parts[1].iov_len > 0 ? 2 : 1;
            const bool fileFollows = length > static_cast<int64_t>(parts[1].iov_len);
            const ssize_t n = ::sendmsg(fd_.get(), &message, MSG_NOSIGNAL | (fileFollows ? MSG_MORE : 0));
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return errno == EAGAIN || errno == EWOULDBLOCK ? Send::WouldBlock : Send::Failed;
            }
            const size_t fromBytes = std::min(static_cast<size_t>(n), bytes.size());
            const auto fromFile = static_cast<int64_t>(static_cast<size_t>(n) - fromBytes);
            bytes.remove_prefix(fromBytes);
            offset += fromFile;
            length -= fromFile;
            turn.bytes += n;
            // A short send means the socket buffer is full: asking again would only give EAGAIN,
            // and the edge-triggered EPOLLOUT comes once there is room.
            if (static_cast<size_t>(n) < parts[0].iov_len + parts[1].iov_len) {
                return Send::WouldBlock;
            }
            continue;
        }
        // A long sendfile holds the socket's lock throughout, and the peer's ACKs wait in its
        // backlog until it returns, so the window stalls; a quarter of a MiB a call keeps a fast
        // connection streaming.
        constexpr int64_t sendfileLimit = 256 * 1024;
        off_t position = offset;
        const auto want = static_cast<size_t>(std::min(length, sendfileLimit));
        const ssize_t n = ::sendfile(fd_.get(), file, &position, want);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno == EAGAIN || errno == EWOULDBLOCK ? Send::WouldBlock : Send::Failed;
        }
        // A file that shrank after its length was announced cannot complete the answer. A short
        // count alone does not tell a full socket from the end of the file, so the next call,
        // made at once, decides: EAGAIN, more bytes, or nothing.
        if (n == 0) {
            return Send::Failed;
        }
        offset += n;
        length -= n;
        turn.bytes += n;
    }
    return Send::Done;
}

int64_t Socket::unacknowledged() const {
    int queued = 0;
    return ::ioctl(fd_.get(), SIOCOUTQ, &queued) == 0 ? queued : -1;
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
