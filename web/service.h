// The serving process around the accept loop: its signals, what it tells a service manager, the
// upgrade to a new process on the same socket, and the graceful stop.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "web/event_loop.h"
#include "web/handler.h"
#include "web/result.h"
#include "web/upgrade.h"

namespace web {

// Serves on the socket a service manager or an upgrading process passed (LISTEN_FDS), else opens
// ":" + port, until listening or accepting fails for good, and gives that failure's message
// ("listen tcp: address 99999: invalid port", "accept tcp [::]:8080: accept4: ..."), or until
// SIGTERM or SIGQUIT, or until the new process of an upgrade serves: then it stops accepting,
// lets every answer in progress finish, for stopGrace at most, and gives success. A second
// SIGTERM or SIGQUIT meanwhile ends the process at once. SIGUSR2 starts command on the same
// socket, and the new process's start failing changes nothing. SIGHUP and SIGUSR1 are logged and
// change nothing. With NOTIFY_SOCKET set it reports readiness, its figures and the stop there.
[[nodiscard]] Result<void, std::string> listenAndServe(std::string_view address, Handler &handler,
                                                       const Command &command);

constexpr auto stopGrace = std::chrono::seconds(10);
// How often a service manager that listens is sent the status line, and the watchdog's ping
// when it asks for one no less often.
constexpr auto statusPeriod = std::chrono::seconds(2);

// What is sent every statusPeriod: "STATUS=3 connections open, 1 answer in progress, 120
// answers since start, 0 errors", with "; 1 of 4 event loops not responding" when loops have not
// beaten since the last report, and "\nWATCHDOG=1" when a watchdog is asked for and none is
// silent: a hung loop stops the pings.
std::string formatReport(const EventLoops::Figures &figures, size_t loops, bool isWatchdogAsked);

} // namespace web
