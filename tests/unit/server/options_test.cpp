// The five options: their names, help texts and defaults as the usage text and Settings show them.
#include "server/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Compared byte for byte, so tabs, option order and the final newline all count. The first line
// carries the program name that StopsWithUsageText passes to readOptions.
constexpr std::string_view usageText = "Usage of ./bin/trihttpd:\n"
                                       "  -data string\n"
                                       "    \tData directory content\n"
                                       "  -docs string\n"
                                       "    \tDocs directory content\n"
                                       "  -p string\n"
                                       "    \tHttp listen port (default \"8080\")\n"
                                       "  -s string\n"
                                       "    \tStatic directory content (default \"static\")\n"
                                       "  -trace\n"
                                       "    \tProduce trace logs\n";

TEST(Options, DefaultsWithoutArguments) {
    std::string output;
    // Nothing is written to output on success, which the last check confirms.
    auto settings = server::readOptions("trihttpd", {}, output);
    // Must be an ASSERT: it leaves the test before the lines below dereference a result that holds
    // no settings.
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(settings->port, "8080");
    EXPECT_EQ(settings->staticDirectory, "static");
    EXPECT_EQ(settings->docsDirectory, "");
    EXPECT_EQ(settings->dataDirectory, "");
    EXPECT_FALSE(settings->trace);
    EXPECT_EQ(output, "");
}

TEST(Options, EachOptionFillsItsField) {
    // Values are kept verbatim, including the spaces around "./site/", and the port need not be a
    // number. The empty string after -data counts as its value; -trace is still recognised after
    // it, which shows that parsing went on.
    const std::vector<std::string_view> args = {"-p",   "http",  "-s", " ./site/ ", "-docs",
                                                "../d", "-data", "",   "-trace"};
    std::string output;
    auto settings = server::readOptions("trihttpd", args, output);
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(settings->port, "http");
    EXPECT_EQ(settings->staticDirectory, " ./site/ ");
    EXPECT_EQ(settings->docsDirectory, "../d");
    EXPECT_EQ(settings->dataDirectory, "");
    EXPECT_TRUE(settings->trace);
}

// Parsing stops at the first argument that is no option; what follows is named at start-up.
TEST(Options, NamesTheArgumentsLeftAfterTheOptions) {
    // A "--" ends the options and is itself dropped, while a lone "-" is already an ordinary
    // argument. As a boolean, -trace does not take the next word, so "false" is left over.
    // Arguments that are empty or contain a space, backslash or newline are quoted and escaped,
    // which keeps the message on one line.
    const struct {
        std::vector<std::string_view> args;
        std::string line;
    } rows[] = {
        {{"-p", "9000"}, ""},
        {{"9000", "-docs", "docs"}, "arguments after the options ignored: 9000 -docs docs"},
        {{"-s", "site", "--", "-p", "9000"}, "arguments after the options ignored: -p 9000"},
        {{"-trace", "false"}, "arguments after the options ignored: false"},
        {{"-", "", "a b", "x\\y"},
         "arguments after the options ignored: - \"\" \"a b\" \"x\\\\y\""},
        {{"-p", "1", "line\nforged"}, "arguments after the options ignored: \"line\\nforged\""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.line);
        std::string output;
        auto settings = server::readOptions("trihttpd", row.args, output);
        ASSERT_TRUE(settings.has_value());
        EXPECT_EQ(server::ignoredArgumentsLine(*settings), row.line);
    }
}

TEST(Options, StopsWithUsageText) {
    struct Row {
        std::vector<std::string_view> args;
        int exitStatus;
        std::string_view errorLine;
    };
    // Asking for help ends with status 0 and no error line, even when written with a value as in
    // -help=1; the parse errors end with 2.
    const std::vector<Row> rows = {
        {{"-h"}, 0, ""},
        {{"-help=1"}, 0, ""},
        {{"-port", "9000"}, 2, "flag provided but not defined: -port\n"},
        {{"-data"}, 2, "flag needs an argument: -data\n"},
        {{"-trace=on"}, 2, "invalid boolean value \"on\" for -trace: parse error\n"},
    };
    for (const Row &row : rows) {
        // Reads the first argument, so every row needs at least one.
        SCOPED_TRACE(row.args[0]);
        std::string output;
        // The name must match the one in the first line of usageText.
        auto settings = server::readOptions("./bin/trihttpd", row.args, output);
        ASSERT_FALSE(settings.has_value());
        EXPECT_EQ(settings.error().exitStatus(), row.exitStatus);
        // The error line comes first and the full usage text follows directly, with nothing
        // between or after them.
        EXPECT_EQ(output, std::string(row.errorLine) + std::string(usageText));
    }
}

} // namespace
