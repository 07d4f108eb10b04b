/*
 * Checks the conversion between seconds since 1970 and the date text of HTTP headers, in both
 * directions. One table drives the two overloads of the formatter, another feeds the parser
 * accepted and rejected spellings, and a third places two-digit years. The tables pass the parser
 * a current year so that their results do not hang on the clock; a last loop leaves it out and
 * works from the clock instead.
 */
#include "web/http_date.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

TEST(HttpDate, FormatsFixedForm) {
    struct Row {
        int64_t seconds;
        std::string_view text;
    };
    // Seconds may be negative: -1 must step back to the last second of 1969, which a division
    // rounding towards zero would get wrong. 2147483648 is one more than a signed 32-bit integer
    // holds.
    const Row rows[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {1709210096, "Thu, 29 Feb 2024 12:34:56 GMT"},
        {2147483648, "Tue, 19 Jan 2038 03:14:08 GMT"},
        {4102444800, "Fri, 01 Jan 2100 00:00:00 GMT"},
        {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
        {INT64_MAX, "Fri, 31 Dec 9999 23:59:59 GMT"}, // clamped to four year digits
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.seconds);
        EXPECT_EQ(web::formatHttpDate(row.seconds), row.text);
        char buffer[web::httpDateLength + 1];
        // The overload that fills a buffer writes 29 bytes and no terminating zero, so the buffer
        // is one byte longer and that byte holds a mark that must survive the call.
        buffer[web::httpDateLength] = '#';
        web::formatHttpDate(row.seconds, buffer);
        EXPECT_EQ(std::string_view(buffer, web::httpDateLength), row.text);
        EXPECT_EQ(buffer[web::httpDateLength], '#') << "wrote past 29 bytes";
    }
}

TEST(HttpDate, ParsesTheThreeForms) {
    struct Row {
        std::string_view text;
        std::optional<int64_t> seconds;
    };
    // The rows down to the leap second are accepted, the rest must give no value. In the third
    // form a one-digit day is padded with a space or a zero, so a single space before the 6 fails.
    // Second 60 passes and 61 does not: 23:59:60 on 6 November gives 784166400, midnight of the
    // 7th.
    const Row rows[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Sun Nov 06 08:49:37 1994", 784111777},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Tue, 29 Feb 2000 12:00:00 GMT", 951825600},
        {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
        // The weekday is not checked against the date.
        {"Mon, 06 Nov 1994 08:49:37 GMT", 784111777},
        // A leap second counts as the following second.
        {"Sun, 06 Nov 1994 23:59:60 GMT", 784166400},

        {"", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
        {" Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37", std::nullopt},
        {"sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sat, 06 nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 November 1994 08:49:37 GMT", std::nullopt},
        {"Xyz, 06 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 8:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 19a4 08:49:37 GMT", std::nullopt},
        {"Sun, 06-Nov-94 08:49:37 GMT", std::nullopt},      // short name in the RFC 850 form
        {"Sunday, 06 Nov 1994 08:49:37 GMT", std::nullopt}, // long name in the fixed form
        {"Sunday, 06-Nov-1994 08:49:37 GMT", std::nullopt},
        {"Sun Nov 6 08:49:37 1994", std::nullopt},
        {"Sun Nov  6 08:49:37 1994 GMT", std::nullopt},
        {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 29 Feb 1900 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:61 GMT", std::nullopt},
        {"Sunday, 32-Nov-94 08:49:37 GMT", std::nullopt},
        {"Sun Nov 31 08:49:37 1994", std::nullopt},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        // The 2026 matters for the row with a two-digit year: 94 would be 2094, 68 years ahead, so
        // it is read as 1994.
        EXPECT_EQ(web::parseHttpDate(row.text, 2026), row.seconds);
    }
}

// RFC 7231 section 7.1.1.1: the year of the current century, unless that is more than 50 years
// ahead, then the century before.
TEST(HttpDate, PlacesTwoDigitYearsByTheCurrentYear) {
    struct Row {
        int64_t currentYear;
        std::string_view text;
        int64_t year;
    };
    // 76 is exactly 50 years ahead of 2026 and stays 2076, while 77 would be 51 ahead and becomes
    // 1977. Years move back but not forward: seen from 2099, 00 is 2000 and not 2100. Thursday can
    // stand in every row because the weekday is not checked.
    const Row rows[] = {
        {2026, "Thursday, 01-Jan-70 00:00:00 GMT", 2070},
        {2026, "Thursday, 01-Jan-94 00:00:00 GMT", 1994},
        {2026, "Thursday, 01-Jan-20 00:00:00 GMT", 2020},
        {2026, "Thursday, 01-Jan-26 00:00:00 GMT", 2026},
        {2026, "Thursday, 01-Jan-76 00:00:00 GMT", 2076},
        {2026, "Thursday, 01-Jan-77 00:00:00 GMT", 1977},
        {2026, "Thursday, 01-Jan-00 00:00:00 GMT", 2000},
        {2026, "Thursday, 01-Jan-99 00:00:00 GMT", 1999},
        {1994, "Thursday, 01-Jan-44 00:00:00 GMT", 1944},
        {1994, "Thursday, 01-Jan-94 00:00:00 GMT", 1994},
        {2099, "Thursday, 01-Jan-00 00:00:00 GMT", 2000},
        {2101, "Thursday, 01-Jan-99 00:00:00 GMT", 2099},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::to_string(row.currentYear) + ": " + std::string(row.text));
        const std::string fixed = "Thu, 01 Jan " + std::to_string(row.year) + " 00:00:00 GMT";
        EXPECT_EQ(web::parseHttpDate(row.text, row.currentYear), web::parseHttpDate(fixed));
    }
    // Without a year given, the clock's: 50 years ahead stays ahead, 51 goes a century back.
    const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    gmtime_r(&now, &utc);
    // tm_year counts from 1900, so 126 stands for 2026.
    const int64_t thisYear = utc.tm_year + 1900;
    for (int64_t ahead : {int64_t{0}, int64_t{50}, int64_t{51}}) {
        char text[64];
        std::snprintf(text, sizeof text, "Thursday, 01-Jan-%02d 00:00:00 GMT",
                      static_cast<int>((thisYear + ahead) % 100));
        SCOPED_TRACE(text);
        const int64_t year = ahead > 50 ? thisYear + ahead - 100 : thisYear + ahead;
        const std::string fixed = "Thu, 01 Jan " + std::to_string(year) + " 00:00:00 GMT";
        EXPECT_EQ(web::parseHttpDate(text), web::parseHttpDate(fixed));
    }
}

TEST(HttpDate, FormatThenParseRoundTrips) {
    // Three of these lie at the edges of February: 68256000 is the start of 1 March 1972, just
    // after a leap day, 951868799 the last second of 29 February 2000, and 4107542399 the last
    // second of 28 February 2100, which is not a leap year.
    for (int64_t seconds : {int64_t{0}, int64_t{68256000}, int64_t{951868799}, int64_t{1700000000},
                            int64_t{4107542399}}) {
        SCOPED_TRACE(seconds);
        EXPECT_EQ(web::parseHttpDate(web::formatHttpDate(seconds)), seconds);
    }
}

} // namespace
