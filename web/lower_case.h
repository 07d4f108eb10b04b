// Simple (one-to-one) Unicode lower-casing of one code point, from the table that
// scripts/gen-lower-case-table.py generates; decoding text is left to its callers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace web {

// Code points first, first + stride, ... up to last lower-case by adding delta.
struct LowerCaseRun {
    char32_t first;
    char32_t last;
    int32_t delta;
    uint8_t stride; // 1 or 2
};

// The simple lower-case mapping of UnicodeData.txt; a code point without one maps to itself.
char32_t lowerCaseCodePoint(char32_t cp);

// The longest UTF-8 text that lower-casing text of that many bytes can give: two mappings
// (U+023A, U+023E) turn a two-byte sequence into a three-byte one, and none grows more.
constexpr size_t maxLowerCaseUtf8Length(size_t bytes) {
    return bytes + bytes / 2;
}

} // namespace web
