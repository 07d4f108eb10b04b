// Simple (one-to-one) Unicode lower-casing, of one code point and of UTF-8 text, from the table
// that scripts/gen-lower-case-table.py generates. What the text is for is left to the callers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace web {

// The simple lower-case mapping of UnicodeData.txt; a code point without one maps to itself.
char32_t lowerCaseCodePoint(char32_t cp);

// The longest UTF-8 text that lower-casing text of that many bytes can give: two mappings
// (U+023A, U+023E) turn a two-byte sequence into a three-byte one, and none grows more.
constexpr size_t maxLowerCaseUtf8Length(size_t bytes) {
    return bytes + bytes / 2;
}

// Writes text lower-cased to out, which holds maxLowerCaseUtf8Length(text.size()) bytes, and
// gives the length written: every well-formed UTF-8 sequence by lowerCaseCodePoint, and malformed
// bytes as they are.
size_t writeLowerCase(std::string_view text, char *out);
std::string lowerCaseUtf8(std::string_view text);

} // namespace web
