// Request head parsing (RFC 7230, sections 3 and 5.3) and the fixed answers for heads that cannot
// be accepted. A fixed answer on the wire:
//
//   HTTP/1.1 400 Bad Request: missing required Host header\r\n
//   Content-Type: text/plain; charset=utf-8\r\n
//   Connection: close\r\n
//   \r\n
//   400 Bad Request: missing required Host header
#include "web/http_parser.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "web/status.h"
#include "web/text.h"
#include "web/url.h"

namespace web {

namespace {

using ByteTable = std::array<bool, 256>;

constexpr ByteTable makeTable(std::string_view extra) {
    ByteTable table{};
    for (int c = 0; c < 256; ++c) {
        table[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    }
    for (char c : extra) {
        table[static_cast<unsigned char>(c)] = true;
    }
    return table;
}

// RFC 7230, section 3.2.6.
constexpr ByteTable tokenBytes = makeTable("!#$%&'*+-.^_`|~");
constexpr ByteTable hostBytes = makeTable("!$%&'()*+,-.:;=[]_~");
// RFC 3986, section 3.1.
constexpr ByteTable schemeBytes = makeTable("+-.");

bool isIn(const ByteTable &table, char c) {
    return table[static_cast<unsigned char>(c)];
}

bool isControl(char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

template <class Word> bool mayHoldControl(Word word) {
    return hasByteBelow(word, 0x20) || hasByteEqual(word, 0x7F);
}

template <class Word> Word wordAt(std::string_view text, size_t at) {
    Word word;
    std::memcpy(&word, text.data() + at, sizeof word);
    return word;
}

// The same question of the sixteen bytes of text at at.
bool mayHoldControl16(std::string_view text, size_t at) {
#if defined(__SSE2__)
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text.data() + at));
    const __m128i lastControl = _mm_set1_epi8(0x1F);
    const __m128i controls = _mm_cmpeq_epi8(_mm_max_epu8(bytes, lastControl), lastControl);
    const __m128i deletes = _mm_cmpeq_epi8(bytes, _mm_set1_epi8(0x7F));
    return _mm_movemask_epi8(_mm_or_si128(controls, deletes)) != 0;
#else
    return mayHoldControl(wordAt<uint64_t>(text, at)) ||
           mayHoldControl(wordAt<uint64_t>(text, at + 8));
#endif
}

// Whether text holds a control byte (DEL among them), a tab counting only when tabIsControl.
// Targets and values are long (user agents, cookies) and nearly always clean, so they are looked
// at many bytes at a time first: sixteen, the last block overlapping the one before it, or two
// overlapping words for a shorter text. Only a text that may hold one is looked at byte by
// byte, for the exact answer.
bool hasControl(std::string_view text, bool tabIsControl) {
    const size_t size = text.size();
    bool isClean = false;
    if (size >= 16) {
        isClean = true;
        for (size_t at = 0; isClean && at + 16 <= size; at += 16) {
            isClean = !mayHoldControl16(text, at);
        }
        isClean = isClean && !mayHoldControl16(text, size - 16);
    } else {
        isClean = everyWordOf(size, [text](auto word, size_t at) {
            return !mayHoldControl(wordAt<decltype(word)>(text, at));
        });
    }
    if (isClean) {
        return false;
    }
    return std::any_of(text.begin(), text.end(), [tabIsControl](char c) {
        return isControl(c) && (tabIsControl || c != '\t');
    });
}

bool isToken(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return isIn(tokenBytes, c); });
}

size_t countSkippedLineBreaks(std::span<const char> buffer) {
    size_t count = 0;
    while (count < maxSkippedLineBreaks && count < buffer.size() &&
           (buffer[count] == '\r' || buffer[count] == '\n')) {
        ++count;
    }
    return count;
}

// Searches [lineStart, limit) line by line for the empty line that ends the head and returns the
// offset just past it, or nothing with lineStart moved to the first line not yet complete. An
// empty first line ends the head too, so that it is judged at once rather than waited on.
std::optional<size_t> findHeadEnd(const char *data, size_t &lineStart, size_t limit) {
    for (;;) {
        const void *found =
            lineStart < limit ? std::memchr(data + lineStart, '\n', limit - lineStart) : nullptr;
        if (found == nullptr) {
            return std::nullopt;
        }
        size_t lineEnd = static_cast<const char *>(found) - data;
        if (lineEnd == lineStart || (lineEnd == lineStart + 1 && data[lineStart] == '\r')) {
            return lineEnd + 1;
        }
        lineStart = lineEnd + 1;
    }
}

// Hands out the lines of a head known to be complete, each without its CRLF or bare LF.
class LineReader {
  public:
    LineReader(char *begin, char *end) : next_(begin), end_(end) {}

    std::span<char> next() {
        char *begin = next_;
        char *lineEnd = static_cast<char *>(std::memchr(begin, '\n', end_ - begin));
        next_ = lineEnd + 1;
        if (lineEnd > begin && lineEnd[-1] == '\r') {
            --lineEnd;
        }
        return {begin, lineEnd};
    }

  private:
    char *next_;
    char *end_;
};

// "/path?query" into the decoded path and the raw query.
bool splitOriginForm(std::string_view target, Request &request) {
    size_t question = target.find('?');
    if (question != std::string_view::npos) {
        request.hasQuery = true;
        request.rawQuery = target.substr(question + 1);
    }
    return percentDecode(target.substr(0, question), request.path);
}

// "scheme://authority/path?query". An empty path stays empty: the router's cleaning makes it "/"
// and redirects there, as for any other path that is not clean.
bool parseAbsoluteForm(std::string_view target, Request &request) {
    size_t colon = target.find(':');
    std::string_view scheme = target.substr(0, colon);
    if (colon == std::string_view::npos || scheme.empty() || !isLetter(scheme[0]) ||
        !std::all_of(scheme.begin(), scheme.end(), [](char c) { return isIn(schemeBytes, c); })) {
        return false;
    }
    std::string_view rest = target.substr(colon + 1);
    if (!rest.starts_with("//")) {
        return false;
    }
    rest.remove_prefix(2);
    size_t authorityEnd = std::min(rest.find('/'), rest.find('?'));
    request.scheme = scheme;
    request.authority = rest.substr(0, authorityEnd);
    rest = authorityEnd == std::string_view::npos ? std::string_view{} : rest.substr(authorityEnd);
    return splitOriginForm(rest, request);
}

// RFC 7230, section 5.3: origin, absolute, authority (CONNECT only) and asterisk form.
bool parseTarget(std::string_view target, Request &request) {
    if (hasControl(target, true)) {
        return false;
    }
    if (target.front() == '/') {
        return splitOriginForm(target, request);
    }
    if (target == "*") {
        return true;
    }
    if (request.method == "CONNECT") {
        request.authority = target;
        return true;
    }
    return parseAbsoluteForm(target, request);
}

// method SP request-target SP "HTTP/" DIGIT "." DIGIT (RFC 7230, section 3.1.1).
bool parseRequestLine(std::string_view line, Request &request) {
    size_t methodEnd = line.find(' ');
    if (methodEnd == std::string_view::npos || !isToken(line.substr(0, methodEnd))) {
        return false;
    }
    std::string_view rest = line.substr(methodEnd + 1);
    size_t targetEnd = rest.find(' ');
    if (targetEnd == std::string_view::npos || targetEnd == 0) {
        return false;
    }
    std::string_view version = rest.substr(targetEnd + 1);
    if (version.size() != 8 || !version.starts_with("HTTP/") || !isDigit(version[5]) ||
        version[6] != '.' || !isDigit(version[7])) {
        return false;
    }
    request.method = line.substr(0, methodEnd);
    request.target = rest.substr(0, targetEnd);
    request.major = version[5] - '0';
    request.minor = version[7] - '0';
    return parseTarget(request.target, request);
}

// What the field lines showed that is judged only once the whole head is read, because a later
// fault may take precedence.
struct FieldFacts {
    int hostCount = 0;
    std::string_view hostValue;
    int transferCodingCount = 0;
    bool hasHttp10TransferCoding = false;
    bool isChunked = false;
    bool hasLength = false;
    bool isBadLength = false;
    std::string_view lengthText;
    int64_t length = 0;
    bool hasBadName = false;
    bool hasBadValue = false;
};

// The top bit of each byte of word (whose bytes are all below 0x80) that lies in [low, high].
template <class Word>
constexpr Word bytesInRange(Word word, unsigned char low, unsigned char high) {
    constexpr auto ones = static_cast<Word>(0x0101010101010101);
    constexpr auto tops = static_cast<Word>(ones << 7);
    return static_cast<Word>((word + ones * (0x80 - low)) & ~(word + ones * (0x7F - high)) & tops);
}

// Canonicalizes the bytes of a name at at, a word of them, when they are all letters, digits and
// "-", as nearly every name's are: a letter is upper case at the start and after "-", lower case
// elsewhere. False, with the bytes unchanged, when some byte is anything else. The bytes before
// at must be canonical already, and may overlap the word: canonicalizing is idempotent.
template <class Word> bool canonicalizePlainWord(std::span<char> name, size_t at) {
    static_assert(std::endian::native == std::endian::little, "the byte after is the one above");
    constexpr auto tops = static_cast<Word>(0x8080808080808080);
    Word word;
    std::memcpy(&word, name.data() + at, sizeof word);
    if ((word & tops) != 0) {
        return false;
    }
    const auto folded = static_cast<Word>(word | (tops >> 2)); // letters in lower case
    const Word letters = bytesInRange(folded, 'a', 'z');
    const Word dashes = bytesInRange(word, '-', '-');
    if ((letters | bytesInRange(word, '0', '9') | dashes) != tops) {
        return false;
    }
    // The byte after each "-", and the first when it starts the name or follows a "-".
    const bool startsUpper = at == 0 || name[at - 1] == '-';
    const auto starts = static_cast<Word>((dashes << 8) | (startsUpper ? 0x80 : 0));
    word = static_cast<Word>((word | (letters >> 2)) & ~((starts & letters) >> 2));
    std::memcpy(name.data() + at, &word, sizeof word);
    return true;
}

// The word-wise way for a whole name of at least four bytes. False, with what was done left
// canonical, where a word is not plain.
bool canonicalizePlainName(std::span<char> name) {
    return everyWordOf(name.size(), [name](auto word, size_t at) {
        return canonicalizePlainWord<decltype(word)>(name, at);
    });
}

// Upper-cases the first letter and every letter after "-", lower-cases the rest; false when the
// name is not a token.
bool canonicalizeName(std::span<char> name) {
    if (canonicalizePlainName(name)) {
        return true;
    }
    bool isToken = !name.empty();
    bool upper = true;
    for (char &c : name) {
        isToken = isToken && isIn(tokenBytes, c);
        if (upper && c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        } else if (!upper && c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        upper = c == '-';
    }
    return isToken;
}

// Content-Length is 1*DIGIT (RFC 7230, section 3.3.2); repeated fields must say the same.
void noteContentLength(std::string_view value, FieldFacts &facts) {
    if (facts.hasLength) {
        facts.isBadLength = facts.isBadLength || value != facts.lengthText;
        return;
    }
    facts.hasLength = true;
    facts.lengthText = value;
    facts.isBadLength = value.empty();
    constexpr int64_t max = std::numeric_limits<int64_t>::max();
    for (char c : value) {
        if (!isDigit(c) || facts.length > (max - (c - '0')) / 10) {
            facts.isBadLength = true;
            return;
        }
        facts.length = facts.length * 10 + (c - '0');
    }
}

// False on a fault of the field syntax itself (RFC 7230, section 3.2).
bool parseFieldLine(std::span<char> line, Request &request, FieldFacts &facts) {
    // Folded lines (obs-fold) are refused rather than joined, as section 3.2.4 allows.
    if (isBlank(line[0])) {
        return false;
    }
    char *colon = static_cast<char *>(std::memchr(line.data(), ':', line.size()));
    if (colon == nullptr) {
        return false;
    }
    std::span<char> nameBytes(line.data(), colon);
    // Section 3.2.4: blanks before the colon must be refused; they invite request smuggling.
    if (!nameBytes.empty() && isBlank(nameBytes.back())) {
        return false;
    }
    facts.hasBadName = !canonicalizeName(nameBytes) || facts.hasBadName;
    std::string_view name(nameBytes.data(), nameBytes.size());
    std::string_view value =
        trimmed(std::string_view(colon + 1, line.data() + line.size()), spaceTab);
    facts.hasBadValue = facts.hasBadValue || hasControl(value, false);
    if (name == "Host") {
        if (facts.hostCount++ == 0) {
            facts.hostValue = value;
        }
        return true;
    }
    if (name == "Transfer-Encoding") {
        // HTTP/1.0 has no transfer codings, so the field is dropped unread; only that it came
        // counts.
        if (!request.atLeast11()) {
            facts.hasHttp10TransferCoding = true;
            return true;
        }
        ++facts.transferCodingCount;
        facts.isChunked = equalsIgnoringCase(value, "chunked");
    } else if (name == "Content-Length") {
        noteContentLength(value, facts);
    }
    request.headers.add(name, value);
    return true;
}

std::optional<HeadError> judgeHead(const Request &request, const FieldFacts &facts,
                                   bool isPreface) {
    bool hasTransferCoding = facts.transferCodingCount > 0;
    if (hasTransferCoding && (facts.transferCodingCount != 1 || !facts.isChunked)) {
        return HeadError::UnsupportedTransferEncoding;
    }
    // With chunked framing the length is ignored (RFC 7230, section 3.3.3), so it is not judged.
    if (!hasTransferCoding && facts.isBadLength) {
        return HeadError::BadRequest;
    }
    if (request.major != 1 && !isPreface) {
        return HeadError::UnsupportedVersion;
    }
    if (facts.hostCount == 0 && request.atLeast11() && request.method != "CONNECT" && !isPreface) {
        return HeadError::MissingHost;
    }
    if (facts.hostCount > 1) {
        return HeadError::TooManyHosts;
    }
    if (!std::all_of(facts.hostValue.begin(), facts.hostValue.end(),
                     [](char c) { return isIn(hostBytes, c); })) {
        return HeadError::MalformedHost;
    }
    if (facts.hasBadName) {
        return HeadError::InvalidHeaderName;
    }
    if (facts.hasBadValue) {
        return HeadError::InvalidHeaderValue;
    }
    return std::nullopt;
}

HeadParse failure(HeadError error) {
    return {HeadParse::Status::Error, 0, error};
}

// Parses the complete head in [begin, end), which ends with its empty line.
HeadParse parseCompleteHead(char *begin, char *end, Request &request) {
    LineReader lines(begin, end);
    std::span<char> requestLine = lines.next();
    if (!parseRequestLine(std::string_view(requestLine.data(), requestLine.size()), request)) {
        return failure(HeadError::BadRequest);
    }
    FieldFacts facts;
    for (std::span<char> line = lines.next(); !line.empty(); line = lines.next()) {
        if (!parseFieldLine(line, request, facts)) {
            return failure(HeadError::BadRequest);
        }
    }
    bool isPreface = request.method == "PRI" && request.target == "*" && request.major == 2 &&
                     request.minor == 0;
    if (std::optional<HeadError> error = judgeHead(request, facts, isPreface)) {
        return failure(*error);
    }
    const bool framingInDoubt =
        (facts.transferCodingCount > 0 && facts.hasLength) || facts.hasHttp10TransferCoding;
    if (facts.transferCodingCount > 0) {
        request.headers.remove("Content-Length");
        request.contentLength = -1;
    } else {
        request.contentLength = facts.length;
    }
    request.host = request.authority.empty() ? facts.hostValue : request.authority;
    return {HeadParse::Status::Complete,
            static_cast<size_t>(end - begin),
            {},
            isPreface,
            framingInDoubt};
}

std::string buildFixedAnswer(int status, std::string_view detail, std::string_view body) {
    constexpr std::string_view block =
        "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
    std::string statusText = std::to_string(status) + " " + std::string(reasonPhrase(status));
    if (!detail.empty()) {
        statusText += ": ";
        statusText += detail;
    }
    std::string answer = "HTTP/1.1 " + statusText;
    answer += block;
    answer += body.empty() ? std::string_view(statusText) : body;
    return answer;
}

struct FixedAnswerRow {
    HeadError error;
    int status;
    std::string_view detail;
    std::string_view body; // empty: the status text again
};

constexpr std::array<FixedAnswerRow, 9> fixedAnswerRows{{
    {HeadError::BadRequest, 400, "", ""},
    {HeadError::UnsupportedVersion, 505, "unsupported protocol version", ""},
    {HeadError::MissingHost, 400, "missing required Host header", ""},
    {HeadError::TooManyHosts, 400, "too many Host headers", ""},
    {HeadError::MalformedHost, 400, "malformed Host header", ""},
    {HeadError::InvalidHeaderName, 400, "invalid header name", ""},
    {HeadError::InvalidHeaderValue, 400, "invalid header value", ""},
    {HeadError::UnsupportedTransferEncoding, 501, "", "Unsupported transfer encoding"},
    {HeadError::TooLarge, 431, "", ""},
}};

} // namespace

HeadParse parseRequestHead(std::span<char> buffer, Request &request, bool afterPost,
                           HeadScan *scan) {
    request.reset();
    size_t start = afterPost ? countSkippedLineBreaks(buffer) : 0;
    size_t limit = std::min(buffer.size(), maxHeadBytes);
    size_t lineStart = start;
    if (scan != nullptr && scan->searched > start && scan->searched <= limit) {
        lineStart = scan->searched;
    }
    std::optional<size_t> end = findHeadEnd(buffer.data(), lineStart, limit);
    if (!end && buffer.size() < maxHeadBytes) {
        if (scan != nullptr) {
            scan->searched = lineStart;
        }
        return {HeadParse::Status::NeedMore};
    }
    if (scan != nullptr) {
        scan->searched = 0;
    }
    if (!end) {
        return failure(HeadError::TooLarge);
    }
    HeadParse result = parseCompleteHead(buffer.data() + start, buffer.data() + *end, request);
    if (result.status == HeadParse::Status::Complete) {
        result.consumed = *end;
    }
    return result;
}

bool isTokenChar(char c) {
    return isIn(tokenBytes, c);
}

std::string_view fixedAnswer(HeadError error) {
    static const std::array<std::string, fixedAnswerRows.size()> answers = [] {
        std::array<std::string, fixedAnswerRows.size()> built;
        for (size_t i = 0; i < fixedAnswerRows.size(); ++i) {
            const FixedAnswerRow &row = fixedAnswerRows[i];
            built[i] = buildFixedAnswer(row.status, row.detail, row.body);
        }
        return built;
    }();
    for (size_t i = 0; i < fixedAnswerRows.size(); ++i) {
        if (fixedAnswerRows[i].error == error) {
            return answers[i];
        }
    }
    return answers[0];
}

} // namespace web
