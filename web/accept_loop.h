// The accept loop with its retry delay, run by the event loops, and listenAndServe: the whole
// serving process from the listening socket to the graceful stop.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "web/handler.h"
#include "web/listener.h"
#include "web/result.h"

namespace web {

class EventLoops;

// Serves on the socket a service manager passed (LISTEN_FDS), else opens ":" + port, until
// listening or accepting fails for good, and gives that failure's message ("listen tcp: address
// 99999: invalid port", "accept tcp [::]:8080: accept4: ..."), or until SIGTERM or SIGQUIT: then
// it stops accepting, lets every answer in progress finish, for stopGrace at most, and gives
// success. A second SIGTERM or SIGQUIT meanwhile ends the process at once. SIGHUP and SIGUSR1 are
// logged and change nothing.
[[nodiscard]] Result<void, std::string> listenAndServe(std::string_view address, Handler &handler);

constexpr auto stopGrace = std::chrono::seconds(10);

// The steps of listenAndServe, for tests that run them on their own.

// Has the loops accept until a failure that is not transient, and gives that failure; or until
// the descriptor stop turns readable and isStop, then called to take what made it so, says it
// asks for a stop (else accepting goes on). It then ends keep-alive on every loop and stops
// accepting: a socket of its own is shut, so that connecting is refused from that moment, while a
// passed one is left as it is for the next process. The listener must outlive the loops.
[[nodiscard]] Result<void, std::string> acceptConnections(const Listener &listener,
                                                          EventLoops &loops, int stop,
                                                          const std::function<bool()> &isStop);

// The accept retry delay after one more failure in a row: 5 ms, doubling, at most 1 s.
std::chrono::milliseconds nextRetryDelay(std::chrono::milliseconds previous);
// "5ms" ... "640ms", "1s".
std::string formatRetryDelay(std::chrono::milliseconds delay);

} // namespace web
