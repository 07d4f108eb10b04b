// Option parsing, usage layout and quoting, through a small option set of the server's shape.
#include "web/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The definitions in parseWith write their own defaults over these members before any argument is
// read.
struct Parsed {
    std::string port;
    std::string directory;
    bool trace = false;
};

// Parses args with options p (text, "8080"), s (text, "static") and trace (flag, off).
struct Outcome {
    Parsed values;
    // Holds the number of arguments read on success, otherwise the reason parsing stopped.
    web::Result<size_t, web::ParseFailure> result;
    std::string output;
    std::string usage;
};

Outcome parseWith(const std::vector<std::string_view> &args) {
    Parsed values;
    web::FlagSet flags("prog");
    // The set writes through these pointers while it parses, so values has to outlive the call to
    // parse.
    flags.defineText("p", &values.port, "8080", "Port");
    flags.defineText("s", &values.directory, "static", "Directory");
    flags.defineFlag("trace", &values.trace, false, "Trace");
    std::string output;
    auto result = flags.parse(args, output);
    // The copy of values is taken after parse has written through the pointers; taken earlier it
    // would hold just the defaults. The usage comes from the same set, so a row can compare it
    // with what parse printed.
    return {values, result, output, flags.usage()};
}

enum class Expect { Parsed, Help, Error };

// Fields are filled by position, so a row that expects trace to be on has to spell out port and
// directory first. The defaults repeat those of parseWith, which lets a row that changes nothing
// give its arguments alone.
struct ParseRow {
    std::vector<std::string_view> args;
    Expect expect;
    std::string_view port = "8080";
    std::string_view directory = "static";
    bool trace = false;
    // The message alone, without the line break and the usage that follow it in the output.
    std::string_view errorLine = "";
};

// The brackets make an empty argument visible in a failure trace: "-p" followed by "" reads "args:
// [-p] []".
std::string describe(const std::vector<std::string_view> &args) {
    std::string text = "args:";
    for (auto arg : args) {
        text += " [" + std::string(arg) + "]";
    }
    return text;
}

// What is left after the count is what nobody reads; start-up names it.
TEST(FlagSet, GivesHowManyArgumentsItRead) {
    const struct {
        std::vector<std::string_view> args;
        // A "--" counts as read, but a lone "-" or a plain word that ends parsing does not. So "-s
        // x -- -p 9000" gives 3, while "-p 9000 - x" gives 2.
        size_t read;
    } rows[] = {
        {{}, 0},
        {{"-p", "9000"}, 2},
        {{"9000", "-s", "x"}, 0},
        {{"-trace", "false", "-p", "9000"}, 1},
        {{"-s", "x", "--", "-p", "9000"}, 3},
        {{"-p", "9000", "-", "x"}, 2},
        {{"-p=9000", ""}, 1},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(describe(row.args));
        const Outcome outcome = parseWith(row.args);
        // The count may be taken from the result only if there is one, so a failed parse has to
        // end the test here.
        ASSERT_TRUE(outcome.result.has_value());
        EXPECT_EQ(*outcome.result, row.read);
    }
}

TEST(FlagSet, ParsesArgumentsAndReportsStops) {
    // Arguments are handled from left to right, and what was set before a stop stays set. With
    // "-trace -s" the flag is on although the missing argument of -s makes the parse fail, and of
    // two -p options the later one wins. Messages name an unknown option with one dash however
    // many were typed: "--x=1" is reported as -x.
    const std::vector<ParseRow> rows = {
        {{}, Expect::Parsed},
        {{"-p=9000"}, Expect::Parsed, "9000"},
        {{"-p", "9000"}, Expect::Parsed, "9000"},
        {{"--p=9000"}, Expect::Parsed, "9000"},
        {{"--p", "9000"}, Expect::Parsed, "9000"},
        {{"-p=a=b"}, Expect::Parsed, "a=b"},
        {{"-p", ""}, Expect::Parsed, ""},
        {{"-s="}, Expect::Parsed, "8080", ""},
        {{"-p", "1", "-p", "2"}, Expect::Parsed, "2"},
        {{"-trace"}, Expect::Parsed, "8080", "static", true},
        {{"--trace"}, Expect::Parsed, "8080", "static", true},
        // A flag never takes the next argument; the word ends parsing and -p is not read.
        {{"-trace", "false", "-p", "9000"}, Expect::Parsed, "8080", "static", true},
        // A text option takes the next argument whatever it looks like.
        {{"-p", "-trace"}, Expect::Parsed, "-trace"},
        {{"extra", "-p", "9000"}, Expect::Parsed},
        {{"", "-p", "9000"}, Expect::Parsed},
        {{"-", "-p", "9000"}, Expect::Parsed},
        {{"--", "-p", "9000"}, Expect::Parsed},
        {{"-s", "x", "--", "-p", "9000"}, Expect::Parsed, "8080", "x"},
        {{"-p"}, Expect::Error, "8080", "static", false, "flag needs an argument: -p"},
        {{"-trace", "-s"}, Expect::Error, "8080", "static", true, "flag needs an argument: -s"},
        {{"-x"}, Expect::Error, "8080", "static", false, "flag provided but not defined: -x"},
        {{"--x=1"}, Expect::Error, "8080", "static", false, "flag provided but not defined: -x"},
        {{"-P", "9000"},
         Expect::Error,
         "8080",
         "static",
         false,
         "flag provided but not defined: -P"},
        {{"---p"}, Expect::Error, "8080", "static", false, "bad flag syntax: ---p"},
        {{"-=x"}, Expect::Error, "8080", "static", false, "bad flag syntax: -=x"},
        {{"--=9000"}, Expect::Error, "8080", "static", false, "bad flag syntax: --=9000"},
        {{"-trace=yes"},
         Expect::Error,
         "8080",
         "static",
         false,
         R"(invalid boolean value "yes" for -trace: parse error)"},
        {{"--trace="},
         Expect::Error,
         "8080",
         "static",
         false,
         R"(invalid boolean value "" for -trace: parse error)"},
        {{"-trace=tRUE"},
         Expect::Error,
         "8080",
         "static",
         false,
         R"(invalid boolean value "tRUE" for -trace: parse error)"},
        {{"-trace=\x01\xff"},
         Expect::Error,
         "8080",
         "static",
         false,
         R"(invalid boolean value "\x01\xff" for -trace: parse error)"},
        {{"-h"}, Expect::Help},
        {{"--help"}, Expect::Help},
        {{"-help=1"}, Expect::Help},
        {{"--h=no", "-x"}, Expect::Help},
        {{"-p", "9000", "-h", "-x"}, Expect::Help, "9000"},
    };
    for (const ParseRow &row : rows) {
        SCOPED_TRACE(describe(row.args));
        const Outcome outcome = parseWith(row.args);
        // The values are checked before the row's outcome is looked at, since they matter after a
        // stop too: "-p 9000 -h -x" ends as help with the port already at 9000.
        EXPECT_EQ(outcome.values.port, row.port);
        EXPECT_EQ(outcome.values.directory, row.directory);
        EXPECT_EQ(outcome.values.trace, row.trace);
        if (row.expect == Expect::Parsed) {
            EXPECT_TRUE(outcome.result.has_value());
            // Nothing is printed on success, not even when arguments are left unread.
            EXPECT_EQ(outcome.output, "");
            continue;
        }
        ASSERT_FALSE(outcome.result.has_value());
        const web::ParseFailure &failure = outcome.result.error();
        if (row.expect == Expect::Help) {
            EXPECT_EQ(failure.kind, web::ParseStop::Help);
            EXPECT_EQ(failure.exitStatus(), 0);
            // A request for help prints the usage with no message before it, and its exit status
            // is 0 rather than the 2 of an error.
            EXPECT_EQ(outcome.output, outcome.usage);
        } else {
            EXPECT_EQ(failure.kind, web::ParseStop::Error);
            EXPECT_EQ(failure.exitStatus(), 2);
            EXPECT_EQ(failure.message, row.errorLine);
            // The message is stored without a line break; the output adds one and then the whole
            // usage.
            EXPECT_EQ(outcome.output, std::string(row.errorLine) + "\n" + outcome.usage);
        }
    }
}

// Case is not ignored, as only these spellings count: "TRUE" and "True" are accepted, while the
// table above has "tRUE" refused.
TEST(FlagSet, AcceptsExactlyTheBooleanWords) {
    const std::vector<std::pair<std::string_view, bool>> rows = {
        {"1", true},    {"t", true},      {"T", true},      {"TRUE", true},
        {"true", true}, {"True", true},   {"0", false},     {"f", false},
        {"F", false},   {"FALSE", false}, {"false", false}, {"False", false},
    };
    for (const auto &[word, value] : rows) {
        SCOPED_TRACE(word);
        // Starting from the opposite value shows that the word itself set the flag.
        const std::string setOpposite = value ? "-trace=0" : "-trace";
        const std::string arg = "-trace=" + std::string(word);
        // The word has to be joined with "=", because as a separate argument it would end the
        // parsing. Both strings are locals that live through the call, which gets only views of
        // them.
        const Outcome outcome = parseWith({setOpposite, arg});
        EXPECT_TRUE(outcome.result.has_value());
        EXPECT_EQ(outcome.values.trace, value);
    }
}

// The options are defined out of order on purpose. Byte order puts capitals before small letters,
// so Zap (Z is 0x5a) comes ahead of name (n is 0x6e).
TEST(FlagSet, UsageSortsByBytesAndPlacesHelpByEntryLength) {
    std::string name;
    std::string output;
    bool verbose = false;
    bool zap = false;
    web::FlagSet flags("/usr/local/bin/x y");
    flags.defineText("name", &name, "a\"b", "Name");
    flags.defineFlag("v", &verbose, false, "Verbose");
    flags.defineFlag("Zap", &zap, true, "Zap it");
    flags.defineText("o", &output, "", "Output");
    // No arguments are parsed in this test: defining an option is enough to store its default.
    EXPECT_EQ(name, "a\"b");
    EXPECT_TRUE(zap);
    // Only "-v" is short enough to have its help on the same line after a tab; even "-o string"
    // moves it to the next line. A default is shown when it is not empty or false, and a text
    // default is quoted, so a"b appears with its quote escaped.
    EXPECT_EQ(flags.usage(), "Usage of /usr/local/bin/x y:\n"
                             "  -Zap\n"
                             "    \tZap it (default true)\n"
                             "  -name string\n"
                             "    \tName (default \"a\\\"b\")\n"
                             "  -o string\n"
                             "    \tOutput\n"
                             "  -v\tVerbose\n");
}

TEST(Quoting, EscapesWhatIsNotPrintableUtf8) {
    const std::vector<std::pair<std::string_view, std::string_view>> rows = {
        {"", R"("")"},
        {"8080", R"("8080")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"a\\b", R"("a\\b")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {std::string_view("\x00\x01\x1b", 3), R"("\x00\x01\x1b")"},
        {"\x7f", R"("\x7f")"},
        {"\xff", R"("\xff")"},
        {"a\xc3", R"("a\xc3")"},                       // sequence cut short
        {"\xc0\xaf", R"("\xc0\xaf")"},                 // overlong "/"
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},         // surrogate half
        {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"}, // past U+10FFFF
        {"\xe2\x82", R"("\xe2\x82")"},
        {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80",
         "\"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80\""},
        {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""}, // a real U+FFFD is not a decoding failure
        {"\xc2\x85", R"("\u0085")"},
        {"\xc2\xa0", R"("\u00a0")"},
        {"\xe2\x80\x8b", R"("\u200b")"},
        {"\xef\xbb\xbf", R"("\ufeff")"},
        {"\xef\xbf\xbf", R"("\uffff")"},
        {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
        {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
    };
    for (const auto &[text, expected] : rows) {
        // The trace shows the escaped form because the raw text may hold control bytes or broken
        // UTF-8.
        SCOPED_TRACE(web::quoted(text));
        EXPECT_EQ(web::quoted(text), expected);
    }
}

} // namespace
