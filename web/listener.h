// Listener: the dual-stack listening socket and the accept loop, which the event loops run on
// their own threads, each serving the connections it accepts.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "web/handler.h"
#include "web/result.h"
#include "web/unique_fd.h"

namespace web {

class EventLoops;

// Opens ":" + port and serves until listening or accepting fails for good, and gives that
// failure's message ("listen tcp: address 99999: invalid port", "accept tcp [::]:8080: accept4:
// ..."), or until SIGTERM: then it stops accepting, lets every answer in progress finish, for
// stopGrace at most, and gives success. A second SIGTERM meanwhile ends the process at once.
[[nodiscard]] Result<void, std::string> listenAndServe(std::string_view address, Handler &handler);

constexpr auto stopGrace = std::chrono::seconds(10);

// The steps of listenAndServe, for tests that run them on their own.

// The port named by the text after the last colon of address: a number, or a TCP service name
// of /etc/services or the built-in table. Failures are whole listen messages.
[[nodiscard]] Result<uint16_t, std::string> resolveListenPort(std::string_view address);

struct Listener {
    UniqueFd socket;
    std::string name; // "[::]:8080", as accept failures show it
    uint16_t port = 0; // the port bound, also when the system picked it
};

// A listening socket on every interface: IPv6 taking IPv4 too where the system can, else IPv4.
[[nodiscard]] Result<Listener, std::string> openListener(std::string_view address);

// Has the loops accept until a failure that is not transient, and gives that failure; or until
// the descriptor stop turns readable, and then shuts the listening socket, so that connecting is
// refused from that moment, and gives success. The listener must outlive the loops.
[[nodiscard]] Result<void, std::string> acceptConnections(const Listener &listener,
                                                          EventLoops &loops, int stop);

// The accept retry delay after one more failure in a row: 5 ms, doubling, at most 1 s.
std::chrono::milliseconds nextRetryDelay(std::chrono::milliseconds previous);
// "5ms" ... "640ms", "1s".
std::string formatRetryDelay(std::chrono::milliseconds delay);

} // namespace web
