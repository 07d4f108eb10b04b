// Listener: the dual-stack listening socket, or the one a service manager passed, and the Acceptor
// through which the event loops take connections off it. The accept loop itself is accept_loop's,
// and serving until a stop or an upgrade is service's.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "web/result.h"
#include "web/unique_fd.h"

namespace web {

class EventLoop;

struct Listener {
    UniqueFd socket;
    std::string name;  // "[::]:8080", as accept failures show it
    uint16_t port = 0; // the port bound, also when the system picked it
    // Passed by the service manager, which keeps it for the next process: a stop only stops
    // accepting on it, so that connections wait in its backlog rather than being refused.
    bool isInherited = false;
};

// A listening socket on every interface for ":" + port (web/port reads the port): IPv6 taking
// IPv4 too where the system can, else IPv4. Failures are whole listen messages.
[[nodiscard]] Result<Listener, std::string> openListener(std::string_view address);

// Has the socket hand over a connection only once its first bytes have come (or a few seconds
// later), as a socket whose backlog a next process serves must; false when the system refuses.
[[nodiscard]] bool deferAccepting(int fd);

// How many sockets the service manager passed to the process self, from descriptor 3 on, by the
// values of LISTEN_PID and LISTEN_FDS (null when unset): 0 unless both are decimal numbers and
// LISTEN_PID names self (the variables may have been inherited from a parent they were meant for).
int passedSocketCount(const char *listenPid, const char *listenFds, pid_t self);

// The listening socket a service manager passed (LISTEN_PID, LISTEN_FDS), or nothing when none
// was passed; the variables are unset either way, as nothing after this reads them. A failure when
// more than one was passed or descriptor 3 is not a listening TCP socket.
[[nodiscard]] Result<std::optional<Listener>, std::string> takePassedListener();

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
