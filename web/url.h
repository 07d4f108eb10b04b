// URL and path text: cleaning, percent-decoding, escaping for paths and HTML, and the escaping
// that keeps request text from forging log lines. Pure functions; the router and the handlers
// decide when each applies.
#pragma once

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
