// The report a service manager is sent: the figures, the loops that have not beaten, and the
// watchdog's ping only while none is silent.
#include "web/service.h"

#include <gtest/gtest.h>

#include <string>

namespace web {
namespace {

TEST(ServiceReportTest, PingsTheWatchdogOnlyWhileEveryLoopBeats) {
    const struct {
        const char *description;
        EventLoops::Figures figures;
        bool isWatchdogAsked;
        std::string report;
    } rows[] = {
        {"at start",
         {},
         false,
         "STATUS=0 connections open, 0 answers in progress, 0 answers since start, 0 errors"},
        {"one of each",
         {1, 1, 1, 1, 0},
         true,
         "STATUS=1 connection open, 1 answer in progress, 1 answer since start, 1 error\n"
         "WATCHDOG=1"},
        {"a silent loop",
         {12, 3, 10452, 2, 1},
         true,
         "STATUS=12 connections open, 3 answers in progress, 10452 answers since start, 2 errors; "
         "1 of 4 event loops not responding"},
        {"a silent loop, no watchdog",
         {0, 0, 7, 0, 4},
         false,
         "STATUS=0 connections open, 0 answers in progress, 7 answers since start, 0 errors; "
         "4 of 4 event loops not responding"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.description);
        EXPECT_EQ(formatReport(row.figures, 4, row.isWatchdogAsked), row.report);
    }
}

} // namespace
} // namespace web
