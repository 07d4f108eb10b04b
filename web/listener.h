// Listener: the dual-stack listening socket, and the Acceptor through which the event loops take
// connections off it. The accept loop itself, and serving until a stop, are accept_loop's.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "web/result.h"
#include "web/unique_fd.h"

namespace web {

class EventLoop;

struct Listener {
    UniqueFd socket;
    std::string name;  // "[::]:8080", as accept failures show it
    uint16_t port = 0; // the port bound, also when the system picked it
};

// A listening socket on every interface for ":" + port (web/port reads the port): IPv6 taking
// IPv4 too where the system can, else IPv4. Failures are whole listen messages.
[[nodiscard]] Result<Listener, std::string> openListener(std::string_view address);

// Takes connections off the one listening socket, on the thread of whichever loop it woke, so a
// new connection costs its loop an accept and nothing is handed between threads.
class Acceptor {
  public:
    virtual ~Acceptor() = default;
    virtual int fd() const = 0;
    // Accepts what is pending into loop (EventLoop::begin). Gives how long the loop must leave
    // the socket alone: zero to go on watching, negative to stop watching for good.
    virtual std::chrono::milliseconds acceptInto(EventLoop &loop) = 0;
};

} // namespace web
