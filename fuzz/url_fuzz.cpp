// Path cleaning, percent-decoding and the escapes under arbitrary bytes. cleanPath is compared
// with a plain element-stack model of lexical cleaning; the escapes are checked for the bytes they
// may emit and for undoing exactly.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/property.h"
#include "web/url.h"

namespace {

using fuzz::require;

// Lower-case digits are left out on purpose: the escapes must be written in upper case.
bool isUpperHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

bool isAlphanumeric(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Lexical cleaning written the obvious way: split at slashes, keep a stack of elements.
std::string modelClean(std::string_view path) {
    // Whether the path is rooted decides what a ".." with nothing to remove does: "/../a" becomes
    // "/a", while "a/../../b" becomes "../b".
    const bool rooted = path.starts_with('/');
    std::vector<std::string_view> stack;
    for (std::string_view element : fuzz::splitAt(path, '/')) {
        if (element.empty() || element == ".") {
            continue;
        }
        if (element != "..") {
            // A ".." already on the stack cannot be cancelled by another, so "../.." keeps both.
            stack.push_back(element);
        } else if (!stack.empty() && stack.back() != "..") {
            stack.pop_back();
        } else if (!rooted) {
            stack.push_back(element);
        }
    }
    std::string out = rooted ? "/" : "";
    for (size_t i = 0; i < stack.size(); ++i) {
        out += i == 0 ? "" : "/";
        out += stack[i];
    }
    // Elements that cancel out leave a relative path empty, and it is then written as ".": "a/.."
    // gives ".".
    return out.empty() ? "." : out;
}

// The router's cleaning in the same terms: rooted first, then cleaned, the trailing slash kept.
std::string modelCleanRequest(std::string_view path) {
    if (path.empty()) {
        return "/";
    }
    std::string cleaned =
        modelClean(path.starts_with('/') ? std::string(path) : "/" + std::string(path));
    // modelClean drops the final slash, so "a/b/" comes back as "/a/b" and gets it again here. The
    // root is left out because it would become "//".
    if (path.ends_with('/') && cleaned != "/") {
        cleaned += '/';
    }
    return cleaned;
}

void checkCleaning(std::string_view path) {
    const std::string cleaned = web::cleanPath(path);
    require(cleaned == modelClean(path), "cleanPath cleans lexically");
    require(web::cleanPath(cleaned) == cleaned, "cleanPath is idempotent");
    std::string inPlace(path);
    web::cleanPathInPlace(inPlace);
    require(inPlace == cleaned, "cleaning in place gives the same path");
    // A relative path may rightly keep leading ".." elements, so only rooted ones are checked. The
    // empty pieces that splitAt gives around the root slash pass.
    if (path.starts_with('/')) {
        for (std::string_view element : fuzz::splitAt(cleaned, '/')) {
            require(element != ".." && element != ".", "a rooted clean path has no dot elements");
        }
    }

    const std::string request = web::cleanRequestPath(path);
    require(request == modelCleanRequest(path),
            "cleanRequestPath roots, cleans and keeps the slash");
    require(request.starts_with('/'), "a request path starts with a slash");
    require(web::cleanRequestPath(request) == request, "cleanRequestPath is idempotent");
    require(web::isCleanRequestPath(request), "a cleaned request path is clean");
    // Compares both answers, so a wrong yes fails as much as a wrong no. The empty path counts as
    // unclean, since cleaning turns it into "/".
    require(web::isCleanRequestPath(path) == (request == path),
            "isCleanRequestPath tells whether cleaning changes the path");
    require(request.find("//") == std::string::npos, "a request path has no empty elements");
}

void checkEscapes(std::string_view text) {
    std::string escaped = "kept";
    web::appendEscapedPath(text, escaped);
    require(escaped.starts_with("kept"), "appending keeps what was there");
    escaped.erase(0, 4);
    for (size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] == '%') {
            // The bounds test comes first so that an escape cut off at the end fails before its
            // digits are read.
            require(i + 2 < escaped.size() && isUpperHex(escaped[i + 1]) &&
                        isUpperHex(escaped[i + 2]),
                    "an escape is % and two upper-case hexadecimal digits");
            i += 2;
            continue;
        }
        require(isAlphanumeric(escaped[i]) ||
                    std::string_view("-_.~$&+,/:;=@").find(escaped[i]) != std::string_view::npos,
                "an escaped path holds only the bytes that stay");
    }
    // The old content shows that decoding replaces the output and does not append to it.
    std::string decoded = "stale";
    require(web::percentDecode(escaped, decoded) && decoded == text,
            "percent-decoding undoes path escaping");

    // The raw text may hold a malformed escape such as "%zz". decoded still holds the result from
    // above, so finding it empty proves that the failure cleared it.
    if (!web::percentDecode(text, decoded)) {
        require(decoded.empty(), "a failed decode leaves nothing");
    } else {
        require(decoded.size() <= text.size(), "decoding never lengthens");
    }

    std::string html;
    web::appendHtmlEscaped(text, html);
    // The ampersand is not in this list because entities begin with it; the loop below deals with
    // it.
    for (char c : html) {
        require(std::string_view("<>\"'").find(c) == std::string_view::npos,
                "escaped HTML holds no markup bytes");
    }
    std::string unescaped;
    for (size_t i = 0; i < html.size(); ++i) {
        if (html[i] != '&') {
            unescaped += html[i];
            continue;
        }
        // Only these spellings are accepted, so a quote written as "&quot;" would fail even though
        // browsers read it alike.
        constexpr std::string_view entities[][2] = {
            {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&#34;", "\""}, {"&#39;", "'"}};
        bool matched = false;
        for (const auto &[entity, byte] : entities) {
            if (std::string_view(html).substr(i).starts_with(entity)) {
                unescaped += byte;
                // The loop's own increment steps over the last byte: "&amp;" adds 4 here and 1
                // there.
                i += entity.size() - 1;
                matched = true;
                break;
            }
        }
        require(matched, "every & in escaped HTML starts an entity");
    }
    // Text that already looks escaped has to survive too: "&lt;" becomes "&amp;lt;" and comes back
    // as "&lt;".
    require(unescaped == text, "HTML escaping undoes exactly");

    const std::string logged = web::escapeForLog(text);
    size_t controls = 0;
    for (char c : text) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would
        // count as controls.
        controls += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? 1 : 0;
    }
    for (char c : logged) {
        require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F,
                "a log text holds no control bytes");
    }
    // Each control adds three bytes, so "a" and a line feed, 2 bytes, become 5. The exact sum also
    // means that no other byte may change the length.
    require(logged.size() == text.size() + 3 * controls, "each control becomes four bytes");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view text = fuzz::asText(data, size);
    checkCleaning(text);
    checkEscapes(text);
    return 0;
}
