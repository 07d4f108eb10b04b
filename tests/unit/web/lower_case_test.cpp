// The generated lower-case table against the Unicode Character Database it was made from.
#include "web/lower_case.h"

#include <cstdio>
#include <fstream>
#include <string>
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
