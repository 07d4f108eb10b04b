/*
 * Checks the small text helpers: trimming, ASCII case folding, hex digits, comma lists, error
 * texts, decimal output and UTF-8 decoding. The tests are independent of each other, and most run
 * a table whose rows sit on the edges of a rule, such as the bytes next to the letters or the ends
 * of the int64 range. Where possible the result is compared with the standard library instead of a
 * fixed string. The functions that write into a caller's buffer are given one here, and the text
 * is taken from what they return.
 */
#include "web/text.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace web {
namespace {

using namespace std::literals;

TEST(Text, Trims) {
    struct Row {
        std::string_view text;
        std::string_view blanks;
        std::string_view expected;
    };
    // The caller picks which characters count as blank: with spaceTab the line breaks stay and
    // also shield the spaces inside them, with whiteSpace they go too. Text made only of blanks
    // becomes empty.
    const Row rows[] = {
        {"  a b \t", spaceTab, "a b"},
        {"\r\n a \r\n", spaceTab, "\r\n a \r\n"},
        {"\r\n a \r\n", whiteSpace, "a"},
        {" \t ", spaceTab, ""},
        {"", whiteSpace, ""},
        {"x", whiteSpace, "x"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE("\"" + std::string(row.text) + "\"");
        EXPECT_EQ(trimmed(row.text, row.blanks), row.expected);
    }
}

TEST(Text, FoldsAsciiCaseOnly) {
    struct Row {
        std::string_view a;
        std::string_view b;
        bool equal;
    };
    // Upper and lower case letters differ by 0x20, but so do '@' and '`', '[' and '{', and the
    // bytes 0x89 and 0xA9. These pairs fail if the fold is applied to anything but A to Z.
    const Row rows[] = {
        {"Chunked", "chunked", true},
        {"CHUNKED", "chunked", true},
        {"chunked", "chunke", false},
        {"@[`{", "@[`{", true},
        {"@", "`", false}, // the bytes just below 'A' and 'a'
        {"[", "{", false}, // and just above 'Z' and 'z'
        {"\xC3\x89", "\xC3\xA9", false},
        {"", "", true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE("\"" + std::string(row.a) + "\" \"" + std::string(row.b) + "\"");
        EXPECT_EQ(equalsIgnoringCase(row.a, row.b), row.equal);
        // Swapped arguments must give the same answer, which also covers the shorter text in
        // either position.
        EXPECT_EQ(equalsIgnoringCase(row.b, row.a), row.equal);
    }
    EXPECT_EQ(lowerAscii('Z'), 'z');
    EXPECT_EQ(lowerAscii('['), '[');
}

TEST(Text, HexDigitValues) {
    std::string seen;
    // The counter is an int because a char could never reach 256 and the loop would not end.
    // Converting to char also yields negative values where char is signed, and those must be
    // rejected like any other non-digit.
    for (int c = 0; c < 256; ++c) {
        const int value = hexDigitValue(static_cast<char>(c));
        if (value >= 0) {
            seen += static_cast<char>(c);
            EXPECT_EQ(value, std::stoi(std::string(1, static_cast<char>(c)), nullptr, 16)) << c;
        }
    }
    // Digits are collected in byte order, so this one comparison proves that all 22 are accepted
    // and the other 234 bytes refused.
    EXPECT_EQ(seen, "0123456789ABCDEFabcdef");
}

TEST(Text, FindsCommaTokens) {
    struct Row {
        std::string_view list;
        std::string_view token;
        bool found;
    };
    // Blanks and line breaks around an element are ignored, but not inside it. An empty element
    // matches an empty token, and a token that contains a comma is never found, since the list is
    // split at commas first.
    const Row rows[] = {
        {"close", "close", true},
        {"keep-alive, Upgrade", "upgrade", true},
        {" \tClose\t ", "close", true},
        {"a,\r\nclose\r\n", "close", true},
        {"a,,b", "b", true},
        {"a,,b", "", true},
        {"closed", "close", false},
        {"clo se", "close", false},
        {"", "close", false},
        {"x, close", "x, close", false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE("\"" + std::string(row.list) + "\" for \"" + std::string(row.token) + "\"");
        EXPECT_EQ(hasCommaToken(row.list, row.token), row.found);
    }
}

TEST(Text, LowerCasesErrorText) {
    EXPECT_EQ(lowerErrorText(ENOENT), "no such file or directory");
    EXPECT_EQ(lowerErrorText(EACCES), "permission denied");
}

TEST(Text, WritesDecimals) {
    // INT64_MIN is the critical value: its magnitude does not fit in int64_t, so negating it
    // before writing the digits would overflow.
    const int64_t rows[] = {0, 9, 10, -1, -10, 1234567890, INT64_MAX, INT64_MIN, INT64_MIN + 1};
    for (const int64_t value : rows) {
        SCOPED_TRACE(value);
        // Exactly the promised maximum and no spare byte, so it has to hold all 20 characters of
        // -9223372036854775808.
        std::array<char, maxDecimalLength> out;
        const std::string text(out.data(), writeDecimal(out.data(), value));
        EXPECT_EQ(text, std::to_string(value));
        // The length includes the minus sign: -10 counts 3.
        EXPECT_EQ(decimalLength(value), text.size());
    }
}

TEST(Text, WritesFixedDigits) {
    struct Row {
        unsigned value;
        int width;
        std::string_view expected;
    };
    // Short values are padded with zeros, and values too long for the width lose their leading
    // digits: 123 in width 2 is 23, and 2026 in width 3 is 026.
    const Row rows[] = {
        {7, 2, "07"},   {59, 2, "59"}, {2026, 4, "2026"}, {1, 4, "0001"},
        {123, 2, "23"}, {0, 1, "0"},   {2026, 3, "026"},  {5, 3, "005"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.value);
        char out[8];
        const char *end = writeFixedDigits(out, row.value, row.width);
        EXPECT_EQ(std::string_view(out, end), row.expected);
    }
}

TEST(Text, DecodesUtf8) {
    struct Row {
        std::string_view description;
        std::string_view text;
        std::optional<char32_t> codePoint; // of the sequence at the start
    };
    // An optional keeps a decoded NUL apart from a failure. The refused rows lie just past a
    // limit: F4 90 80 80 would be U+110000, ED A0 80 is the surrogate U+D800, and C1 BF spells
    // U+007F in two bytes where one is enough.
    const Row rows[] = {
        {"ASCII", "a", U'a'},
        {"NUL", "\0"sv, U'\0'},
        {"two bytes", "\xC3\xA9", U'\u00E9'},
        {"three bytes", "\xE2\x82\xAC", U'\u20AC'},
        {"four bytes", "\xF0\x9F\x98\x80", U'\U0001F600'},
        {"last code point", "\xF4\x8F\xBF\xBF", U'\U0010FFFF'},
        {"past U+10FFFF", "\xF4\x90\x80\x80", std::nullopt},
        {"overlong two bytes", "\xC1\xBF", std::nullopt},
        {"overlong three bytes", "\xE0\x9F\xBF", std::nullopt},
        {"overlong four bytes", "\xF0\x8F\xBF\xBF", std::nullopt},
        {"surrogate", "\xED\xA0\x80", std::nullopt},
        {"lone continuation", "\x80", std::nullopt},
        {"cut short", "\xE2\x82", std::nullopt},
        {"bad continuation", "\xE2\x28\xA1", std::nullopt},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.description);
        // The brackets make decoding start in the middle of a text and put an ordinary character
        // behind the sequence, so one that is cut short meets '>' instead of a continuation byte.
        const std::string text = "<" + std::string(row.text) + ">";
        size_t at = 1;
        EXPECT_EQ(decodeUtf8(text, at), row.codePoint);
        // Success moves the position past the whole sequence, from 1 to 4 for three bytes. Failure
        // leaves it alone, so the caller decides how far to skip.
        EXPECT_EQ(at, row.codePoint ? 1 + row.text.size() : 1);
    }
    // A position at the end of the text is allowed: nothing is decoded and the position stays.
    size_t end = 1;
    EXPECT_EQ(decodeUtf8("x", end), std::nullopt);
    EXPECT_EQ(end, 1u);
}

} // namespace
} // namespace web
