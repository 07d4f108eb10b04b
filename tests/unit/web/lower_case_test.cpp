// The generated lower-case table against the Unicode Character Database it was made from.
#include "web/lower_case.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <unordered_map>

#include <gtest/gtest.h>

namespace {

constexpr const char *unicodeData = "/usr/share/unicode/UnicodeData.txt";

TEST(LowerCase, KnownMappings) {
    struct Row {
        char32_t upper;
        char32_t lower;
    };
    const Row rows[] = {
        {U'A', U'a'},
        {U'a', U'a'},
        {U'\u0130', U'i'},
        {U'\u023A', U'\u2C65'},
        {U'\u216B', U'\u217B'},
        {U'\u1F08', U'\u1F00'},
        {U'\U00010400', U'\U00010428'},
        {U'\u24B6', U'\u24D0'},
        {U'\u10A0', U'\u2D00'},
        {U'\u0101', U'\u0101'},
        {U'\u4E00', U'\u4E00'},
        {U'\U0010FFFF', U'\U0010FFFF'},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(static_cast<uint32_t>(row.upper));
        EXPECT_EQ(web::lowerCaseCodePoint(row.upper), row.lower);
    }
}

TEST(LowerCase, LowerCasesUtf8Text) {
    struct Row {
        std::string_view text;
        std::string_view lower;
    };
    const Row rows[] = {
        {".JPG", ".jpg"},
        {".A-Z_09", ".a-z_09"},
        {"\xC3\x80\xC3\x96\xC3\x98\xC3\x9E", "\xC3\xA0\xC3\xB6\xC3\xB8\xC3\xBE"}, // ÀÖØÞ
        {"\xC3\x97\xC3\x9F", "\xC3\x97\xC3\x9F"},                                 // × ß stay
        {"\xC4\xB0", "i"},                        // capital I with dot
        {"\xC5\xB8", "\xC3\xBF"},                 // Ÿ → ÿ
        {"\xC4\xB9\xC5\x81", "\xC4\xBA\xC5\x82"}, // Ĺ Ł: odd-aligned pairs
        {"\xCE\x86\xCE\x91\xCE\xA3\xCE\xA9", "\xCE\xAC\xCE\xB1\xCF\x83\xCF\x89"}, // ΆΑΣΩ
        {"\xD0\x81\xD0\x90\xD0\xAF\xD3\x80", "\xD1\x91\xD0\xB0\xD1\x8F\xD3\x8F"}, // ЁАЯӀ
        {"\xE2\x84\xAA\xE2\x84\xA6", "k\xCF\x89"},          // Kelvin sign, Ohm sign
        {"\xEF\xBC\xA1", "\xEF\xBD\x81"},                   // full-width A
        {".\xE2\x85\xAB", ".\xE2\x85\xBB"},                 // Roman numeral twelve
        {".\xE1\xBC\x88", ".\xE1\xBC\x80"},                 // Greek Extended alpha with psili
        {".\xF0\x90\x90\x80", ".\xF0\x90\x90\xA8"},         // Deseret long I
        {".\xE2\x92\xB6", ".\xE2\x93\x90"},                 // circled A
        {".\xE1\x82\xA0", ".\xE2\xB4\x80"},                 // Georgian An
        {".\xC8\xBA\xC8\xBE", ".\xE2\xB1\xA5\xE2\xB1\xA6"}, // two bytes become three
        {"\xC3", "\xC3"},                                   // truncated sequence
        {"\xC3(A", "\xC3(a"},                               // lead byte without continuation
        {"\xC0\x81", "\xC0\x81"},                           // overlong form
        {"\xED\xA0\x80", "\xED\xA0\x80"},                   // surrogate
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(web::lowerCaseUtf8(row.text), row.lower);
    }
}

// Every code point, mapped or not, so that a missing run and a run that reaches too far both show.
TEST(LowerCase, TableMatchesUnicodeData) {
    std::ifstream data(unicodeData);
    if (!data) {
        GTEST_SKIP() << unicodeData << " is missing (Debian package unicode-data)";
    }
    std::unordered_map<char32_t, char32_t> expected;
    for (std::string line; std::getline(data, line);) {
        size_t field = 0;
        size_t start = 0;
        while (field < 13 && start != std::string::npos) {
            start = line.find(';', start);
            start = start == std::string::npos ? start : start + 1;
            ++field;
        }
        if (start == std::string::npos || start >= line.size() || line[start] == ';') {
            continue;
        }
        expected[static_cast<char32_t>(std::stoul(line, nullptr, 16))] =
            static_cast<char32_t>(std::stoul(line.substr(start), nullptr, 16));
    }
    ASSERT_GT(expected.size(), 1000u) << "no lower-case mappings read from " << unicodeData;
    int mismatches = 0;
    for (char32_t cp = 0; cp <= 0x10FFFF && mismatches < 10; ++cp) {
        const auto hit = expected.find(cp);
        const char32_t lower = hit == expected.end() ? cp : hit->second;
        if (web::lowerCaseCodePoint(cp) != lower) {
            ++mismatches;
            ADD_FAILURE() << std::hex << "U+" << static_cast<uint32_t>(cp) << " lower-cases to U+"
                          << static_cast<uint32_t>(web::lowerCaseCodePoint(cp)) << ", want U+"
                          << static_cast<uint32_t>(lower);
        }
    }
}

} // namespace
