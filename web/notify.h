// What the process tells its service manager over the datagram socket NOTIFY_SOCKET names
// (sd_notify(3)): readiness, a stop, a status line, watchdog pings. What is sent and when is the
// serving process's (service); this file only addresses and sends.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include "web/unique_fd.h"

namespace web {

// The address NOTIFY_SOCKET names: a path, or with a leading '@' an abstract name. Nothing when
// unset, empty, too long for sockaddr_un, or neither form.
struct NotifyAddress {
    sockaddr_un address{};
    socklen_t length = 0;
};
std::optional<NotifyAddress> parseNotifyAddress(const char *value);

// How often the service manager expects WATCHDOG=1, by the values of WATCHDOG_USEC and
// WATCHDOG_PID (null when unset): nothing unless the interval is a positive decimal number and
// WATCHDOG_PID is unset or names self.
std::optional<std::chrono::microseconds> watchdogInterval(const char *usec, const char *pid,
                                                          pid_t self);

class Notifier {
  public:
    // A notifier that sends nothing.
    Notifier() = default;
    // From NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID, which stay set: a successor started by
    // an upgrade reports to the same manager.
    static Notifier fromEnvironment();

    bool isActive() const { return socket_.valid(); }
    const std::optional<std::chrono::microseconds> &watchdog() const { return watchdog_; }
    // One datagram of newline-separated assignments ("READY=1\nSTATUS=..."). Gives whether it
    // went; a notifier that is not active sends nothing and gives false.
    bool send(std::string_view state) const;

  private:
    UniqueFd socket_;
    NotifyAddress to_;
    std::optional<std::chrono::microseconds> watchdog_;
};

} // namespace web
