// Precondition evaluation over the first value of each field; a field sent empty is present.
// Our answers carry no entity tag, so a tag list only matters for whether its scan reaches "*".
#include "web/conditional.h"

#include <cstddef>
#include <optional>

namespace web {

namespace {

bool isListSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool isTagByte(unsigned char c) {
    return c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80;
}

// Length of the entity tag (RFC 7232 section 2.3: optional W/, then a quoted opaque tag) at the
// start of text, or 0 when text does not start with one.
size_t entityTagLength(std::string_view text) {
    size_t i = text.starts_with("W/") ? 2 : 0;
    if (i >= text.size() || text[i] != '"') {
        return 0;
    }
    for (++i; i < text.size(); ++i) {
        if (text[i] == '"') {
            return i + 1;
        }
        if (!isTagByte(static_cast<unsigned char>(text[i]))) {
            return 0;
        }
    }
    return 0;
}

// Scans "*" / 1#entity-tag from the left; an entry that is not a tag ends the scan unmatched.
bool reachesWildcard(std::string_view list) {
    size_t i = 0;
    while (i < list.size()) {
        if (isListSpace(list[i]) || list[i] == ',') {
            ++i;
            continue;
        }
        if (list[i] == '*') {
            return true;
        }
        const size_t tag = entityTagLength(list.substr(i));
        if (tag == 0) {
            return false;
        }
        i += tag;
    }
    return false;
}

// An empty list is a list: its scan ends without the wildcard.
Precondition checkIfMatch(const Request &request) {
    if (!request.headers.has("If-Match")) {
        return Precondition::Absent;
    }
    return reachesWildcard(request.headers.get("If-Match")) ? Precondition::Passed
                                                            : Precondition::Failed;
}

Precondition checkIfNoneMatch(const Request &request) {
    if (!request.headers.has("If-None-Match")) {
        return Precondition::Absent;
    }
    return reachesWildcard(request.headers.get("If-None-Match")) ? Precondition::Failed
                                                                 : Precondition::Passed;
}

// The date of a date precondition, or nothing when it does not apply: the epoch stands for an
// unknown modification time, which no client date can be compared with. A missing or empty
// value is no date.
std::optional<int64_t> comparableDate(const Request &request, std::string_view name,
                                      ModTime modified) {
    const std::string_view value = request.headers.get(name);
    if (modified.isEpoch() || value.empty()) {
        return std::nullopt;
    }
    return parseHttpDate(value);
}

Precondition checkIfUnmodifiedSince(const Request &request, ModTime modified) {
    const auto date = comparableDate(request, "If-Unmodified-Since", modified);
    if (!date) {
        return Precondition::Absent;
    }
    return modified.seconds <= *date ? Precondition::Passed : Precondition::Failed;
}

// A modification time read from the file system is never the unset zero time, so the only
// special time is the epoch, and If-Range treats even that as an ordinary date (RFC 7233 3.2
// wants an exact match of the validator, here to the whole second of Last-Modified).
Precondition checkIfRange(const Request &request, ModTime modified) {
    if (!request.isGetOrHead() || !request.headers.has("If-Range")) {
        return Precondition::Absent;
    }
    const std::string_view value = request.headers.get("If-Range");
    if (entityTagLength(value) > 0) {
        return Precondition::Failed;
    }
    const auto date = parseHttpDate(value);
    return date && *date == modified.seconds ? Precondition::Passed : Precondition::Failed;
}

} // namespace

Precondition checkIfModifiedSince(const Request &request, ModTime modified) {
    if (!request.isGetOrHead()) {
        return Precondition::Absent;
    }
    const auto date = comparableDate(request, "If-Modified-Since", modified);
    if (!date) {
        return Precondition::Absent;
    }
    return modified.seconds <= *date ? Precondition::Failed : Precondition::Passed;
}

ConditionalDecision evaluatePreconditions(const Request &request, ModTime modified) {
    using Kind = ConditionalDecision::Kind;
    // RFC 7232 section 6: If-Unmodified-Since only stands in for a missing If-Match.
    Precondition unchanged = checkIfMatch(request);
    if (unchanged == Precondition::Absent) {
        unchanged = checkIfUnmodifiedSince(request, modified);
    }
    if (unchanged == Precondition::Failed) {
        return {Kind::PreconditionFailed};
    }
    switch (checkIfNoneMatch(request)) {
    case Precondition::Failed:
        return {request.isGetOrHead() ? Kind::NotModified : Kind::PreconditionFailed};
    case Precondition::Absent:
        if (checkIfModifiedSince(request, modified) == Precondition::Failed) {
            return {Kind::NotModified};
        }
        break;
    case Precondition::Passed:
        break;
    }
    ConditionalDecision decision;
    const std::string_view range = request.headers.get("Range");
    if (!range.empty() && checkIfRange(request, modified) != Precondition::Failed) {
        decision.hasRange = true;
        decision.range = range;
    }
    return decision;
}

} // namespace web
