// Starting the new process of an upgrade and watching it until it serves, and the new process's
// word back. Nothing here decides when to upgrade or stops the old process.
//
// Two pipes: one the new process writes "R" on once it serves, and one closed on exec, on which
// the forked child whose exec failed writes the errno in the bytes of an int.
#include "web/upgrade.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "web/text.h"

extern char **environ;

namespace web {

namespace {

constexpr int passedListenerFd = 3; // sd_listen_fds(3)
constexpr int readyPipeFd = 4;
// Above both, so that moving the copies into place never closes one before it is moved.
constexpr int firstCopyFd = 5;
constexpr std::string_view readyVariable = "TRIHTTPD_READY_FD";
constexpr std::string_view ownedVariable = "TRIHTTPD_OWN_SOCKET";
constexpr char servingByte = 'R';
// A process killed for being late has its exit waited for this long at most.
constexpr int killedExitWaitMs = 1000;

bool isVariable(const char *entry, std::string_view name) {
    return std::strncmp(entry, name.data(), name.size()) == 0 && entry[name.size()] == '=';
}

// Writes the decimal digits of pid into text from at, which the caller sized; no allocation,
// since it runs between fork and exec.
void writePid(std::string &text, size_t at, pid_t pid) {
    char digits[16];
    size_t count = 0;
    for (; pid > 0; pid /= 10) {
        digits[count++] = static_cast<char>('0' + pid % 10);
    }
    for (size_t i = 0; i < count; ++i) {
        text[at + i] = digits[count - 1 - i];
    }
    text[at + count] = '\0';
}

std::string statusText(int status) {
    if (WIFEXITED(status)) {
        return "exited with status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return std::string("was killed by SIG") + sigabbrev_np(WTERMSIG(status));
    }
    return "ended";
}

} // namespace

Command commandOf(int argc, char **argv) {
    Command command;
    std::array<char, 4096> path{};
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
    command.executable = length > 0 ? std::string(path.data(), static_cast<size_t>(length))
                         : argc > 0 ? std::string(argv[0])
                                    : std::string();
    command.arguments.assign(argv, argv + argc);
    return command;
}

Result<Successor, std::string> Successor::start(const Command &command, const Listener &listener,
                                                const Options &options) {
    const std::string starting = "start " + command.executable + ": ";
    // From now on its backlog may be the new process's (a passed socket's already is).
    if (!listener.isInherited && !deferAccepting(listener.socket.get())) {
        return unexpected(starting + "setsockopt: " + lowerErrorText(errno));
    }
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        return unexpected(starting + "pipe2: " + lowerErrorText(errno));
    }
    UniqueFd readEnd(pipeFds[0]);
    UniqueFd writeEnd(pipeFds[1]);
    // The child's end blocks: a failed exec's few bytes must go whole.
    (void)::fcntl(writeEnd.get(), F_SETFL, 0);
    UniqueFd listenerCopy(::fcntl(listener.socket.get(), F_DUPFD_CLOEXEC, firstCopyFd));
    UniqueFd writeCopy(::fcntl(writeEnd.get(), F_DUPFD_CLOEXEC, firstCopyFd));
    int execFds[2];
    if (!listenerCopy || !writeCopy || ::pipe2(execFds, O_CLOEXEC) != 0) {
        return unexpected(starting + "fcntl: " + lowerErrorText(errno));
    }
    UniqueFd execRead(execFds[0]);
    UniqueFd execWrite(execFds[1]);

    // Everything the child needs is made before the fork: between fork and exec a process with
    // other threads may only make async-signal-safe calls, and allocating is not one.
    std::vector<std::string> variables;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        const bool replaced =
            isVariable(*entry, "LISTEN_PID") || isVariable(*entry, "LISTEN_FDS") ||
            isVariable(*entry, "LISTEN_FDNAMES") || isVariable(*entry, readyVariable) ||
            isVariable(*entry, ownedVariable) ||
            (options.ownsWatchdog && isVariable(*entry, "WATCHDOG_PID"));
        if (!replaced) {
            variables.emplace_back(*entry);
        }
    }
    variables.emplace_back("LISTEN_FDS=1");
    if (options.listenFdNames != nullptr) {
        variables.emplace_back(std::string("LISTEN_FDNAMES=") + options.listenFdNames);
    }
    variables.emplace_back(std::string(readyVariable) + "=" + std::to_string(readyPipeFd));
    if (!listener.isInherited) {
        variables.emplace_back(std::string(ownedVariable) + "=1");
    }
    constexpr std::string_view listenPid = "LISTEN_PID=";
    constexpr std::string_view watchdogPid = "WATCHDOG_PID=";
    const size_t listenPidAt = variables.size();
    variables.emplace_back(std::string(listenPid) + std::string(16, '\0'));
    if (options.ownsWatchdog) {
        variables.emplace_back(std::string(watchdogPid) + std::string(16, '\0'));
    }
    std::string &listenPidEntry = variables[listenPidAt];
    std::string *watchdogPidEntry = options.ownsWatchdog ? &variables[listenPidAt + 1] : nullptr;
    std::vector<char *> environment;
    environment.reserve(variables.size() + 1);
    for (std::string &variable : variables) {
        environment.push_back(variable.data());
    }
    environment.push_back(nullptr);
    std::vector<std::string> arguments = command.arguments;
    std::vector<char *> argv;
    argv.reserve(arguments.size() + 1);
    for (std::string &argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    std::string executable = command.executable;
    sigset_t none;
    sigemptyset(&none);

    DescriptorSharing sharing = DescriptorSharing::begin();
    const pid_t pid = ::fork();
    if (pid < 0) {
        return unexpected(starting + "fork: " + lowerErrorText(errno));
    }
    if (pid == 0) {
        const pid_t self = ::getpid();
        writePid(listenPidEntry, listenPid.size(), self);
        if (watchdogPidEntry != nullptr) {
            writePid(*watchdogPidEntry, watchdogPid.size(), self);
        }
        // dup2 leaves the copies in place without close-on-exec; the signals this process
        // reads from a descriptor would stay blocked in the new one.
        if (::dup2(listenerCopy.get(), passedListenerFd) < 0 ||
            ::dup2(writeCopy.get(), readyPipeFd) < 0 ||
            ::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) {
            ::_exit(127);
        }
        ::execve(executable.c_str(), argv.data(), environment.data());
        const int error = errno;
        (void)!::write(execWrite.get(), &error, sizeof error);
        ::_exit(127);
    }
    // The exec, or the child's end, closes the other copy of the pipe's writing end; until then
    // the child holds every descriptor of this process. Only this thread waits, and briefly.
    execWrite.reset();
    int execError = 0;
    ssize_t got;
    while ((got = ::read(execRead.get(), &execError, sizeof execError)) < 0 && errno == EINTR) {
    }
    if (got > 0) {
        // Reaped before the share ends, so that no copy of a descriptor outlives it.
        int status = 0;
        (void)::waitpid(pid, &status, 0);
        return unexpected(starting + "execve: " + lowerErrorText(execError));
    }

    Successor successor;
    successor.executable_ = command.executable;
    successor.pid_ = pid;
    successor.ready_ = std::move(readEnd);
    successor.exit_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    successor.deadline_ = std::chrono::steady_clock::now() + successorReadyLimit;
    successor.sharing_ = std::move(sharing);
    if (!successor.exit_) {
        const int error = errno;
        successor.abandon(SIGKILL);
        return unexpected(starting + "pidfd_open: " + lowerErrorText(error));
    }
    return successor;
}

Successor::State Successor::check(std::string &why) {
    const std::string named = "new process " + std::to_string(pid_) + " ";
    if (!pipeEnded_) {
        char message[1];
        const ssize_t got = ::read(ready_.get(), message, sizeof message);
        if (got > 0 && message[0] == servingByte) {
            sharing_.end();
            return State::Serving;
        }
        // An end without a word: the process is ending, which its descriptor tells.
        pipeEnded_ = got == 0 || (got < 0 && errno != EAGAIN);
    }
    pollfd ended{exit_.get(), POLLIN, 0};
    if (::poll(&ended, 1, 0) > 0) {
        int status = 0;
        why = named + (::waitpid(pid_, &status, WNOHANG) == pid_ ? statusText(status) : "ended") +
              " before it served";
        pid_ = -1;
        sharing_.end();
        return State::Failed;
    }
    if (std::chrono::steady_clock::now() >= deadline_) {
        why = named + "did not serve within " + std::to_string(successorReadyLimit.count()) +
              "s and was killed";
        abandon(SIGKILL);
        return State::Failed;
    }
    return State::Starting;
}

void Successor::reap() {
    int status = 0;
    pollfd ended{exit_.get(), POLLIN, 0};
    if (!exit_ || ::poll(&ended, 1, killedExitWaitMs) > 0) {
        (void)::waitpid(pid_, &status, exit_ ? WNOHANG : 0);
    }
    pid_ = -1;
    sharing_.end();
}

void Successor::abandon(int signal) {
    if (pid_ > 0) {
        (void)::kill(pid_, signal);
        if (signal == SIGKILL) {
            reap();
        }
        pid_ = -1;
    }
}

std::optional<Predecessor> Predecessor::fromEnvironment() {
    const char *set = std::getenv(std::string(readyVariable).c_str());
    const std::string named = set != nullptr ? set : "";
    const bool owned = std::getenv(std::string(ownedVariable).c_str()) != nullptr;
    (void)::unsetenv(std::string(readyVariable).c_str());
    (void)::unsetenv(std::string(ownedVariable).c_str());
    if (set == nullptr) {
        return std::nullopt;
    }
    const std::string_view digits(named);
    int fd = -1;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
    if (error != std::errc() || end != digits.data() + digits.size() || fd < 0 ||
        ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        return std::nullopt;
    }
    Predecessor predecessor;
    predecessor.pipe_.reset(fd);
    predecessor.ownedSocket_ = owned;
    return predecessor;
}

void Predecessor::tellServing() {
    if (pipe_) {
        (void)!::write(pipe_.get(), &servingByte, 1);
        pipe_.reset();
    }
}

} // namespace web
