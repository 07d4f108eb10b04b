// Small text helpers that the parsers and writers share: trimming, ASCII case, hexadecimal
// digits, comma lists, decimal and fixed-width digits, UTF-8 decoding and errno text. Pure and
// locale-free; what a piece of text means is left to its callers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace web {

constexpr std::string_view spaceTab = " \t";
constexpr std::string_view whiteSpace = " \t\r\n";

// text without the leading and trailing bytes that blanks holds. Inline, so that with a constant
// set (whiteSpace, spaceTab) the membership tests fold into a few compares: every field value of
// every answer is trimmed, and most have nothing to trim.
constexpr std::string_view trimmed(std::string_view text, std::string_view blanks) {
    const auto isBlank = [blanks](char c) {
        for (const char member : blanks) {
            if (c == member) {
                return true;
            }
        }
        return false;
    };
    while (!text.empty() && isBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

constexpr char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Equal once ASCII letters are folded; other bytes must match exactly.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// 0-15 for 0-9, a-f and A-F; -1 for any other byte.
int hexDigitValue(char c);

// The hexadecimal digit of value (0-15), in lower or upper case.
constexpr char hexDigit(unsigned value, bool upper = false) {
    return (upper ? "0123456789ABCDEF" : "0123456789abcdef")[value & 0xF];
}

// True when one comma-separated item of list, trimmed of whiteSpace, equals token ignoring ASCII
// case ("keep-alive, Upgrade" holds "upgrade").
bool hasCommaToken(std::string_view list, std::string_view token);

// The system's text for an errno value in lower case ("no such file or directory").
std::string lowerErrorText(int error);

// The most characters writeDecimal writes: a sign and 19 digits.
constexpr size_t maxDecimalLength = 20;

// The characters writeDecimal(value) writes, sign included.
size_t decimalLength(int64_t value);

// Writes value in decimal at out (no terminator) and gives the end; out holds maxDecimalLength.
char *writeDecimal(char *out, int64_t value);

// "00" to "99", for writeFixedDigits.
inline constexpr std::array<char, 200> digitPairs = [] {
    std::array<char, 200> pairs{};
    for (size_t i = 0; i < 100; ++i) {
        pairs[2 * i] = static_cast<char>('0' + i / 10);
        pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return pairs;
}();

// Writes the last width decimal digits of value, zero-padded, and gives the end. Inline, two
// digits a step: every answer's dates are written with it, and a constant width unrolls.
inline char *writeFixedDigits(char *out, unsigned value, int width) {
    int at = width;
    for (; at >= 2; at -= 2) {
        std::memcpy(out + at - 2, &digitPairs[size_t{2} * (value % 100)], 2);
        value /= 100;
    }
    if (at == 1) {
        out[0] = static_cast<char>('0' + value % 10);
    }
    return out + width;
}

// Whether any byte of word is below limit (at most 0x80). A top bit is set only for a byte below
// limit or one above such a byte, whose borrow it took, so the answer for the word is exact.
template <class Word> constexpr bool hasByteBelow(Word word, unsigned char limit) {
    constexpr Word ones = static_cast<Word>(0x0101010101010101);
    return ((word - ones * limit) & ~word & (ones << 7)) != 0;
}

// Whether test(Word{}, at) holds for every word of a text of size bytes, Word being the width
// looked at: eight bytes (uint64_t), the last word overlapping the one before it, or two
// overlapping words of four (uint32_t) for a text of four to seven bytes. False for a shorter
// text, which has no word to look at.
template <class Test> bool everyWordOf(size_t size, Test test) {
    if (size >= 8) {
        for (size_t at = 0; at + 8 <= size; at += 8) {
            if (!test(uint64_t{}, at)) {
                return false;
            }
        }
        return test(uint64_t{}, size - 8);
    }
    return size >= 4 && test(uint32_t{}, 0) && test(uint32_t{}, size - 4);
}

// Whether any byte of word equals value.
template <class Word> constexpr bool hasByteEqual(Word word, unsigned char value) {
    constexpr Word ones = static_cast<Word>(0x0101010101010101);
    return hasByteBelow(static_cast<Word>(word ^ (ones * value)), 1);
}

// Decodes the UTF-8 sequence that starts at text[at] and moves at past it. Nothing, and at
// unchanged, when the bytes there are not a well-formed sequence (RFC 3629: no overlong forms, no
// surrogates, nothing past U+10FFFF) or at is the end.
std::optional<char32_t> decodeUtf8(std::string_view text, size_t &at);

} // namespace web
