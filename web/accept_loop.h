// The accept loop with its retry delay, run by the event loops, and the serving thread's watch
// over it until a failure or a stop. What the serving process does around it is service's.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <vector>

#include <poll.h>

#include "web/listener.h"
#include "web/result.h"

namespace web {

class EventLoops;

// The serving thread's business while the loops accept: what it waits for besides a failure of
// accepting, and what each event means.
class Supervisor {
  public:
    enum class Verdict {
        GoOn,
        Stop,     // accepting ends: a socket of the process's own is shut, a passed one left
        HandOver, // accepting ends, and the socket is left listening for a new process
    };
    virtual ~Supervisor() = default;
    // Called once every loop accepts.
    virtual void onAccepting() {}
    // Appends the descriptors to wait for to watched; gives the wait's limit in milliseconds,
    // -1 for none.
    virtual int prepare(std::vector<pollfd> &watched) = 0;
    // After the wait, with the events of the descriptors it appended (none after the limit).
    virtual Verdict handle(std::span<const pollfd> watched) = 0;
};

// Has the loops accept until a failure that is not transient, and gives that failure; or until
// the supervisor gives a verdict other than GoOn: keep-alive then ends on every loop, and
// accepting ends as the verdict says. The listener must outlive the loops.
[[nodiscard]] Result<void, std::string>
acceptConnections(const Listener &listener, EventLoops &loops, Supervisor &supervisor);

// The accept retry delay after one more failure in a row: 5 ms, doubling, at most 1 s.
std::chrono::milliseconds nextRetryDelay(std::chrono::milliseconds previous);
// "5ms" ... "640ms", "1s".
std::string formatRetryDelay(std::chrono::milliseconds delay);

} // namespace web
