// The upgrade with no gap, both sides of it: the running process starts its binary again on its
// listening socket, passed as a service manager passes one, and the new process says over a pipe
// when it serves. Which signal asks for it, and the stop that follows, are the service's.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "web/event_loop.h"
#include "web/listener.h"
#include "web/result.h"
#include "web/unique_fd.h"

namespace web {

// What starts this process again: the executable's path as it was at start-up (a package that
// replaces the file leaves /proc/self/exe naming a deleted one) and the arguments, argv[0] too.
struct Command {
    std::string executable;
    std::vector<std::string> arguments;
};
// Reads /proc/self/exe now; argv[0] where it cannot be read.
Command commandOf(int argc, char **argv);

// The longest a new process may take to serve before it is given up.
constexpr auto successorReadyLimit = std::chrono::seconds(30);

// A new process on the way, as its starter watches it.
class Successor {
  public:
    struct Options {
        // LISTEN_FDNAMES as the service manager gave it, passed on unchanged; null when unset.
        const char *listenFdNames = nullptr;
        // The service manager's watchdog was this process's: the new one's WATCHDOG_PID names it.
        bool ownsWatchdog = false;
    };
    // Starts command with the listening socket as descriptor 3 (LISTEN_FDS=1, LISTEN_PID) and the
    // pipe's writing end as descriptor 4 (TRIHTTPD_READY_FD), and waits for the exec. Fails when
    // the pipes, fork, the exec or the process's descriptor fail.
    [[nodiscard]] static Result<Successor, std::string>
    start(const Command &command, const Listener &listener, const Options &options);

    pid_t pid() const { return pid_; }
    // Readable when the new process says something or ends; both are to be watched. The first
    // is -1 (which poll skips) once the pipe has ended without a word.
    int readyFd() const { return pipeEnded_ ? -1 : ready_.get(); }
    int exitFd() const { return exit_.get(); }
    std::chrono::steady_clock::time_point deadline() const { return deadline_; }

    enum class State { Starting, Serving, Failed };
    // What the descriptors and the deadline say now. Failed comes with why ("new process 4321
    // exited with status 3 before it served"), and the process is then reaped or killed.
    State check(std::string &why);
    // Sends signal to a process that is still starting: SIGKILL, reaped, when it is late; SIGTERM
    // when the old one stops first, which does not wait for it.
    void abandon(int signal);

  private:
    Successor() = default;
    void reap();

    std::string executable_;
    pid_t pid_ = -1;
    UniqueFd ready_; // the pipe's reading end
    UniqueFd exit_;  // pidfd
    bool pipeEnded_ = false;
    std::chrono::steady_clock::time_point deadline_{};
    // Held until the process is known to serve or to have ended: the exec closes this process's
    // descriptors in the child one by one, and the pipe's end may come before the last of them.
    DescriptorSharing sharing_;
};

// The new process's side: the pipe to the process that started it, named by TRIHTTPD_READY_FD
// (unset by fromEnvironment). Nothing when this process was not started by an upgrade.
class Predecessor {
  public:
    static std::optional<Predecessor> fromEnvironment();
    // The socket passed was the predecessor's own, not a service manager's: a stop shuts it.
    bool ownedSocket() const { return ownedSocket_; }
    // Tells it this process serves; once.
    void tellServing();

  private:
    UniqueFd pipe_;
    bool ownedSocket_ = false;
};

} // namespace web
