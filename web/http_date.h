// HTTP dates: the fixed GMT form written in answers, and the three forms accepted in requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace web {

// A file's modification time as the file system reports it.
struct ModTime {
    int64_t seconds = 0; // since the Unix epoch, rounded down
    int64_t nanos = 0;   // 0 to 999999999

    // The zero time and the epoch send no Last-Modified and make the date preconditions absent.
    bool isEpoch() const { return seconds == 0 && nanos == 0; }
};

constexpr size_t httpDateLength = 29; // "Sun, 06 Nov 1994 08:49:37 GMT"

// Writes the fixed form ("Sun, 06 Nov 1994 08:49:37 GMT") into out, which holds 29 bytes.
void formatHttpDate(int64_t unixSeconds, char *out);
std::string formatHttpDate(int64_t unixSeconds);

// Tries the fixed form, the obsolete RFC 850 form and the asctime form, in that order; the first
// that matches the whole value wins. Gives seconds since the epoch, or nothing when none matches.
// The RFC 850 form's two-digit year is placed by currentYear (in 2026: 70 is 2070, 94 is 1994).
std::optional<int64_t> parseHttpDate(std::string_view value, int64_t currentYear);
// The same, placing a two-digit year by the current year of the system clock in UTC.
std::optional<int64_t> parseHttpDate(std::string_view value);

} // namespace web
