// URL and path text: cleaning, percent-decoding, escaping for paths and HTML, and the escaping
// that keeps request text from forging log lines. Pure functions; the router and the handlers
// decide when each applies.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace web {

// Lexical cleaning of a slash-separated path: runs of slashes become one, "." elements go,
// ".." removes the element before it (kept at the start of a relative path, dropped after the
// root), no trailing slash unless the result is "/", and an empty result is ".".
std::string cleanPath(std::string_view path);

// cleanPath on a buffer of its own: cleaning never lengthens a path (an empty one aside), so the
// result is written over the input and no second buffer is needed.
void cleanPathInPlace(std::string &path);

// The router's cleaning: empty becomes "/", a leading "/" is ensured, then cleanPath, and a
// trailing slash of the input is kept (unless the result is "/").
std::string cleanRequestPath(std::string_view path);

// True exactly when cleanRequestPath(path) == path, decided without building the cleaned path.
bool isCleanRequestPath(std::string_view path);

// Percent-decodes a request path into out (replacing its contents). Fails (returns false) on a
// "%" that is not followed by two hexadecimal digits; out is then left empty.
bool percentDecode(std::string_view text, std::string &out);

// The bytes that a URL path carries unescaped (RFC 3986, section 3.3: unreserved plus the
// sub-delimiters and ":" "@" that cannot end or mislead a path): letters, digits and
// - _ . ~ $ & + , / : ; = @.
inline constexpr std::array<bool, 256> urlPathBytes = [] {
    std::array<bool, 256> stays{};
    for (int c = 'A'; c <= 'Z'; ++c) {
        stays[c] = stays[c + ('a' - 'A')] = true;
    }
    for (int c = '0'; c <= '9'; ++c) {
        stays[c] = true;
    }
    for (unsigned char c : std::string_view("-_.~$&+,/:;=@")) {
        stays[c] = true;
    }
    return stays;
}();
inline bool staysInUrlPath(unsigned char c) {
    return urlPathBytes[c];
}

// The entity that stands for c in HTML text, or empty when c stands for itself.
constexpr std::string_view htmlEntity(char c) {
    switch (c) {
    case '&':
        return "&amp;";
    case '<':
        return "&lt;";
    case '>':
        return "&gt;";
    case '"':
        return "&#34;";
    case '\'':
        return "&#39;";
    default:
        return {};
    }
}

// Percent-encodes a path for a redirect target: letters, digits and - _ . ~ $ & + , / : ; = @
// stay; every other byte becomes "%" and two upper-case hexadecimal digits.
void appendEscapedPath(std::string_view path, std::string &out);

// "&", "<", ">", the double quote and the apostrophe become "&amp;", "&lt;", "&gt;", "&#34;"
// and "&#39;".
void appendHtmlEscaped(std::string_view text, std::string &out);

// Bytes below 0x20 and 0x7F become "\xNN" (lower-case hex), so request text cannot start a new
// log line or smuggle terminal controls; every other byte stays.
std::string escapeForLog(std::string_view text);

} // namespace web
