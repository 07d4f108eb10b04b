// Conditional requests: the precondition headers of RFC 7232 evaluated into a decision. No I/O,
// so every case is a table row in the tests (only a two-digit year reads the clock).
#pragma once

#include <string_view>

#include "web/http_date.h"
#include "web/request.h"

namespace web {

enum class Precondition { Absent, Passed, Failed };

// If-Modified-Since on its own, as the listing and the plain content answer use it.
Precondition checkIfModifiedSince(const Request &request, ModTime modified);

struct ConditionalDecision {
    enum class Kind { Proceed, NotModified, PreconditionFailed };
    Kind kind = Kind::Proceed;
    // With Proceed: the Range value to apply (hasRange false when missing or dropped by If-Range).
    bool hasRange = false;
    std::string_view range{};
};

// If-Match, If-Unmodified-Since, If-None-Match (or If-Modified-Since), then Range and If-Range,
// in the order of RFC 7232 section 6. The answers carry no entity tag. Only the first value of
// each field counts; an empty value is present (an empty tag list matches nothing, an empty date
// is unparseable, and an empty Range names no range). A time read from the file system is never
// the unset zero time, so only the epoch is special (and If-Range compares even that).
ConditionalDecision evaluatePreconditions(const Request &request, ModTime modified);

} // namespace web
