// Directory listing: sorts the entries and writes the "<pre>" page with escaped link targets and
// names. The output size is computed first, so the page is written into room sized once.
//
//   <pre>\n
//   <a href="ESCAPED-PATH">ESCAPED-HTML</a>\n      one line per entry, directories end in "/"
//   </pre>\n
#include "web/listing.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include "web/url.h"

namespace web {
namespace {

constexpr std::string_view head = "<pre>\n";
constexpr std::string_view tail = "</pre>\n";
constexpr std::string_view linkOpen = "<a href=\"";
constexpr std::string_view linkMiddle = "\">";
constexpr std::string_view linkClose = "</a>\n";

bool isPathSafe(char c) {
    return staysInUrlPath(static_cast<unsigned char>(c));
}

// "&" stays in a URL path but starts an entity in an attribute value, where it is "&amp;": a raw
// one would make a name such as "R&amp;D.txt" link to "R&D.txt".
constexpr std::string_view ampersandInHref = "&amp;";

size_t escapedPathLength(std::string_view name) {
    size_t length = 0;
    for (char c : name) {
        length += c == '&' ? ampersandInHref.size() : isPathSafe(c) ? 1 : 3;
    }
    return length;
}

size_t escapedHtmlLength(std::string_view name) {
    size_t length = 0;
    for (char c : name) {
        const size_t entity = htmlEntity(c).size();
        length += entity != 0 ? entity : 1;
    }
    return length;
}

// The writers below fill room that renderListing has sized exactly, so they write through a
// pointer with no capacity check per byte, copying runs of bytes that need no escape at once.
char *writeBytes(char *at, std::string_view bytes) {
    return std::copy(bytes.begin(), bytes.end(), at);
}

char *writePath(std::string_view name, char *at) {
    constexpr std::string_view hex = "0123456789ABCDEF";
    size_t i = 0;
    while (i < name.size()) {
        size_t run = i;
        while (run < name.size() && isPathSafe(name[run]) && name[run] != '&') {
            ++run;
        }
        at = writeBytes(at, name.substr(i, run - i));
        if (run == name.size()) {
            break;
        }
        const auto byte = static_cast<unsigned char>(name[run]);
        if (byte == '&') {
            at = writeBytes(at, ampersandInHref);
        } else {
            *at++ = '%';
            *at++ = hex[byte >> 4];
            *at++ = hex[byte & 0xF];
        }
        i = run + 1;
    }
    return at;
}

char *writeHtml(std::string_view name, char *at) {
    size_t i = 0;
    while (i < name.size()) {
        size_t run = i;
        while (run < name.size() && htmlEntity(name[run]).empty()) {
            ++run;
        }
        at = writeBytes(at, name.substr(i, run - i));
        if (run == name.size()) {
            break;
        }
        at = writeBytes(at, htmlEntity(name[run]));
        i = run + 1;
    }
    return at;
}

// A colon stays unescaped, so a name such as "a:b" would read as a scheme in the link target;
// "./" in front keeps the target relative.
bool needsDotSlash(std::string_view name) {
    return name.find(':') != std::string_view::npos;
}

size_t lineLength(const ListingEntry &entry, bool dotSlash) {
    const size_t slash = entry.isDirectory ? 1 : 0;
    return linkOpen.size() + (dotSlash ? 2 : 0) + escapedPathLength(entry.name) + slash +
           linkMiddle.size() + escapedHtmlLength(entry.name) + slash + linkClose.size();
}

// The first 16 bytes of a name as two big-endian words, zero-padded: comparing them orders names
// as unsigned bytes would, since a file name holds no NUL byte (so padding sorts a prefix first).
// Most names of one directory are told apart here without a call to memcmp.
struct SortKey {
    uint64_t high = 0;
    uint64_t low = 0;

    explicit SortKey(std::string_view name) {
        for (size_t i = 0; i < 16; ++i) {
            const uint64_t byte = i < name.size() ? static_cast<unsigned char>(name[i]) : 0;
            (i < 8 ? high : low) |= byte << (8 * (7 - i % 8));
        }
    }
};

struct Line {
    SortKey key;
    std::string_view name;
    bool isDirectory;
    bool dotSlash; // the link target needs "./" in front (see needsDotSlash)

    bool operator<(const Line &other) const {
        if (key.high != other.key.high) {
            return key.high < other.key.high;
        }
        if (key.low != other.key.low) {
            return key.low < other.key.low;
        }
        // The same first 16 bytes: the rest decides, and string_view compares as unsigned bytes.
        return name < other.name;
    }
};

} // namespace

void renderListing(const std::vector<ListingEntry> &entries, std::string &out) {
    thread_local std::vector<Line> lines;
    lines.clear();
    lines.reserve(entries.size());
    size_t total = head.size() + tail.size();
    for (const ListingEntry &entry : entries) {
        const bool dotSlash = needsDotSlash(entry.name);
        lines.push_back({SortKey(entry.name), entry.name, entry.isDirectory, dotSlash});
        total += lineLength(entry, dotSlash);
    }
    std::sort(lines.begin(), lines.end());

    const size_t start = out.size();
    out.resize(start + total);
    char *at = writeBytes(out.data() + start, head);
    for (const Line &line : lines) {
        at = writeBytes(at, linkOpen);
        if (line.dotSlash) {
            at = writeBytes(at, "./");
        }
        at = writePath(line.name, at);
        if (line.isDirectory) {
            *at++ = '/';
        }
        at = writeBytes(at, linkMiddle);
        at = writeHtml(line.name, at);
        if (line.isDirectory) {
            *at++ = '/';
        }
        at = writeBytes(at, linkClose);
    }
    writeBytes(at, tail);
    // The lines of a large directory are not kept for the next listing.
    constexpr size_t keptLines = size_t{64} * 1024 / sizeof(Line);
    if (lines.capacity() > keptLines) {
        std::vector<Line>().swap(lines);
    }
}

} // namespace web
