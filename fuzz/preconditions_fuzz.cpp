// Precondition evaluation under arbitrary field values. Input lines: the method, the file's
// modification time as "seconds[.nanos]", then "Name: value" fields (a line without a colon is a
// Range value). Checks the decision against the rules that hold whatever the values are.
#include <charconv>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz/property.h"
#include "web/conditional.h"

namespace {

using fuzz::require;
using Kind = web::ConditionalDecision::Kind;

// Text that does not parse leaves the field at its default, since from_chars writes nothing on
// failure. The digits after the dot are read as a whole number, not as a fraction: "12.5" gives 12
// seconds and 5 nanoseconds.
web::ModTime readModTime(std::string_view text) {
    web::ModTime time;
    const char *end = text.data() + text.size();
    const auto [after, error] = std::from_chars(text.data(), end, time.seconds);
    if (error == std::errc{} && after != end && *after == '.') {
        std::from_chars(after + 1, end, time.nanos);
    }
    // from_chars accepts a minus sign and more than nine digits, so "5.-1" and "5.1000000000" both
    // fall back to 0 nanoseconds here.
    if (time.nanos < 0 || time.nanos > 999999999) {
        time.nanos = 0;
    }
    return time;
}

// A field sent empty counts as sent.
bool hasAny(const web::Request &request, std::initializer_list<std::string_view> names) {
    for (std::string_view name : names) {
        if (request.headers.has(name)) {
            return true;
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::vector<std::string_view> lines = fuzz::splitAt(fuzz::asText(data, size), '\n');
    // splitAt returns at least one piece, so lines[0] exists for any input; lines[1] needs this
    // check.
    if (lines.size() < 2) {
        return 0;
    }
    web::Request request;
    request.method = lines[0];
    const web::ModTime modified = readModTime(lines[1]);
    for (size_t i = 2; i < lines.size(); ++i) {
        const size_t colon = lines[i].find(':');
        if (colon == std::string_view::npos) {
            request.headers.add("Range", lines[i]);
            continue;
        }
        std::string_view value = lines[i].substr(colon + 1);
        // Only one space goes, so further leading blanks reach the evaluation as part of the
        // value.
        if (value.starts_with(' ')) {
            value.remove_prefix(1);
        }
        request.headers.add(lines[i].substr(0, colon), value);
    }

    const web::ConditionalDecision decision = web::evaluatePreconditions(request, modified);
    require(decision.kind == Kind::Proceed || decision.kind == Kind::NotModified ||
                decision.kind == Kind::PreconditionFailed,
            "the decision is one of the kinds");
    const std::string_view range = request.headers.get("Range");
    if (decision.hasRange) {
        require(decision.kind == Kind::Proceed, "only a decision to proceed carries a range");
        // Comparing data pointers, not text, demands a view of the stored value itself. With two
        // equal Range fields, a view of the second would fail.
        require(!range.empty() && decision.range.data() == range.data() &&
                    decision.range.size() == range.size(),
                "the range is the first Range value");
    }
    // An If-Range field, even an empty one, may rule the range out, so nothing is demanded when it
    // was sent.
    if (decision.kind == Kind::Proceed && !range.empty() && !hasAny(request, {"If-Range"})) {
        require(decision.hasRange, "without If-Range the Range value applies");
    }
    if (!request.isGetOrHead()) {
        require(decision.kind != Kind::NotModified, "only GET and HEAD are answered 304");
    }
    const bool hasPreconditions =
        hasAny(request, {"If-Match", "If-None-Match", "If-Modified-Since", "If-Unmodified-Since"});
    // With the epoch as modification time the two date conditions are expected not to apply, while
    // the entity tag conditions still count.
    if (!hasPreconditions ||
        (modified.isEpoch() && !hasAny(request, {"If-Match", "If-None-Match"}))) {
        require(decision.kind == Kind::Proceed,
                "without a precondition that applies the request proceeds");
    }
    // If-None-Match takes precedence over If-Modified-Since, and the other two fields bring their
    // own outcome, so the date check can only be compared with the decision when none of them was
    // sent.
    if (decision.kind == Kind::Proceed &&
        !hasAny(request, {"If-Match", "If-Unmodified-Since", "If-None-Match"})) {
        require(web::checkIfModifiedSince(request, modified) != web::Precondition::Failed,
                "a failed If-Modified-Since on its own is not a decision to proceed");
    }
    return 0;
}
