// Lookup in the generated run table: a binary search by first code point, since the runs are
// disjoint and in order.
#include "web/lower_case.h"

#include <algorithm>

#include "web/lower_case_table.h"

namespace web {
namespace {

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

} // namespace

char32_t lowerCaseCodePoint(char32_t cp) {
    const auto after =
        std::upper_bound(lowerCaseRuns.begin(), lowerCaseRuns.end(), cp,
                         [](char32_t value, const LowerCaseRun &run) { return value < run.first; });
    if (after == lowerCaseRuns.begin()) {
        return cp;
    }
    const LowerCaseRun &run = *(after - 1);
    if (cp > run.last || (cp - run.first) % run.stride != 0) {
        return cp;
    }
    return static_cast<char32_t>(static_cast<int32_t>(cp) + run.delta);
}

} // namespace web
