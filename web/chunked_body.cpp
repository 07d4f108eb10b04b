// The chunked coding as it is read here (RFC 7230, sections 4.1 and 3.2.6; BWS and OWS are
// blanks, SP or HTAB):
//
//   chunk-line  = 1*HEXDIG *( BWS ";" BWS token [ BWS "=" BWS ( token / quoted-string ) ] ) CRLF
//   chunk       = chunk-line <size bytes> CRLF          repeated until a size of 0
//   trailer     = *( token ":" *( SP / HTAB / VCHAR / obs-text ) CRLF )
//   end         = CRLF
//
// A bare CR or LF anywhere, a blank not followed by ";", or a trailer line that is not a field
// ends the read as malformed.
#include "web/chunked_body.h"

#include <algorithm>
#include <optional>

#include "web/http_parser.h"
#include "web/text.h"

namespace web {

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// qdtext and the bytes a quoted-pair may escape: HTAB, SP, VCHAR and obs-text, less DQUOTE and
// backslash for qdtext.
bool isFieldByte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return c == '\t' || (byte >= 0x20 && byte != 0x7F);
}

// Sizes above this many hexadecimal digits could overflow, and no body drained here is that long.
constexpr uint8_t maxSizeDigits = 15;

} // namespace

// The state after byte c of a chunk line (past its size digits), a trailer or the final line
// break, or nothing when the byte is not allowed there.
std::optional<ChunkedBodyEnd::State> ChunkedBodyEnd::after(State state, char c) const {
    const bool blank = isBlank(c);
    const bool token = isTokenChar(c);
    // After the size, a value or a closing quote: the line ends, or another extension follows.
    const auto afterValue = [&]() -> std::optional<State> {
        return c == '\r'  ? State::SizeLf
               : c == ';' ? State::BeforeName
               : blank    ? std::optional(State::BeforeSemi)
                          : std::nullopt;
    };
    switch (state) {
    case State::Size:
    case State::AfterValue:
        return afterValue();
    case State::BeforeSemi:
        return blank      ? State::BeforeSemi
               : c == ';' ? std::optional(State::BeforeName)
                          : std::nullopt;
    case State::BeforeName:
        return blank ? State::BeforeName : token ? std::optional(State::Name) : std::nullopt;
    case State::Name:
        if (token || c == '=') {
            return token ? State::Name : State::BeforeValue;
        }
        return blank ? State::AfterName : afterValue();
    case State::AfterName:
        return blank      ? State::AfterName
               : c == '=' ? State::BeforeValue
               : c == ';' ? std::optional(State::BeforeName)
                          : std::nullopt;
    case State::BeforeValue:
        return blank      ? State::BeforeValue
               : c == '"' ? State::QuotedValue
               : token    ? std::optional(State::TokenValue)
                          : std::nullopt;
    case State::TokenValue:
        return token ? State::TokenValue : afterValue();
    case State::QuotedValue:
        return c == '"'         ? State::AfterValue
               : c == '\\'      ? State::QuotedPair
               : isFieldByte(c) ? std::optional(State::QuotedValue)
                                : std::nullopt;
    case State::QuotedPair:
        return isFieldByte(c) ? std::optional(State::QuotedValue) : std::nullopt;
    case State::SizeLf:
        if (c != '\n') {
            return std::nullopt;
        }
        return remaining_ == 0 ? State::TrailerStart : State::Data;
    case State::Data:
        return std::nullopt; // taken in runs by consume
    case State::DataCr:
        return c == '\r' ? std::optional(State::DataLf) : std::nullopt;
    case State::DataLf:
        return c == '\n' ? std::optional(State::Size) : std::nullopt;
    case State::TrailerStart:
        return c == '\r' ? State::EndLf : token ? std::optional(State::TrailerName) : std::nullopt;
    case State::TrailerName:
        return c == ':' ? State::TrailerValue
               : token  ? std::optional(State::TrailerName)
                        : std::nullopt;
    case State::TrailerValue:
        return c == '\r'        ? State::TrailerLf
               : isFieldByte(c) ? std::optional(State::TrailerValue)
                                : std::nullopt;
    case State::TrailerLf:
        return c == '\n' ? std::optional(State::TrailerStart) : std::nullopt;
    case State::EndLf:
        return c == '\n' ? std::optional(State::Done) : std::nullopt;
    case State::Done:
        break;
    }
    return std::nullopt;
}

ChunkedBodyEnd::Status ChunkedBodyEnd::consume(std::string_view &input, int64_t &counted) {
    while (!input.empty()) {
        if (state_ == State::Data) {
            const auto take = static_cast<size_t>(
                std::min<int64_t>(remaining_, static_cast<int64_t>(input.size())));
            input.remove_prefix(take);
            remaining_ -= static_cast<int64_t>(take);
            counted += static_cast<int64_t>(take);
            if (remaining_ == 0) {
                state_ = State::DataCr;
            }
            continue;
        }
        const char c = input.front();
        input.remove_prefix(1);
        if (state_ == State::Size) {
            if (const int digit = hexDigitValue(c); digit >= 0) {
                if (++digits_ > maxSizeDigits) {
                    return Status::Malformed;
                }
                remaining_ = remaining_ * 16 + digit;
                continue;
            }
            if (digits_ == 0) {
                return Status::Malformed;
            }
        }
        const std::optional<State> next = after(state_, c);
        if (!next) {
            return Status::Malformed;
        }
        // Extensions and trailer fields have no bound of their own, so their bytes count towards
        // the drain limit like data; size digits and the line breaks of the framing do not.
        const bool isExtension = state_ < State::SizeLf && *next != State::SizeLf;
        const bool isTrailer =
            state_ >= State::TrailerStart && state_ <= State::TrailerLf && *next != State::EndLf;
        counted += isExtension || isTrailer ? 1 : 0;
        if (state_ == State::SizeLf) {
            digits_ = 0;
        }
        state_ = *next;
        if (state_ == State::Done) {
            state_ = State::Size;
            return Status::Done;
        }
    }
    return Status::NeedMore;
}

} // namespace web
