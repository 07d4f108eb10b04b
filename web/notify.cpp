// Addressing and sending the service manager's notifications; no state of the server.
#include "web/notify.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

namespace web {

namespace {

// The whole text must be the number: from_chars stops at the first character it can't use, so
// "30s" fails because end falls short of the text's end. A leading space or '+', an overflow, zero
// and a negative value give nothing too.
std::optional<long long> positiveDecimal(const char *text) {
    if (text == nullptr) {
        return std::nullopt;
    }
    const std::string_view digits(text);
    long long value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
        value <= 0) {
        return std::nullopt;
    }
    return value;
}

} // namespace

std::optional<NotifyAddress> parseNotifyAddress(const char *value) {
    if (value == nullptr) {
        return std::nullopt;
    }
    const std::string_view name(value);
    NotifyAddress parsed;
    parsed.address.sun_family = AF_UNIX;
    // An abstract name has no terminating NUL, and its length is all that bounds it; a path
    // keeps room for its NUL.
    const bool isAbstract = name.size() > 1 && name[0] == '@';
    const bool isPath = !name.empty() && name[0] == '/';
    if ((!isAbstract && !isPath) || name.size() >= sizeof parsed.address.sun_path) {
        return std::nullopt;
    }
    // The terminating NUL is not copied; a path gets it from the zero-initialised address.
    std::memcpy(parsed.address.sun_path, name.data(), name.size());
    if (isAbstract) {
        // On Linux a leading NUL in sun_path marks an abstract name, so it takes the place of the
        // '@' and the length stays the same.
        parsed.address.sun_path[0] = '\0';
    }
    // With sun_path at offset 2, "/run/n" gives 2 + 6 + 1 = 9 and "@abc" gives 2 + 4 = 6. Counting
    // a NUL for the abstract name would address a different socket.
    parsed.length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (isPath ? 1 : 0));
    return parsed;
}

std::optional<std::chrono::microseconds> watchdogInterval(const char *usec, const char *pid,
                                                          pid_t self) {
    const std::optional<long long> interval = positiveDecimal(usec);
    if (!interval) {
        return std::nullopt;
    }
    // A pid that is set but malformed counts as another process's, not as unset.
    if (pid != nullptr) {
        const std::optional<long long> owner = positiveDecimal(pid);
        if (!owner || *owner != self) {
            return std::nullopt;
        }
    }
    return std::chrono::microseconds(*interval);
}

Notifier Notifier::fromEnvironment() {
    Notifier notifier;
    const std::optional<NotifyAddress> address = parseNotifyAddress(std::getenv("NOTIFY_SOCKET"));
    if (!address) {
        return notifier;
    }
    notifier.socket_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    notifier.to_ = *address;
    // Reached only with a usable address, so a notifier without one has no watchdog interval
    // either.
    notifier.watchdog_ =
        watchdogInterval(std::getenv("WATCHDOG_USEC"), std::getenv("WATCHDOG_PID"), ::getpid());
    return notifier;
}

bool Notifier::send(std::string_view state) const {
    if (!isActive()) {
        return false;
    }
    // Never waits: a manager that reads nothing costs a dropped status line, not a stalled stop.
    const ssize_t sent =
        ::sendto(socket_.get(), state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr *>(&to_.address), to_.length);
    // A failed send gives -1, which never equals the size.
    return sent == static_cast<ssize_t>(state.size());
}

} // namespace web
