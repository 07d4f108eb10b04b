// Request head parser under arbitrary bytes. The first input byte holds the options (bit 0: after
// a POST; bits 1-3 all set: pad the buffer to the size limit), the rest is the buffer. Checks that
// a head arriving in pieces parses as it does whole, and that a parsed head written out again from
// its fields parses to the same fields.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/property.h"
#include "web/http_parser.h"

namespace {

using fuzz::require;
using web::HeadParse;

// A parse's outcome copied out of its buffer, so that parses over different buffers compare.
struct Outcome {
    HeadParse::Status status{};
    size_t consumed = 0;
    web::HeadError error{};
    bool isHttp2Preface = false;
    std::string method, target, path, rawQuery, scheme, authority, host;
    bool hasQuery = false;
    int major = 0, minor = 0;
    int64_t contentLength = 0;
    std::vector<std::pair<std::string, std::string>> headers;

    bool operator==(const Outcome &) const = default;
};

Outcome outcomeOf(const HeadParse &parse, const web::Request &request) {
    Outcome out;
    out.status = parse.status;
    if (parse.status == HeadParse::Status::Error) {
        out.error = parse.error;
    }
    if (parse.status != HeadParse::Status::Complete) {
        return out;
    }
    out.consumed = parse.consumed;
    out.isHttp2Preface = parse.isHttp2Preface;
    out.method = request.method;
    out.target = request.target;
    out.path = request.path;
    out.rawQuery = request.rawQuery;
    out.scheme = request.scheme;
    out.authority = request.authority;
    out.host = request.host;
    out.hasQuery = request.hasQuery;
    out.major = request.major;
    out.minor = request.minor;
    out.contentLength = request.contentLength;
    for (const web::HeaderField &field : request.headers.fields()) {
        out.headers.emplace_back(field.name, field.value);
    }
    return out;
}

Outcome parseCopy(std::string_view bytes, bool afterPost) {
    std::vector<char> buffer(bytes.begin(), bytes.end());
    web::Request request;
    const HeadParse parse = web::parseRequestHead(buffer, request, afterPost);
    return outcomeOf(parse, request);
}

// The buffer grows as reads would grow it, and one HeadScan follows it. Until the head's end has
// arrived every parse asks for more; the first that does not must equal the whole-buffer parse.
void checkGrowing(std::string_view bytes, bool afterPost, const Outcome &whole) {
    std::vector<char> buffer(bytes.begin(), bytes.end());
    web::Request request;
    web::HeadScan scan;
    size_t size = 0;
    while (size < bytes.size()) {
        // Every offset for short inputs; longer ones step by amounts their own bytes pick.
        size += bytes.size() <= 256 ? 1 : 1 + static_cast<unsigned char>(bytes[size]) % 61;
        size = std::min(size, bytes.size());
        const HeadParse parse =
            web::parseRequestHead(std::span(buffer.data(), size), request, afterPost, &scan);
        if (parse.status != HeadParse::Status::NeedMore) {
            require(outcomeOf(parse, request) == whole, "a growing buffer parses as the whole one");
            return;
        }
    }
    require(whole.status == HeadParse::Status::NeedMore,
            "a growing buffer parses as the whole one");
}

// The head written out from its fields. The Host field left the header list, so it is written
// from host unless an absolute or authority target supplied host (the field is then left empty).
std::string serialise(const Outcome &head) {
    std::string out = head.method + " " + head.target + " HTTP/" + std::to_string(head.major) +
                      "." + std::to_string(head.minor) + "\r\n";
    out += "Host: " + (head.authority.empty() ? head.host : std::string()) + "\r\n";
    for (const auto &[name, value] : head.headers) {
        out += name + ": " + value + "\r\n";
    }
    out += "\r\n";
    return out;
}

void checkRewritten(const Outcome &whole) {
    const std::string text = serialise(whole);
    Outcome again = parseCopy(text, false);
    require(again.status == HeadParse::Status::Complete, "a rewritten head parses");
    require(again.consumed == text.size(), "a rewritten head is consumed whole");
    again.consumed = whole.consumed;
    require(again == whole, "a rewritten head parses to the same fields");
}

// Past the size limit there is no more waiting: the same answer as the short buffer when its head
// ended inside it, and TooLarge when it had not (the padding holds no line feed).
void checkAtLimit(std::string_view bytes, bool afterPost, const Outcome &whole) {
    static std::vector<char> buffer(web::maxHeadBytes, 'x');
    std::copy(bytes.begin(), bytes.end(), buffer.begin());
    web::Request request;
    const HeadParse parse = web::parseRequestHead(buffer, request, afterPost);
    std::fill_n(buffer.begin(), bytes.size(), 'x');
    require(parse.status != HeadParse::Status::NeedMore, "no NeedMore at the size limit");
    if (whole.status == HeadParse::Status::NeedMore) {
        require(parse.status == HeadParse::Status::Error && parse.error == web::HeadError::TooLarge,
                "a head without its end at the limit is TooLarge");
        return;
    }
    require(parse.status == whole.status && parse.error == whole.error &&
                parse.consumed == whole.consumed,
            "padding after the head's end changes nothing");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > web::maxHeadBytes) {
        return 0;
    }
    const bool afterPost = (data[0] & 1) != 0;
    const bool padToLimit = (data[0] & 0x0E) == 0x0E;
    const std::string_view bytes = fuzz::asText(data + 1, size - 1);

    const Outcome whole = parseCopy(bytes, afterPost);
    switch (whole.status) {
    case HeadParse::Status::Complete:
        require(whole.consumed > 0 && whole.consumed <= bytes.size(),
                "consumed lies in the buffer");
        checkRewritten(whole);
        break;
    case HeadParse::Status::NeedMore:
        require(bytes.size() < web::maxHeadBytes, "NeedMore only below the size limit");
        break;
    case HeadParse::Status::Error:
        require(web::fixedAnswer(whole.error).starts_with("HTTP/1.1 "), "errors have an answer");
        break;
    }
    checkGrowing(bytes, afterPost, whole);
    if (padToLimit) {
        checkAtLimit(bytes, afterPost, whole);
    }
    return 0;
}
