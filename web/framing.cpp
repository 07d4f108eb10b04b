// The wire form of a framed response:
//
//   HTTP/1.1 200 OK\r\n                    "HTTP/1.0 " for a 1.0 request
//   Content-Type: text/html\r\n            handler fields sorted by name, one line per value
//   Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n
//   Content-Length: 12\r\n                 added fields, each only when called for, this order
//   Connection: close\r\n
//   Transfer-Encoding: chunked\r\n
//   \r\n
//   800\r\n<2048 bytes>\r\n ... 0\r\n\r\n   chunked body: one chunk per recorded segment
#include "web/framing.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "web/status.h"
#include "web/text.h"

namespace web {

namespace {

using Field = ResponseHeaders::Field;

enum class BodyMode { None, Length, Chunked, UntilClose };
enum class Added { None, KeepAlive, Close };

// The decisions, taken before a byte of the head is written.
struct Plan {
    BodyMode body = BodyMode::None;
    bool addDate = false;
    bool addLength = false;  // Content-Length with the recorded byte count
    bool addChunked = false; // Transfer-Encoding: chunked
    Added connection = Added::None;
    bool dropContentType = false;  // 304
    bool dropLengthFields = false; // no-body statuses: Content-Length, Transfer-Encoding
    bool dropConnection = false;   // the handler's Connection field says otherwise than we do
    bool close = false;
    std::optional<int64_t> sendLimit; // handler's Content-Length caps the body bytes sent
};

bool bodyAllowed(int status) {
    return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

// Nothing when the text is not a length.
std::optional<int64_t> parseLength(std::string_view text) {
    text = trimmed(text, whiteSpace);
    int64_t value = -1;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0) {
        return std::nullopt;
    }
    return value;
}

// The handler's fields that framing reads, each with its first value as get gives it, found in
// one pass rather than one search of the fields per name.
struct FramingFields {
    bool hasDate = false;
    std::optional<std::string_view> length;     // Content-Length
    std::optional<std::string_view> coding;     // Transfer-Encoding
    std::optional<std::string_view> connection; // Connection
};

FramingFields findFramingFields(const ResponseHeaders &fields) {
    FramingFields found;
    fields.forEach([&found](std::string_view name, std::string_view value) {
        const auto keepFirst = [value](std::optional<std::string_view> &slot) {
            if (!slot) {
                slot = value;
            }
        };
        if (name == "Date") {
            found.hasDate = true;
        } else if (name == "Content-Length") {
            keepFirst(found.length);
        } else if (name == "Transfer-Encoding") {
            keepFirst(found.coding);
        } else if (name == "Connection") {
            keepFirst(found.connection);
        }
    });
    return found;
}

Plan planFraming(Response &response, const Exchange &exchange) {
    const FramingFields fields = findFramingFields(response.header());
    const int status = response.status();
    Plan plan;
    plan.addDate = !fields.hasDate;
    plan.dropContentType = status == 304;
    plan.dropLengthFields = !bodyAllowed(status);
    const bool hasLength = !plan.dropLengthFields && fields.length;
    const bool hasCoding = !plan.dropLengthFields && fields.coding;
    const int64_t written = response.bodyLength();

    plan.addLength = !response.overflowed() && !hasLength && !hasCoding && bodyAllowed(status) &&
                     (!exchange.isHead || written > 0);
    if (exchange.isHead || !bodyAllowed(status)) {
        plan.body = BodyMode::None;
    } else if (hasLength || plan.addLength) {
        plan.body = BodyMode::Length;
    } else if (hasCoding) {
        plan.body =
            hasCommaToken(*fields.coding, "chunked") ? BodyMode::Chunked : BodyMode::UntilClose;
    } else if (exchange.http11) {
        plan.body = BodyMode::Chunked;
        plan.addChunked = true;
    } else {
        plan.body = BodyMode::UntilClose;
    }

    // A body shorter than the handler's own Content-Length would leave the peer waiting for bytes
    // that never come; closing is the only way to end such an answer.
    bool shortBody = false;
    if (hasLength && plan.body == BodyMode::Length) {
        plan.sendLimit = parseLength(*fields.length);
        shortBody = !plan.sendLimit || written < *plan.sendLimit;
    }

    const bool knownLength = hasLength || plan.addLength || exchange.isHead || !bodyAllowed(status);
    const bool handlerCloses = fields.connection && hasCommaToken(*fields.connection, "close");
    plan.close = exchange.mustClose || exchange.bodyTooLarge || handlerCloses || shortBody ||
                 plan.body == BodyMode::UntilClose ||
                 (!exchange.http11 && (!exchange.wantsKeepAlive || !knownLength));

    if (exchange.bodyTooLarge) {
        plan.dropConnection = true;
        plan.connection = Added::Close;
    } else if (plan.close && !handlerCloses) {
        plan.dropConnection = true;
        plan.connection = exchange.http11 ? Added::Close : Added::None;
    } else if (!plan.close && !exchange.http11 && !fields.connection) {
        plan.connection = Added::KeepAlive;
    }
    return plan;
}

bool dropped(const Plan &plan, std::string_view name) {
    if (plan.dropLengthFields && (name == "Content-Length" || name == "Transfer-Encoding")) {
        return true;
    }
    return (plan.dropContentType && name == "Content-Type") ||
           (plan.dropConnection && name == "Connection");
}

// The fields to write, in the order the fields keep them (by name). The list is the thread's own
// and keeps its capacity, so that it costs no allocation once warm; it is valid until the next
// call on the thread.
const std::vector<Field> &fieldsToWrite(const ResponseHeaders &fields, const Plan &plan) {
    thread_local std::vector<Field> kept;
    kept.clear();
    fields.forEach([&](std::string_view name, std::string_view value) {
        if (!dropped(plan, name)) {
            // CR and LF become spaces when written, so they are trimmed as blanks.
            kept.push_back({name, trimmed(value, whiteSpace)});
        }
    });
    return kept;
}

char *put(char *out, std::string_view text) {
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
}

// Copies the word of value at offset at to out at the same offset, unless it may hold CR or LF:
// one test for any byte up to CR, which LF is below too, so a tab also takes the byte-wise way.
template <class Word> bool copyPlainWord(char *out, std::string_view value, size_t at) {
    Word word;
    std::memcpy(&word, value.data() + at, sizeof word);
    if (hasByteBelow(word, '\r' + 1)) {
        return false;
    }
    std::memcpy(out + at, &word, sizeof word);
    return true;
}

// CR and LF become spaces, so that no value ends its line early. A value without them, as every
// value the server sets itself is, goes a word at a time: eight bytes, the last word overlapping
// the one before it, or two overlapping words of four for a short value.
char *putValue(char *out, std::string_view value) {
    const size_t size = value.size();
    const bool isPlain = everyWordOf(size, [out, value](auto word, size_t at) {
        return copyPlainWord<decltype(word)>(out, value, at);
    });
    if (isPlain) {
        return out + size;
    }
    for (size_t at = 0; at < size; ++at) {
        const char c = value[at];
        out[at] = (c == '\r' || c == '\n') ? ' ' : c;
    }
    return out + size;
}

void writeHead(const Response &response, const Exchange &exchange, const Plan &plan,
               const std::vector<Field> &fields, std::string_view date, BodyChain &out) {
    const int status = response.status();
    const std::string_view reason = reasonPhrase(status);
    const int64_t length = response.bodyLength();
    constexpr std::string_view crlf = "\r\n";

    size_t size = 9 + 3 + 1 + reason.size() + 2;
    for (const Field &field : fields) {
        size += field.name.size() + 2 + field.value.size() + 2;
    }
    size += plan.addDate ? 6 + date.size() + 2 : 0;
    size += plan.addLength ? 16 + decimalLength(length) + 2 : 0;
    size += plan.connection == Added::Close ? 19 : plan.connection == Added::KeepAlive ? 24 : 0;
    size += plan.addChunked ? 28 : 0;
    size += 2;

    char *const start = out.extend(size);
    char *p = start;
    p = put(p, exchange.http11 ? "HTTP/1.1 " : "HTTP/1.0 ");
    const int code = status < 0 ? 0 : status % 1000;
    *p++ = static_cast<char>('0' + code / 100);
    *p++ = static_cast<char>('0' + code / 10 % 10);
    *p++ = static_cast<char>('0' + code % 10);
    *p++ = ' ';
    p = put(put(p, reason), crlf);
    for (const Field &field : fields) {
        p = put(putValue(put(put(p, field.name), ": "), field.value), crlf);
    }
    if (plan.addDate) {
        p = put(put(put(p, "Date: "), date), crlf);
    }
    if (plan.addLength) {
        p = put(writeDecimal(put(p, "Content-Length: "), length), crlf);
    }
    if (plan.connection == Added::Close) {
        p = put(p, "Connection: close\r\n");
    } else if (plan.connection == Added::KeepAlive) {
        p = put(p, "Connection: keep-alive\r\n");
    }
    if (plan.addChunked) {
        p = put(p, "Transfer-Encoding: chunked\r\n");
    }
    p = put(p, crlf);
    assert(p == start + size);
    (void)start;
}

void writeChunkSize(BodyChain &out, int64_t length) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, length, 16).ptr;
    out.append(std::string_view(digits, static_cast<size_t>(end - digits)));
    out.append("\r\n");
}

// The head goes before the body the handler wrote into the chain: the body's links are taken
// out, the head is written, and the links go back after it, within the length the handler set
// and, when chunked, each between its size line and a line break.
void writeHeadAndBody(Response &response, const Exchange &exchange, const Plan &plan,
                      std::string_view date, BodyChain &out) {
    thread_local std::vector<BodyChain::Segment> body;
    out.unlinkFrom(response.bodyMark(), body);
    writeHead(response, exchange, plan, fieldsToWrite(response.header(), plan), date, out);
    if (plan.body == BodyMode::None) {
        return;
    }
    int64_t budget = plan.sendLimit.value_or(INT64_MAX);
    const bool chunked = plan.body == BodyMode::Chunked;
    for (BodyChain::Segment segment : body) {
        segment.length = std::min(segment.length, budget);
        if (segment.length <= 0) {
            continue;
        }
        budget -= segment.length;
        if (chunked) {
            writeChunkSize(out, segment.length);
        }
        out.link(segment);
        if (chunked) {
            out.append("\r\n");
        }
    }
    if (chunked) {
        out.append("0\r\n\r\n");
    }
}

} // namespace

Exchange exchangeFor(const Request &request, bool isLastOnConnection) {
    Exchange exchange;
    exchange.http11 = request.atLeast11();
    exchange.isHead = request.isHead();
    exchange.wantsKeepAlive =
        !exchange.http11 && request.headers.hasToken("Connection", "keep-alive");
    exchange.mustClose = isLastOnConnection || request.headers.hasToken("Connection", "close");
    return exchange;
}

bool frameResponse(Response &response, const Exchange &exchange, std::string_view date) {
    const Plan plan = planFraming(response, exchange);
    BodyChain &out = response.chain();
    writeHeadAndBody(response, exchange, plan, date, out);
    out.release();
    return plan.close;
}

bool closesConnection(const ResponseHeaders &fields) {
    // Asked of every answer, and few have the field at all.
    const std::string_view value = fields.get("Connection");
    return !value.empty() && hasCommaToken(value, "close");
}

} // namespace web
