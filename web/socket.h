// Socket: one connected, non-blocking stream socket and the bytes queued for it. Reading, sending
// (send + sendfile), shutdown and error texts live here, so EINTR and partial writes end here too.
// What to read or send, and when, belongs to the connection.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

#include "web/unique_fd.h"

namespace web {

// The answers queued for one connection, in wire order: memory bytes held here, with file regions
// (sent by sendfile) placed between them. Descriptors handed over with keep() close when the
// queue has been sent or dropped.
class Outbox {
  public:
    void append(std::string_view bytes) {
        bytes_.append(bytes);
        pending_ += static_cast<int64_t>(bytes.size());
    }
    // Grows the memory bytes by length and gives the new room, for callers that size first and
    // write afterwards. Valid until the next change.
    char *extend(size_t length);
    // File regions up to this size are read into the memory bytes at once (see appendFile).
    static constexpr int64_t inlineFileLimit = 16 * 1024;
    void appendFile(int fd, int64_t offset, int64_t length);
    void keep(UniqueFd fd) { kept_.push_back(std::move(fd)); }

    bool empty() const { return pending_ == 0; }
    int64_t pending() const { return pending_; } // bytes not yet sent, file regions included
    // Drops everything, sent or not, and closes the kept descriptors; keeps the capacity.
    void clear();

  private:
    friend class Socket;
    struct FileRegion {
        size_t at; // memory bytes that go before it
        int fd;
        int64_t offset;
        int64_t length;
    };

    std::string bytes_;
    size_t sent_ = 0; // memory bytes already sent
    std::vector<FileRegion> files_;
    size_t nextFile_ = 0;
    std::vector<UniqueFd> kept_;
    int64_t pending_ = 0;
};

class Socket {
  public:
    enum class Read { Data, WouldBlock, Closed, Failed };
    struct ReadResult {
        Read status;
        size_t bytes = 0;
    };
    enum class Send { Done, WouldBlock, Failed };

    Socket() = default;
    explicit Socket(UniqueFd fd) : fd_(std::move(fd)) {}

    int fd() const { return fd_.get(); }

    ReadResult read(std::span<char> into);
    // Sends as much of the outbox as the socket takes; Done empties it. Memory bytes that go
    // before a file region carry MSG_MORE so the head and the file share packets.
    Send send(Outbox &outbox);
    void shutdownWrite();

  private:
    UniqueFd fd_;
};

// The system's text for an errno value, in lower case ("address already in use").
std::string errorText(int error);

// "1.2.3.4:5678" or "[::1]:5678"; an IPv4-mapped IPv6 address shows as IPv4. Writes at most
// maxPeerLength bytes into out and gives their count.
constexpr size_t maxPeerLength = 48;
size_t formatPeer(const sockaddr_storage &address, char *out);

} // namespace web
