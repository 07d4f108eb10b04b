// The shared text helpers; each is a loop over bytes, with no allocation but lowerErrorText.
#include "web/text.h"

#include <charconv>
#include <cstring>

namespace web {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i])) {
            return false;
        }
    }
    return true;
}

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool hasCommaToken(std::string_view list, std::string_view token) {
    for (;;) {
        const size_t comma = list.find(',');
        // On the last item comma is npos, and substr then takes all that is left. An empty list
        // counts as one empty item, so it matches an empty token.
        if (equalsIgnoringCase(trimmed(list.substr(0, comma), whiteSpace), token)) {
            return true;
        }
        if (comma == std::string_view::npos) {
            return false;
        }
        list.remove_prefix(comma + 1);
    }
}

std::string lowerErrorText(int error) {
    char buffer[256];
    // The GNU strerror_r may return a static text instead of filling the buffer.
    std::string text = ::strerror_r(error, buffer, sizeof buffer);
    for (char &c : text) {
        c = lowerAscii(c);
    }
    return text;
}

size_t decimalLength(int64_t value) {
    // Counted on the magnitude in unsigned arithmetic, where the most negative value has one.
    size_t length = value < 0 ? 2 : 1;
    // Complement plus one negates without signed overflow. For -120 the length starts at 2 and the
    // magnitude goes 120, 12, 1, which gives 4.
    uint64_t magnitude =
        value < 0 ? ~static_cast<uint64_t>(value) + 1 : static_cast<uint64_t>(value);
    for (; magnitude >= 10; magnitude /= 10) {
        ++length;
    }
    return length;
}

char *writeDecimal(char *out, int64_t value) {
    return std::to_chars(out, out + maxDecimalLength, value).ptr;
}

std::optional<char32_t> decodeUtf8(std::string_view text, size_t &at) {
    if (at >= text.size()) {
        return std::nullopt;
    }
    // Plain char may be signed; without the cast a lead byte such as 0xC3 could turn negative and
    // fail the range tests below.
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        ++at;
        return lead;
    }
    size_t length = 0;
    char32_t codePoint = 0;
    char32_t smallest = 0;
    // The lead byte fixes the length. 0x80 to 0xBF only continue a sequence, 0xC0 and 0xC1 could
    // only start overlong forms, and 0xF5 upwards would pass U+10FFFF, so these are refused.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, codePoint = lead & 0x1F, smallest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, codePoint = lead & 0x0F, smallest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, codePoint = lead & 0x07, smallest = 0x10000;
    } else {
        return std::nullopt;
    }
    // Checked before the loop reads on; at is below the size here, so the subtraction cannot wrap.
    if (text.size() - at < length) {
        return std::nullopt;
    }
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return std::nullopt;
        }
        // Each continuation byte adds six bits: C3 A9 starts as 0x03 and becomes 0xE9.
        codePoint = (codePoint << 6) | (byte(i) & 0x3F);
    }
    // Catches what the lead byte alone cannot: E0 80 80 is overlong (0, below 0x800), ED A0 80 is
    // the surrogate 0xD800, and F4 90 80 80 is 0x110000.
    if (codePoint < smallest || codePoint > 0x10FFFF ||
        (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
        return std::nullopt;
    }
    at += length;
    return codePoint;
}

} // namespace web
