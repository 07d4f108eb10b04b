// Socket: one connected, non-blocking stream socket: reading, shutdown and the send queue's state,
// so EINTR ends here. Sending a body is body_sender's; what to read or send, and when, belongs to
// the connection.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

#include "web/unique_fd.h"

namespace web {

class Socket {
  public:
    enum class Read { Data, WouldBlock, Closed, Failed };
    struct ReadResult {
        Read status;
        size_t bytes = 0;
    };
    Socket() = default;
    explicit Socket(UniqueFd fd) : fd_(std::move(fd)) {}

    int fd() const { return fd_.get(); }

    ReadResult read(std::span<char> into);
    void shutdownWrite();
    void close() { fd_.reset(); }
    // Bytes sent and not yet acknowledged by the peer, or -1 when the system cannot tell.
    int64_t unacknowledged() const;
    // Bytes received and not yet read, or -1 when the system cannot tell.
    int64_t unread() const;

  private:
    UniqueFd fd_;
};

// setsockopt of an int-valued option; false when the socket refuses it, errno telling why.
bool setSocketOption(int fd, int level, int name, int value);

// "1.2.3.4:5678" or "[::1]:5678"; an IPv4-mapped IPv6 address shows as IPv4. Writes at most
// maxPeerLength bytes into out and gives their count.
constexpr size_t maxPeerLength = 48;
size_t formatPeer(const sockaddr_storage &address, char *out);

} // namespace web
