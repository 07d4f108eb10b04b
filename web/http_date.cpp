// HTTP dates: writes the fixed GMT form and reads the three request forms of RFC 7231 §7.1.1.1.
// Arithmetic on the proleptic Gregorian calendar in UTC; no time zone or locale. Only a two-digit
// year needs the clock, and the parser that takes the current year stays pure.
#include "web/http_date.h"

#include <array>
#include <chrono>
#include <initializer_list>
#include <string_view>

#include "web/text.h"

namespace web {
namespace {

constexpr int64_t secondsPerDay = 86400;

constexpr std::array<std::string_view, 7> shortDayNames = {"Sun", "Mon", "Tue", "Wed",
                                                           "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> longDayNames = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> monthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The four-digit year field bounds what can be written; outside it the date is clamped.
constexpr int64_t firstWritable = -62135596800; // 0001-01-01 00:00:00
constexpr int64_t lastWritable = 253402300799;  // 9999-12-31 23:59:59

struct CivilDate {
    int64_t year;
    int month; // 1-12
    int day;   // 1-31
};

// Days since 1970-01-01 → date, counting in 400-year eras that start on March 1st so that the
// leap day falls at the end of each computed year.
constexpr CivilDate civilFromDays(int64_t days) {
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t dayOfEra = days - era * 146097;
    const int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t shiftedMonth = (5 * dayOfYear + 2) / 153; // 0 = March
    const int day = static_cast<int>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
    const int month = static_cast<int>(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
    return {yearOfEra + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

constexpr int64_t daysFromCivil(int64_t year, int month, int day) {
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    const int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

static_assert(daysFromCivil(1970, 1, 1) == 0);
static_assert(civilFromDays(11017).year == 2000 && civilFromDays(11017).month == 3);

constexpr bool isLeapYear(int64_t year) {
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

constexpr int daysInMonth(int64_t year, int month) {
    constexpr std::array<int, 12> lengths = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : lengths[month - 1];
}

int64_t floorDiv(int64_t a, int64_t b) {
    return a / b - (a % b != 0 && (a < 0) != (b < 0));
}

char *writeText(char *out, std::string_view text) {
    for (char c : text) {
        *out++ = c;
    }
    return out;
}

// A cursor over the value; each read consumes its field only when it matches in full.
class Scanner {
  public:
    explicit Scanner(std::string_view text) : text_(text) {}

    bool atEnd() const { return text_.empty(); }

    bool literal(std::string_view expected) {
        if (!text_.starts_with(expected)) {
            return false;
        }
        text_.remove_prefix(expected.size());
        return true;
    }

    bool digits(int count, int &value) {
        if (text_.size() < static_cast<size_t>(count)) {
            return false;
        }
        int result = 0;
        for (int i = 0; i < count; ++i) {
            if (text_[i] < '0' || text_[i] > '9') {
                return false;
            }
            result = result * 10 + (text_[i] - '0');
        }
        text_.remove_prefix(count);
        value = result;
        return true;
    }

    // Names are case-sensitive in the HTTP-date grammar, so only the exact spelling matches.
    template <size_t N> bool name(const std::array<std::string_view, N> &names, int &index) {
        for (size_t i = 0; i < N; ++i) {
            if (literal(names[i])) {
                index = static_cast<int>(i);
                return true;
            }
        }
        return false;
    }

  private:
    std::string_view text_;
};

struct Fields {
    int64_t year = 0;
    bool hasTwoDigitYear = false; // year holds 0-99, to be placed by the current year
    int month = 0;                // 0-11 while scanning
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

bool scanTime(Scanner &in, Fields &f) {
    return in.digits(2, f.hour) && in.literal(":") && in.digits(2, f.minute) && in.literal(":") &&
           in.digits(2, f.second);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<Fields> scanFixed(std::string_view value) {
    Scanner in(value);
    Fields f;
    int weekday = 0;
    int year = 0;
    bool ok = in.name(shortDayNames, weekday) && in.literal(", ") && in.digits(2, f.day) &&
              in.literal(" ") && in.name(monthNames, f.month) && in.literal(" ") &&
              in.digits(4, year) && in.literal(" ") && scanTime(in, f) && in.literal(" GMT") &&
              in.atEnd();
    f.year = year;
    return ok ? std::optional(f) : std::nullopt;
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<Fields> scanRfc850(std::string_view value) {
    Scanner in(value);
    Fields f;
    int weekday = 0;
    int year = 0;
    bool ok = in.name(longDayNames, weekday) && in.literal(", ") && in.digits(2, f.day) &&
              in.literal("-") && in.name(monthNames, f.month) && in.literal("-") &&
              in.digits(2, year) && in.literal(" ") && scanTime(in, f) && in.literal(" GMT") &&
              in.atEnd();
    f.year = year;
    f.hasTwoDigitYear = true;
    return ok ? std::optional(f) : std::nullopt;
}

// "Sun Nov  6 08:49:37 1994"; the day is two digits or a space and one digit.
std::optional<Fields> scanAsctime(std::string_view value) {
    Scanner in(value);
    Fields f;
    int weekday = 0;
    int year = 0;
    bool ok = in.name(shortDayNames, weekday) && in.literal(" ") && in.name(monthNames, f.month) &&
              in.literal(" ") && (in.literal(" ") ? in.digits(1, f.day) : in.digits(2, f.day)) &&
              in.literal(" ") && scanTime(in, f) && in.literal(" ") && in.digits(4, year) &&
              in.atEnd();
    f.year = year;
    return ok ? std::optional(f) : std::nullopt;
}

std::optional<Fields> scanHttpDate(std::string_view value) {
    for (auto scan : {scanFixed, scanRfc850, scanAsctime}) {
        if (std::optional<Fields> fields = scan(value)) {
            return fields;
        }
    }
    return std::nullopt;
}

// RFC 7231 section 7.1.1.1: a two-digit year that would lie more than 50 years in the future
// names the most recent past year with the same last two digits.
int64_t placeTwoDigitYear(int64_t twoDigits, int64_t currentYear) {
    const int64_t year = currentYear - currentYear % 100 + twoDigits;
    return year > currentYear + 50 ? year - 100 : year;
}

int64_t currentUtcYear() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    return civilFromDays(floorDiv(seconds, secondsPerDay)).year;
}

// Second 60 is accepted (RFC 5322 allows a leap second) and counts as the next second, since
// Unix time has no leap seconds. The weekday is not compared with the date: the date fields fix
// the instant, and a sender's wrong weekday is no reason to drop a usable validator.
std::optional<int64_t> toUnixSeconds(Fields f, int64_t currentYear) {
    if (f.hasTwoDigitYear) {
        f.year = placeTwoDigitYear(f.year, currentYear);
    }
    const int month = f.month + 1;
    if (f.day < 1 || f.day > daysInMonth(f.year, month) || f.hour > 23 || f.minute > 59 ||
        f.second > 60) {
        return std::nullopt;
    }
    return daysFromCivil(f.year, month, f.day) * secondsPerDay + int64_t{f.hour} * 3600 +
           int64_t{f.minute} * 60 + f.second;
}

} // namespace

void formatHttpDate(int64_t unixSeconds, char *out) {
    if (unixSeconds < firstWritable) {
        unixSeconds = firstWritable;
    } else if (unixSeconds > lastWritable) {
        unixSeconds = lastWritable;
    }
    const int64_t days = floorDiv(unixSeconds, secondsPerDay);
    const int64_t secondOfDay = unixSeconds - days * secondsPerDay;
    const CivilDate date = civilFromDays(days);
    const int64_t weekday = ((days % 7) + 11) % 7; // 1970-01-01 was a Thursday

    char *p = writeText(out, shortDayNames[weekday]);
    p = writeText(p, ", ");
    p = writeFixedDigits(p, static_cast<unsigned>(date.day), 2);
    *p++ = ' ';
    p = writeText(p, monthNames[date.month - 1]);
    *p++ = ' ';
    p = writeFixedDigits(p, static_cast<unsigned>(date.year), 4);
    *p++ = ' ';
    p = writeFixedDigits(p, static_cast<unsigned>(secondOfDay / 3600), 2);
    *p++ = ':';
    p = writeFixedDigits(p, static_cast<unsigned>(secondOfDay / 60 % 60), 2);
    *p++ = ':';
    p = writeFixedDigits(p, static_cast<unsigned>(secondOfDay % 60), 2);
    writeText(p, " GMT");
}

std::string formatHttpDate(int64_t unixSeconds) {
    std::string text(httpDateLength, '\0');
    formatHttpDate(unixSeconds, text.data());
    return text;
}

std::optional<int64_t> parseHttpDate(std::string_view value, int64_t currentYear) {
    const std::optional<Fields> fields = scanHttpDate(value);
    return fields ? toUnixSeconds(*fields, currentYear) : std::nullopt;
}

std::optional<int64_t> parseHttpDate(std::string_view value) {
    const std::optional<Fields> fields = scanHttpDate(value);
    if (!fields) {
        return std::nullopt;
    }
    // Only the obsolete form needs the clock; the common forms never read it.
    return toUnixSeconds(*fields, fields->hasTwoDigitYear ? currentUtcYear() : 0);
}

} // namespace web
