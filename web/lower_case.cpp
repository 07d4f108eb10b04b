// Lookup in the generated run table (a binary search by first code point, since the runs are
// disjoint and in order), and lower-casing UTF-8 text through it.
#include "web/lower_case.h"

#include <algorithm>
#include <optional>

#include "web/lower_case_table.h"
#include "web/text.h"

namespace web {
namespace {

// Walks the table at compile time, so a generated table that breaks the search fails the build.
// lowerCaseCodePoint looks at one run only, which is enough because no run is empty or overlaps
// the one before it.
constexpr bool runsAreOrdered() {
    for (size_t i = 0; i < lowerCaseRuns.size(); ++i) {
        const LowerCaseRun &run = lowerCaseRuns[i];
        if (run.last < run.first || (run.stride != 1 && run.stride != 2) ||
            (run.last - run.first) % run.stride != 0 ||
            (i > 0 && run.first <= lowerCaseRuns[i - 1].last)) {
            return false;
        }
    }
    return true;
}
static_assert(runsAreOrdered());

constexpr size_t utf8Length(char32_t cp) {
    return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

// Tries every mapped code point, which keeps writeLowerCase within its buffer. Sequences of 1, 2,
// 3 and 4 bytes may become at most 1, 3, 4 and 6; as each half is rounded down, their sum never
// passes the bound for the whole text.
constexpr bool growsAtMostByHalf() {
    for (const LowerCaseRun &run : lowerCaseRuns) {
        for (char32_t cp = run.first; cp <= run.last; cp += run.stride) {
            const auto lower = static_cast<char32_t>(static_cast<int32_t>(cp) + run.delta);
            if (utf8Length(lower) > maxLowerCaseUtf8Length(utf8Length(cp))) {
                return false;
            }
        }
    }
    return true;
}
static_assert(growsAtMostByHalf());

// Gives the position just past the bytes written. The caller provides the room. U+00E9 becomes
// 0xC0 | 3 and 0x80 | 0x29, that is C3 A9.
char *encodeUtf8(char32_t cp, char *out) {
    if (cp < 0x80) {
        *out++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
        *out++ = static_cast<char>(0xC0 | cp >> 6);
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *out++ = static_cast<char>(0xE0 | cp >> 12);
        *out++ = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | cp >> 18);
        *out++ = static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

} // namespace

char32_t lowerCaseCodePoint(char32_t cp) {
    // Finds the first run that starts after cp, so the run before it is the only one that can hold
    // cp.
    const auto after =
        std::upper_bound(lowerCaseRuns.begin(), lowerCaseRuns.end(), cp,
                         [](char32_t value, const LowerCaseRun &run) { return value < run.first; });
    if (after == lowerCaseRuns.begin()) {
        return cp;
    }
    const LowerCaseRun &run = *(after - 1);
    // With first 0x100 and stride 2, 0x102 is mapped but 0x101 falls between two steps and stays
    // as it is.
    if (cp > run.last || (cp - run.first) % run.stride != 0) {
        return cp;
    }
    return static_cast<char32_t>(static_cast<int32_t>(cp) + run.delta);
}

// ASCII, the common case, skips the table.
size_t writeLowerCase(std::string_view text, char *out) {
    char *p = out;
    for (size_t at = 0; at < text.size();) {
        const char c = text[at];
        if (static_cast<unsigned char>(c) < 0x80) {
            *p++ = lowerAscii(c);
            ++at;
        } else if (const std::optional<char32_t> cp = decodeUtf8(text, at)) {
            // at is not moved here, since decodeUtf8 has already taken it past the sequence.
            p = encodeUtf8(lowerCaseCodePoint(*cp), p);
        } else {
            *p++ = c;
            // Steps over a single byte, so a well-formed sequence right after a stray byte is
            // still lower-cased.
            ++at;
        }
    }
    return static_cast<size_t>(p - out);
}

std::string lowerCaseUtf8(std::string_view text) {
    // Sized for the worst case first, then cut to the length really written.
    std::string lowered(maxLowerCaseUtf8Length(text.size()), '\0');
    lowered.resize(writeLowerCase(text, lowered.data()));
    return lowered;
}

} // namespace web
