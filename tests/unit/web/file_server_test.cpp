// The file responder's pure guard; the serving steps themselves are exercised end to end.
#include "web/file_server.h"

#include <string>

#include <gtest/gtest.h>

namespace web {
namespace {

TEST(HasDotDotElementTest, SplitsAtSlashesAndBackslashes) {
    struct Row {
        std::string path;
        bool expected;
    };
    const Row rows[] = {
        {"/data/../secret", true},
        {"..", true},
        {"/data/..", true},
        {"/data/..\\secret", true},
        {"\\..\\secret", true},
        {"/data//..//x", true},
        {"/data/...", false},
        {"/data/..x/y", false},
        {"/data/x../y", false},
        {"/data/.", false},
        {"", false},
        {"/", false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE("path \"" + row.path + "\"");
        EXPECT_EQ(hasDotDotElement(row.path), row.expected);
    }
}

} // namespace
} // namespace web
