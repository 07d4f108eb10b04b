// Content types by extension: the process-wide table, filled once from the built-in rows and the
// host type files. Sniffing is sniff's, and choosing between lookup and sniffing is the file
// server's.
#include "web/mime.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "web/lower_case.h"
#include "web/text.h"
#include "web/unique_fd.h"

namespace web {
namespace {

using namespace std::string_view_literals;

// Also bounds the memory of addTypesFile: at most 64 KiB of unfinished line plus one chunk of 16
// KiB are held at once.
constexpr size_t maxTypesLine = size_t{64} * 1024;

// Read in this order, and a later row replaces an earlier one for the same extension, so the last
// file has the final word.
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

// An empty result means that text does not start with a token character and is left unchanged,
// which lets callers try something else at the same place.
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
    // text is shortened only on success; on each failure it is left as it was.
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
            // A backslash takes the next byte with it, so the inner quote of "a\"b" does not end
            // the string. A backslash as the last byte leaves the string unclosed.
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

enum class MediaType { Invalid, WithoutCharset, WithCharset };

// RFC 7231 §3.1.1.1: type "/" subtype *( OWS ";" OWS token "=" ( token / quoted-string ) ).
MediaType classifyMediaType(std::string_view text) {
    // Each test relies on the one before: takeToken has moved text past the type, so text[0] is
    // the byte after it, read only once text is known not to be empty.
    if (takeToken(text).empty() || text.empty() || text[0] != '/') {
        return MediaType::Invalid;
    }
    text.remove_prefix(1);
    if (takeToken(text).empty()) {
        return MediaType::Invalid;
    }
    bool hasCharset = false;
    for (;;) {
        // One parameter a turn. The only way to succeed is to run out of text here, after the
        // subtype or a whole parameter, so a trailing semicolon as in "text/css;" is invalid.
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
        // A failed takeToken consumes nothing, so the quoted form is tried from the same byte. An
        // empty value passes only when quoted.
        if (takeToken(text).empty() && !takeQuotedString(text)) {
            return MediaType::Invalid;
        }
        // Stays set once seen, whatever parameters follow.
        hasCharset = hasCharset || equalsIgnoringCase(name, "charset");
    }
}

// Gives an empty field only when nothing but white space is left, which is how callers see the end
// of the line.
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
    // Fields end at white space, so a type with parameters counts as one field only when written
    // without spaces, as in text/html;charset=utf-8.
    const std::string_view type = nextField(line);
    if (type.empty() || type[0] == '#') {
        return;
    }
    const MediaType kind = classifyMediaType(type);
    if (kind == MediaType::Invalid) {
        return;
    }
    // "text/plain" becomes "text/plain; charset=utf-8", while a type that names its own charset is
    // kept as written.
    std::string fullType(type);
    if (kind == MediaType::WithoutCharset && type.starts_with("text/")) {
        fullType += "; charset=utf-8";
    }
    // One buffer serves all extensions of the line, so what emit receives changes with the next
    // field and must be copied to be kept.
    std::string extension;
    // A field that starts with # begins a comment and ends the row. A type without extensions
    // emits nothing.
    for (std::string_view field = nextField(line); !field.empty() && field[0] != '#';
         field = nextField(line)) {
        extension.assign(".").append(field);
        emit(extension, fullType);
    }
}

// Parses every line of text that ends in a line feed. Gives the offset just past the last one,
// or npos once a line runs over the limit, which ends the file.
template <class Emit> size_t parseCompleteLines(std::string_view text, Emit &emit) {
    // Stays 0 when text holds no line feed, which tells the caller that nothing was consumed.
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string_view::npos; start = end + 1) {
        // Rows of the lines before this one have already been emitted and stay.
        if (end - start > maxTypesLine) {
            return std::string_view::npos;
        }
        parseTypesLine(text.substr(start, end - start), emit);
    }
    return start;
}

// These go straight to add, without the charset rule of parseTypesLine, so the text types spell
// out their charset.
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

// The built-in rows go in first so that the host files can override them.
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

} // namespace

void ExtensionTable::add(std::string_view extension, std::string_view contentType) {
    exact_.insert_or_assign(std::string(extension), std::string(contentType));
    // Spellings that differ only in case share one key here, and the last one added wins. After
    // ".C" and then ".c", exact_ still holds both types, while lower_ holds only that of ".c".
    lower_.insert_or_assign(lowerCaseUtf8(extension), std::string(contentType));
}

std::string_view ExtensionTable::find(std::string_view extension) const {
    if (const auto hit = exact_.find(extension); hit != exact_.end()) {
        return hit->second;
    }
    // Extensions are short; the lower-cased key is built on the stack unless it is not.
    std::array<char, 256> buffer;
    // Used from 172 bytes on: 171 + 85 is exactly the 256 of the buffer, 172 + 86 is 258. It is
    // declared out here because key may point into it until the lookup is done.
    std::string longKey;
    char *key = buffer.data();
    if (maxLowerCaseUtf8Length(extension.size()) > buffer.size()) {
        longKey.resize(maxLowerCaseUtf8Length(extension.size()));
        key = longKey.data();
    }
    // Looked up as a view, which the transparent Hash allows, so no key string is built for the
    // search.
    const std::string_view lowered(key, writeLowerCase(extension, key));
    if (const auto hit = lower_.find(lowered); hit != lower_.end()) {
        return hit->second;
    }
    return {};
}

std::string_view contentTypeByExtension(std::string_view extension) {
    // A function-local static is initialised exactly once; concurrent first callers wait for it.
    static const ExtensionTable table = loadExtensionTable();
    // Answers in a row are mostly for files of a few kinds, and a hash lookup costs many times a
    // compare of a few bytes, so the thread keeps its last answer. The table never changes once
    // filled, so a kept answer stays right.
    thread_local struct {
        std::array<char, 16> extension;
        size_t length = 0;
        std::string_view type;
        bool isKept = false;
    } last;
    if (last.isKept && extension == std::string_view(last.extension.data(), last.length)) {
        return last.type;
    }
    const std::string_view type = table.find(extension);
    if (extension.size() <= last.extension.size()) {
        std::copy(extension.begin(), extension.end(), last.extension.begin());
        last.length = extension.size();
        last.type = type;
        last.isKept = true;
    }
    return type;
}

std::vector<std::pair<std::string, std::string>> parseTypesFile(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> rows;
    auto emit = [&rows](std::string_view extension, std::string_view type) {
        rows.emplace_back(extension, type);
    };
    const size_t consumed = parseCompleteLines(text, emit);
    // npos is tested first, because the subtraction means nothing for it. What remains is a last
    // line without a line feed, held to the same limit as the others.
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
    // Carries the start of a line from one read to the next: when a chunk ends in "text/css c" and
    // the next begins with "ss", the line is parsed once, whole.
    std::string pending;
    std::array<char, size_t{16} * 1024> chunk;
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
        // Catches a line that is already too long before its line feed has been read; otherwise a
        // file without line feeds would be gathered whole in memory.
        if (pending.size() > maxTypesLine) {
            return;
        }
    }
    // Reached only at the end of the file, for a last line without a line feed. An empty pending
    // has no type field and adds nothing.
    parseTypesLine(pending, emit);
}

} // namespace web
