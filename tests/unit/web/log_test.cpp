// Log line layout, held lines, and the fatal call's line and exit status.
#include "web/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <unistd.h>

namespace {

// Takes the calendar's own numbers and shifts them to what std::tm holds: years since 1900 and
// months from 0, so March 2021 is stored as 121 and 2. The remaining fields, such as the weekday,
// stay zero.
std::tm at(int year, int month, int day, int hour, int minute, int second) {
    std::tm time{};
    time.tm_year = year - 1900;
    time.tm_mon = month - 1;
    time.tm_mday = day;
    time.tm_hour = hour;
    time.tm_min = minute;
    time.tm_sec = second;
    return time;
}

TEST(LogLine, StampsTheMessageAndEndsTheLineOnce) {
    struct Row {
        std::tm time;
        std::string_view message;
        std::string_view expected;
    };
    const std::vector<Row> rows = {
        {at(2021, 3, 7, 9, 5, 2), "static folder: static\n",
         "2021/03/07 09:05:02 static folder: static\n"},
        {at(2021, 3, 7, 9, 5, 2), "data folder: ", "2021/03/07 09:05:02 data folder: \n"},
        {at(1999, 12, 31, 23, 59, 59), "", "1999/12/31 23:59:59 \n"},
        {at(5, 1, 1, 0, 0, 0), "x", "0005/01/01 00:00:00 x\n"},
        {at(2024, 2, 29, 13, 0, 9), "a\nb", "2024/02/29 13:00:09 a\nb\n"},
        {at(2024, 2, 29, 13, 0, 9), "a\n\n", "2024/02/29 13:00:09 a\n\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.message);
        // Starts with old text to show that formatting replaces the string's content instead of
        // appending to it.
        std::string out = "left over from an earlier line";
        web::formatLogLine(row.time, row.message, out);
        EXPECT_EQ(out, row.expected);
    }
}

// The journal reads a line's level from its "<N>" prefix, and a line without one gets the default:
// every line of a message carries its level, before the stamp, whose text is unchanged.
TEST(LogLine, PrefixesEveryLineWithThePriorityForTheJournal) {
    const std::tm time = at(2021, 3, 7, 9, 5, 2);
    struct Row {
        web::LogPriority priority;
        std::string_view message;
        std::string_view expected;
    };
    const std::vector<Row> rows = {
        {web::LogPriority::Info, "Serving on HTTP port: 8080\n",
         "<6>2021/03/07 09:05:02 Serving on HTTP port: 8080\n"},
        {web::LogPriority::Error, "", "<3>2021/03/07 09:05:02 \n"},
        {web::LogPriority::Error, "panic\n  at frame 1\n  at frame 2",
         "<3>2021/03/07 09:05:02 panic\n<3>  at frame 1\n<3>  at frame 2\n"},
        {web::LogPriority::Debug, "a\n\n", "<7>2021/03/07 09:05:02 a\n<7>\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.message);
        std::string out = "left over from an earlier line";
        web::formatLogLine(time, row.message, out, row.priority);
        EXPECT_EQ(out, row.expected);
    }
}

// The call runs in a child process, whose standard error is matched. The anchors at both ends make
// any extra output a failure.
TEST(LogLineDeathTest, FatalWritesOneLineAndExitsWithOne) {
    EXPECT_EXIT(web::fatal("listen tcp: address 99999: invalid port"), testing::ExitedWithCode(1),
                "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                "listen tcp: address 99999: invalid port\n$");
}

// Lines logged while held go out at the commit, or never when the hold ends without one; after
// the commit, lines go out as they come.
TEST(LogLineDeathTest, HeldLinesGoOutAtTheCommitOrNotAtAll) {
    const std::string stamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";
    EXPECT_EXIT(
        {
            {
                web::HeldLogLines held;
                web::logLine(web::LogPriority::Info, "given up");
            }
            web::HeldLogLines held;
            web::logLine(web::LogPriority::Info, "kept");
            (void)!::write(STDERR_FILENO, "before the commit\n", 18);
            held.commit();
            web::logLine(web::LogPriority::Info, "after the commit");
            web::fatal("end");
        },
        testing::ExitedWithCode(1),
        "^before the commit\n" + stamp + " kept\n" + stamp + " after the commit\n" + stamp +
            " end\n$");
}

} // namespace
