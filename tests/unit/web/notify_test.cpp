// The service manager's notification socket: the address NOTIFY_SOCKET names, whose watchdog
// WATCHDOG_USEC asks for, and a datagram sent to it.
#include "web/notify.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <string>

namespace web {
namespace {

// Raw environment strings go straight into parseNotifyAddress and watchdogInterval, so the two
// tables need no environment set up. The last test joins the pieces: a socket bound to a parsed
// address stands in for the service manager and receives what a Notifier sends to it. That socket
// must be bound before the send, and NOTIFY_SOCKET is set only around fromEnvironment, so the
// Notifier has to have taken the address by then.
TEST(NotifyTest, AddressIsAPathOrAnAbstractName) {
    // One byte short of sun_path. With a slash in front it fills the whole array and leaves no
    // room for the NUL, so the path is refused; an abstract name of this length needs no NUL and
    // fits.
    const std::string longest(sizeof(sockaddr_un::sun_path) - 1, 'x');
    const std::string tooLongPath = "/" + longest;
    const std::string longestName = "@" + longest.substr(1);
    const struct {
        const char *value;
        bool parses;
        std::string path; // sun_path's bytes for the length given, NUL included for a path
    } rows[] = {
        {"/run/systemd/notify", true, std::string("/run/systemd/notify") + '\0'},
        {"@trihttpd/notify", true, std::string("\0trihttpd/notify", 16)},
        {nullptr, false, ""},
        {"", false, ""},
        {"@", false, ""},
        {"relative/notify", false, ""},
        {"vsock:2:1234", false, ""},
        {tooLongPath.c_str(), false, ""},
        {longestName.c_str(), true, '\0' + longest.substr(1)},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.value == nullptr ? "(unset)" : row.value);
        const auto parsed = parseNotifyAddress(row.value);
        ASSERT_EQ(parsed.has_value(), row.parses);
        if (parsed) {
            EXPECT_EQ(parsed->address.sun_family, AF_UNIX);
            // The address length also counts the family field, so its offset comes off first:
            // "/run/systemd/notify" leaves 20 bytes, 19 characters and the NUL.
            const size_t length = parsed->length - offsetof(sockaddr_un, sun_path);
            EXPECT_EQ(std::string(parsed->address.sun_path, length), row.path);
        }
    }
}

TEST(NotifyTest, WatchdogCountsForTheProcessNamedOrAny) {
    const struct {
        const char *usec;
        const char *pid;
        long long interval; // 0: none
    } rows[] = {
        {"30000000", nullptr, 30000000},
        {"30000000", "4242", 30000000},
        {"30000000", "4343", 0},
        {"30000000", "x", 0},
        {nullptr, "4242", 0},
        {"0", nullptr, 0},
        {"-5", nullptr, 0},
        {"30s", nullptr, 0},
        {"", nullptr, 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.usec ? row.usec : "(unset)") + " " +
                     (row.pid ? row.pid : "(unset)"));
        // 4242 plays the asking process: a pid of "4343" gives no interval, while an unset one
        // lets the interval count.
        const auto interval = watchdogInterval(row.usec, row.pid, 4242);
        EXPECT_EQ(interval ? interval->count() : 0, row.interval);
    }
}

TEST(NotifyTest, StateGoesAsOneDatagramToTheAbstractName) {
    // The pid keeps test processes running side by side from binding the same name.
    const std::string name = "trihttpd-notify-test-" + std::to_string(::getpid());
    UniqueFd manager(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const auto address = parseNotifyAddress(("@" + name).c_str());
    ASSERT_TRUE(address);
    ASSERT_EQ(::bind(manager.get(), reinterpret_cast<const sockaddr *>(&address->address),
                     address->length),
              0);
    EXPECT_FALSE(Notifier().send("READY=1"));
    ASSERT_EQ(::setenv("NOTIFY_SOCKET", ("@" + name).c_str(), 1), 0);
    const Notifier notifier = Notifier::fromEnvironment();
    ::unsetenv("NOTIFY_SOCKET");
    ASSERT_TRUE(notifier.isActive());
    EXPECT_TRUE(notifier.send("READY=1\nSTATUS=serving"));
    char datagram[64];
    // A local datagram is already queued when the send returns, so nothing needs waiting for; a
    // lost one gives -1 and an empty string here instead of a hang.
    const ssize_t n = ::recv(manager.get(), datagram, sizeof datagram, MSG_DONTWAIT);
    EXPECT_EQ(std::string(datagram, n > 0 ? static_cast<size_t>(n) : 0), "READY=1\nSTATUS=serving");
}

} // namespace
} // namespace web
