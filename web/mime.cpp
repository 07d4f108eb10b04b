// Content types: the process-wide extension table, filled once from the built-in rows and the
// host type files, and the signature table that sniffs the first bytes of a file. Reading the
// file to sniff and choosing between lookup and sniffing belong to the file server.
#include "web/mime.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <unistd.h>

#include "web/lower_case.h"
#include "web/unique_fd.h"

namespace web {
namespace {

using namespace std::string_view_literals;

// ---- Lower-casing ----------------------------------------------------------------------------

constexpr size_t utf8Length(char32_t cp) {
    return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

bool isContinuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// Decodes one well-formed UTF-8 sequence at the start of text; 0 when it is not one.
size_t decodeUtf8(std::string_view text, char32_t &cp) {
    const auto lead = static_cast<unsigned char>(text[0]);
    size_t length = 0;
    char32_t value = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
    } else {
        return 0;
    }
    if (text.size() < length) {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (!isContinuation(byte)) {
            return 0;
        }
        value = value << 6 | (byte & 0x3F);
    }
    if (utf8Length(value) != length || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) {
        return 0;
    }
    cp = value;
    return length;
}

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

// Writes the lower-cased text to out, which holds maxLowerCaseUtf8Length(text.size()) bytes;
// gives the length written.
size_t lowerInto(std::string_view text, char *out) {
    char *p = out;
    while (!text.empty()) {
        const char c = text[0];
        char32_t cp = 0;
        size_t length = 0;
        if (static_cast<unsigned char>(c) < 0x80) {
            *p++ = c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
            length = 1;
        } else if ((length = decodeUtf8(text, cp)) != 0) {
            p = encodeUtf8(lowerCaseCodePoint(cp), p);
        } else {
            *p++ = c;
            length = 1;
        }
        text.remove_prefix(length);
    }
    return static_cast<size_t>(p - out);
}

// ---- Host type files -------------------------------------------------------------------------

constexpr size_t maxTypesLine = 64 * 1024;

constexpr std::array<const char *, 4> hostTypeFiles = {"/etc/mime.types", "/etc/apache2/mime.types",
                                                       "/etc/apache/mime.types",
                                                       "/etc/httpd/conf/mime.types"};

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// RFC 7230 §3.2.6 tchar.
bool isTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return "!#$%&'*+-.^_`|~"sv.find(c) != std::string_view::npos;
}

std::string_view takeToken(std::string_view &text) {
    size_t n = 0;
    while (n < text.size() && isTokenChar(text[n])) {
        ++n;
    }
    const std::string_view token = text.substr(0, n);
    text.remove_prefix(n);
    return token;
}

void skipOptionalSpace(std::string_view &text) {
    while (!text.empty() && (text[0] == ' ' || text[0] == '\t')) {
        text.remove_prefix(1);
    }
}

// RFC 7230 §3.2.6 quoted-string, consumed from the front of text.
bool takeQuotedString(std::string_view &text) {
    if (text.empty() || text[0] != '"') {
        return false;
    }
    for (size_t i = 1; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"') {
            text.remove_prefix(i + 1);
            return true;
        }
        if (c == '\\') {
            if (++i == text.size()) {
                return false;
            }
            const auto escaped = static_cast<unsigned char>(text[i]);
            if (escaped != '\t' && (escaped < 0x20 || escaped == 0x7F)) {
                return false;
            }
        } else if (c != '\t' && (c < 0x20 || c == 0x7F)) {
            return false;
        }
    }
    return false;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
        if (x != b[i]) {
            return false;
        }
    }
    return true;
}

enum class MediaType { Invalid, WithoutCharset, WithCharset };

// RFC 7231 §3.1.1.1: type "/" subtype *( OWS ";" OWS token "=" ( token / quoted-string ) ).
MediaType classifyMediaType(std::string_view text) {
    if (takeToken(text).empty() || text.empty() || text[0] != '/') {
        return MediaType::Invalid;
    }
    text.remove_prefix(1);
    if (takeToken(text).empty()) {
        return MediaType::Invalid;
    }
    bool hasCharset = false;
    for (;;) {
        skipOptionalSpace(text);
        if (text.empty()) {
            return hasCharset ? MediaType::WithCharset : MediaType::WithoutCharset;
        }
        if (text[0] != ';') {
            return MediaType::Invalid;
        }
        text.remove_prefix(1);
        skipOptionalSpace(text);
        const std::string_view name = takeToken(text);
        if (name.empty() || text.empty() || text[0] != '=') {
            return MediaType::Invalid;
        }
        text.remove_prefix(1);
        if (takeToken(text).empty() && !takeQuotedString(text)) {
            return MediaType::Invalid;
        }
        hasCharset = hasCharset || equalsIgnoringAsciiCase(name, "charset");
    }
}

std::string_view nextField(std::string_view &line) {
    size_t start = 0;
    while (start < line.size() && isSpace(line[start])) {
        ++start;
    }
    size_t end = start;
    while (end < line.size() && !isSpace(line[end])) {
        ++end;
    }
    const std::string_view field = line.substr(start, end - start);
    line.remove_prefix(end);
    return field;
}

// Calls emit(".ext", type) for each extension of one line of a host type file.
template <class Emit> void parseTypesLine(std::string_view line, Emit &emit) {
    const std::string_view type = nextField(line);
    if (type.empty() || type[0] == '#') {
        return;
    }
    const MediaType kind = classifyMediaType(type);
    if (kind == MediaType::Invalid) {
        return;
    }
    std::string fullType(type);
    if (kind == MediaType::WithoutCharset && type.starts_with("text/")) {
        fullType += "; charset=utf-8";
    }
    std::string extension;
    for (std::string_view field = nextField(line); !field.empty() && field[0] != '#';
         field = nextField(line)) {
        extension.assign(".").append(field);
        emit(extension, fullType);
    }
}

// Parses every line of text that ends in a line feed. Gives the offset just past the last one,
// or npos once a line runs over the limit, which ends the file.
template <class Emit> size_t parseCompleteLines(std::string_view text, Emit &emit) {
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string_view::npos; start = end + 1) {
        if (end - start > maxTypesLine) {
            return std::string_view::npos;
        }
        parseTypesLine(text.substr(start, end - start), emit);
    }
    return start;
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 15> builtInTypes = {{
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
}};

ExtensionTable loadExtensionTable() {
    ExtensionTable table;
    for (const auto &[extension, type] : builtInTypes) {
        table.add(extension, type);
    }
    for (const char *path : hostTypeFiles) {
        addTypesFile(path, table);
    }
    return table;
}

// ---- Sniffing --------------------------------------------------------------------------------

enum class SignatureKind { HtmlTag, Masked, Exact, Mp4Box, PlainText };

struct Signature {
    SignatureKind kind;
    std::string_view pattern;
    std::string_view mask; // empty: every bit compares
    bool skipsWhitespace;  // masked patterns only; HTML tags and plain text always skip it
    std::string_view type;
};

constexpr std::string_view htmlType = "text/html; charset=utf-8";

constexpr Signature htmlTag(std::string_view pattern) {
    return {SignatureKind::HtmlTag, pattern, {}, false, htmlType};
}
constexpr Signature masked(std::string_view pattern, std::string_view mask, std::string_view type,
                           bool skipsWhitespace = false) {
    return {SignatureKind::Masked, pattern, mask, skipsWhitespace, type};
}
constexpr Signature exact(std::string_view pattern, std::string_view type) {
    return {SignatureKind::Exact, pattern, {}, false, type};
}

// The font-object signature looks at bytes 34 and 35 only.
constexpr std::array<char, 36> eotPattern = [] {
    std::array<char, 36> bytes{};
    bytes[34] = 'L';
    bytes[35] = 'P';
    return bytes;
}();
constexpr std::array<char, 36> eotMask = [] {
    std::array<char, 36> bytes{};
    bytes[34] = bytes[35] = '\xFF';
    return bytes;
}();

// Literals are split where a hexadecimal escape is followed by a letter that would extend it.
constexpr std::array<Signature, 52> signatures = {{
    htmlTag("<!DOCTYPE HTML"),
    htmlTag("<HTML"),
    htmlTag("<HEAD"),
    htmlTag("<SCRIPT"),
    htmlTag("<IFRAME"),
    htmlTag("<H1"),
    htmlTag("<DIV"),
    htmlTag("<FONT"),
    htmlTag("<TABLE"),
    htmlTag("<A"),
    htmlTag("<STYLE"),
    htmlTag("<TITLE"),
    htmlTag("<B"),
    htmlTag("<BODY"),
    htmlTag("<BR"),
    htmlTag("<P"),
    htmlTag("<!--"),
    masked("<?xml", {}, "text/xml; charset=utf-8", true),
    exact("%PDF-", "application/pdf"),
    exact("%!PS-Adobe-", "application/postscript"),
    masked("\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"),
    masked("\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"),
    masked("\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"),
    exact("\x00\x00\x01\x00"sv, "image/x-icon"),
    exact("\x00\x00\x02\x00"sv, "image/x-icon"),
    exact("BM", "image/bmp"),
    exact("GIF87a", "image/gif"),
    exact("GIF89a", "image/gif"),
    masked("RIFF\x00\x00\x00\x00WEBPVP"sv,
           "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"),
    exact("\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"),
    exact("\xFF\xD8\xFF"sv, "image/jpeg"),
    masked(".snd", {}, "audio/basic"),
    masked("FORM\x00\x00\x00\x00"
           "AIFF"sv,
           "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"),
    masked("ID3", {}, "audio/mpeg"),
    masked("OggS\x00"sv, {}, "application/ogg"),
    masked("MThd\x00\x00\x00\x06"sv, {}, "audio/midi"),
    masked("RIFF\x00\x00\x00\x00"
           "AVI "sv,
           "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"),
    masked("RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
           "audio/wave"),
    {SignatureKind::Mp4Box, {}, {}, false, "video/mp4"},
    exact("\x1A\x45\xDF\xA3"sv, "video/webm"),
    masked({eotPattern.data(), eotPattern.size()}, {eotMask.data(), eotMask.size()},
           "application/vnd.ms-fontobject"),
    exact("\x00\x01\x00\x00"sv, "font/ttf"),
    exact("OTTO", "font/otf"),
    exact("ttcf", "font/collection"),
    exact("wOFF", "font/woff"),
    exact("wOF2", "font/woff2"),
    exact("\x1F\x8B\x08"sv, "application/x-gzip"),
    exact("PK\x03\x04"sv, "application/zip"),
    exact("Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"),
    exact("Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"),
    exact("\x00"
          "asm"sv,
          "application/wasm"),
    {SignatureKind::PlainText, {}, {}, false, "text/plain; charset=utf-8"},
}};

static_assert([] {
    for (const Signature &s : signatures) {
        if (!s.mask.empty() && s.mask.size() != s.pattern.size()) {
            return false;
        }
    }
    return true;
}());

using Bytes = std::span<const unsigned char>;

bool isSniffSpace(unsigned char c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

bool matchesHtmlTag(Bytes data, std::string_view pattern) {
    if (data.size() <= pattern.size()) {
        return false;
    }
    for (size_t i = 0; i < pattern.size(); ++i) {
        const auto p = static_cast<unsigned char>(pattern[i]);
        const unsigned char d = p >= 'A' && p <= 'Z' ? data[i] & 0xDF : data[i];
        if (d != p) {
            return false;
        }
    }
    const unsigned char after = data[pattern.size()];
    return after == ' ' || after == '>';
}

bool matchesMasked(Bytes data, std::string_view pattern, std::string_view mask) {
    if (data.size() < pattern.size()) {
        return false;
    }
    for (size_t i = 0; i < pattern.size(); ++i) {
        const auto m = mask.empty() ? 0xFF : static_cast<unsigned char>(mask[i]);
        if ((data[i] & m) != static_cast<unsigned char>(pattern[i])) {
            return false;
        }
    }
    return true;
}

// An ISO base media file: an "ftyp" box first, whose major or compatible brands name "mp4".
bool matchesMp4Box(Bytes data) {
    if (data.size() < 12) {
        return false;
    }
    const uint32_t boxSize = uint32_t{data[0]} << 24 | uint32_t{data[1]} << 16 |
                             uint32_t{data[2]} << 8 | uint32_t{data[3]};
    if (boxSize % 4 != 0 || boxSize > data.size() || !matchesMasked(data.subspan(4), "ftyp", {})) {
        return false;
    }
    for (size_t offset = 8; offset < boxSize; offset += 4) {
        if (offset == 12) {
            continue; // the minor version, not a brand
        }
        if (matchesMasked(data.subspan(offset), "mp4", {})) {
            return true;
        }
    }
    return false;
}

bool isBinaryByte(unsigned char c) {
    return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

bool matchesPlainText(Bytes data) {
    for (unsigned char c : data) {
        if (isBinaryByte(c)) {
            return false;
        }
    }
    return true;
}

bool matches(const Signature &signature, Bytes data, Bytes afterWhitespace) {
    switch (signature.kind) {
    case SignatureKind::HtmlTag:
        return matchesHtmlTag(afterWhitespace, signature.pattern);
    case SignatureKind::Masked:
        return matchesMasked(signature.skipsWhitespace ? afterWhitespace : data, signature.pattern,
                             signature.mask);
    case SignatureKind::Exact:
        return matchesMasked(data, signature.pattern, {});
    case SignatureKind::Mp4Box:
        return matchesMp4Box(data);
    case SignatureKind::PlainText:
        return matchesPlainText(afterWhitespace);
    }
    return false;
}

} // namespace

void ExtensionTable::add(std::string_view extension, std::string_view contentType) {
    exact_.insert_or_assign(std::string(extension), std::string(contentType));
    lower_.insert_or_assign(lowerCaseExtension(extension), std::string(contentType));
}

std::string_view ExtensionTable::find(std::string_view extension) const {
    if (const auto hit = exact_.find(extension); hit != exact_.end()) {
        return hit->second;
    }
    // Extensions are short; the lower-cased key is built on the stack unless it is not.
    std::array<char, 256> buffer;
    std::string longKey;
    char *key = buffer.data();
    if (maxLowerCaseUtf8Length(extension.size()) > buffer.size()) {
        longKey.resize(maxLowerCaseUtf8Length(extension.size()));
        key = longKey.data();
    }
    const std::string_view lowered(key, lowerInto(extension, key));
    if (const auto hit = lower_.find(lowered); hit != lower_.end()) {
        return hit->second;
    }
    return {};
}

std::string lowerCaseExtension(std::string_view extension) {
    std::string lowered(maxLowerCaseUtf8Length(extension.size()), '\0');
    lowered.resize(lowerInto(extension, lowered.data()));
    return lowered;
}

std::string_view contentTypeByExtension(std::string_view extension) {
    // A function-local static is initialised exactly once; concurrent first callers wait for it.
    static const ExtensionTable table = loadExtensionTable();
    return table.find(extension);
}

std::vector<std::pair<std::string, std::string>> parseTypesFile(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> rows;
    auto emit = [&rows](std::string_view extension, std::string_view type) {
        rows.emplace_back(extension, type);
    };
    const size_t consumed = parseCompleteLines(text, emit);
    if (consumed != std::string_view::npos && text.size() - consumed <= maxTypesLine) {
        parseTypesLine(text.substr(consumed), emit);
    }
    return rows;
}

// A read failure or an over-long line ends the file there; the rows already read stay, and an
// unfinished line is dropped rather than registered half-read.
void addTypesFile(const char *path, ExtensionTable &table) {
    const UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return;
    }
    auto emit = [&table](std::string_view extension, std::string_view type) {
        table.add(extension, type);
    };
    std::string pending;
    std::array<char, 16 * 1024> chunk;
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return;
        }
        if (n == 0) {
            break;
        }
        pending.append(chunk.data(), static_cast<size_t>(n));
        const size_t consumed = parseCompleteLines(pending, emit);
        if (consumed == std::string_view::npos) {
            return;
        }
        pending.erase(0, consumed);
        if (pending.size() > maxTypesLine) {
            return;
        }
    }
    parseTypesLine(pending, emit);
}

std::string_view sniffContentType(std::span<const unsigned char> data) {
    data = data.first(std::min(data.size(), sniffLength));
    size_t firstNonSpace = 0;
    while (firstNonSpace < data.size() && isSniffSpace(data[firstNonSpace])) {
        ++firstNonSpace;
    }
    const Bytes afterWhitespace = data.subspan(firstNonSpace);
    for (const Signature &signature : signatures) {
        if (matches(signature, data, afterWhitespace)) {
            return signature.type;
        }
    }
    return "application/octet-stream";
}

} // namespace web
