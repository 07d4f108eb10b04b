// Path cleaning, percent-decoding and the escaping sets. No I/O and no state.
#include "web/url.h"

#include "web/text.h"

namespace web {

namespace {

constexpr char upperHex[] = "0123456789ABCDEF";
constexpr char lowerHex[] = "0123456789abcdef";

// Here and in isDotDotElement, at must be the first byte of an element, or the tail of "a." would
// match. cleanPathInPlace ensures it by copying other elements whole.
bool isDotElement(std::string_view path, size_t at) {
    return path[at] == '.' && (at + 1 == path.size() || path[at + 1] == '/');
}

bool isDotDotElement(std::string_view path, size_t at) {
    return at + 1 < path.size() && path[at] == '.' && path[at + 1] == '.' &&
           (at + 2 == path.size() || path[at + 2] == '/');
}

} // namespace

// The write position never passes the read position: every element written was read together
// with at least as many separator bytes as are written in front of it.
void cleanPathInPlace(std::string &path) {
    const size_t size = path.size();
    if (size == 0) {
        path = ".";
        return;
    }
    const bool rooted = path[0] == '/';
    size_t read = rooted ? 1 : 0;
    // path[0, write) is the cleaned result so far, without a trailing slash except for the root's
    // own.
    size_t write = read;
    size_t floor = read; // ".." never backtracks below this point
    while (read < size) {
        // A slash and a "." element are both passed over a byte at a time.
        if (path[read] == '/' || isDotElement(path, read)) {
            ++read;
        } else if (isDotDotElement(path, read)) {
            read += 2;
            // Drops the last element together with the slash before it: for "/a/b/.." write goes
            // from 4 back to 2, leaving "/a". For "/a/.." it stops at floor, 1, which keeps the
            // root slash.
            if (write > floor) {
                --write;
                while (write > floor && path[write] != '/') {
                    --write;
                }
            } else if (!rooted) {
                // With nothing left to remove, a relative path keeps the ".." and raises floor
                // past it, so that a later ".." cannot remove it: "../../x" stays as it is, with
                // floor going 0, 2, 5. Under a root the element is just dropped.
                if (write > 0) {
                    path[write++] = '/';
                }
                path[write++] = '.';
                path[write++] = '.';
                floor = write;
            }
        } else {
            // The first element gets no separator: a rooted path already has its slash at index 0,
            // and a relative one starts without any.
            if ((rooted && write != 1) || (!rooted && write != 0)) {
                path[write++] = '/';
            }
            for (; read < size && path[read] != '/'; ++read) {
                path[write++] = path[read];
            }
        }
    }
    // Only a relative path can end up here, such as "a/.." or "./"; a rooted one keeps write at 1
    // or more.
    if (write == 0) {
        path = ".";
        return;
    }
    path.resize(write);
}

std::string cleanPath(std::string_view path) {
    std::string result(path);
    cleanPathInPlace(result);
    return result;
}

std::string cleanRequestPath(std::string_view path) {
    if (path.empty()) {
        return "/";
    }
    std::string result;
    result.reserve(path.size() + 1);
    if (path[0] != '/') {
        result.push_back('/');
    }
    result.append(path);
    // Noted before the cleaning, which strips the slash: "a/b/../" becomes "/a/b/../", then "/a",
    // and ends as "/a/".
    const bool trailingSlash = path.back() == '/';
    cleanPathInPlace(result);
    if (trailingSlash && result != "/") {
        result.push_back('/');
    }
    return result;
}

bool isCleanRequestPath(std::string_view path) {
    if (path.empty() || path[0] != '/') {
        return false;
    }
    size_t start = 1;
    for (;;) {
        const size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) {
            // The last element may be empty: that is the kept trailing slash (or "/" itself).
            std::string_view last = path.substr(start);
            return last != "." && last != "..";
        }
        // An element followed by a slash may not be empty, since that means a doubled slash as in
        // "/a//b".
        std::string_view element = path.substr(start, slash - start);
        if (element.empty() || element == "." || element == "..") {
            return false;
        }
        start = slash + 1;
    }
}

// Copies the runs between escapes whole: most paths hold no "%" at all.
bool percentDecode(std::string_view text, std::string &out) {
    // Because out is emptied first, text must not be a view into it.
    out.clear();
    for (;;) {
        const size_t percent = text.find('%');
        out.append(text.substr(0, percent));
        if (percent == std::string_view::npos) {
            return true;
        }
        // The bounds tests make a cut-off escape such as "%4" at the end count as a bad digit
        // instead of reading past the text.
        const int high = percent + 1 < text.size() ? hexDigitValue(text[percent + 1]) : -1;
        const int low = percent + 2 < text.size() ? hexDigitValue(text[percent + 2]) : -1;
        if (high < 0 || low < 0) {
            out.clear();
            return false;
        }
        // "%2F" gives 2 * 16 + 15 = 47, a slash. The search goes on in text, not in out, so
        // decoding happens once: "%252F" gives "%2F".
        out.push_back(static_cast<char>(high * 16 + low));
        text.remove_prefix(percent + 3);
    }
}

void appendEscapedPath(std::string_view path, std::string &out) {
    for (char ch : path) {
        // The table is indexed by byte value, so a char that may be negative has to become
        // unsigned first. "%" is not in the table and is itself escaped: "a%b" is appended as
        // "a%25b".
        const auto c = static_cast<unsigned char>(ch);
        if (staysInUrlPath(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(upperHex[c >> 4]);
            out.push_back(upperHex[c & 0xF]);
        }
    }
}

// Adds to what out already holds, so a caller can build a page piece by piece.
void appendHtmlEscaped(std::string_view text, std::string &out) {
    for (char ch : text) {
        const std::string_view entity = htmlEntity(ch);
        if (entity.empty()) {
            out.push_back(ch);
        } else {
            out.append(entity);
        }
    }
}

std::string escapeForLog(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // As unsigned, bytes from 0x80 up are not taken for values below 0x20, so UTF-8 text
        // passes unchanged, while a newline becomes the four characters "\x0a".
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) {
            out.append("\\x");
            out.push_back(lowerHex[c >> 4]);
            out.push_back(lowerHex[c & 0xF]);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

} // namespace web
