// Directory listing: sorts the entries and writes the "<pre>" page with escaped link targets and
// names. The output size is computed first, so the page is built with one reservation.
//
//   <pre>\n
//   <a href="ESCAPED-PATH">ESCAPED-HTML</a>\n      one line per entry, directories end in "/"
//   </pre>\n
#include "web/listing.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace web {
namespace {

constexpr std::string_view head = "<pre>\n";
constexpr std::string_view tail = "</pre>\n";
constexpr std::string_view linkOpen = "<a href=\"";
constexpr std::string_view linkMiddle = "\">";
constexpr std::string_view linkClose = "</a>\n";

constexpr std::array<bool, 256> pathSafeBytes = [] {
    std::array<bool, 256> safe{};
    for (int c = 'A'; c <= 'Z'; ++c) {
        safe[c] = safe[c + ('a' - 'A')] = true;
    }
    for (int c = '0'; c <= '9'; ++c) {
        safe[c] = true;
    }
    for (unsigned char c : std::string_view("-._~$&+,/:;=@")) {
        safe[c] = true;
    }
    return safe;
}();

bool isPathSafe(char c) {
    return pathSafeBytes[static_cast<unsigned char>(c)];
}

std::string_view htmlEntity(char c) {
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

size_t escapedPathLength(std::string_view name) {
    size_t length = 0;
    for (char c : name) {
        length += isPathSafe(c) ? 1 : 3;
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

void appendPath(std::string_view name, std::string &out) {
    constexpr std::string_view hex = "0123456789ABCDEF";
    for (char c : name) {
        if (isPathSafe(c)) {
            out.push_back(c);
        } else {
            const auto byte = static_cast<unsigned char>(c);
            out.push_back('%');
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 0xF]);
        }
    }
}

void appendHtml(std::string_view name, std::string &out) {
    for (char c : name) {
        const std::string_view entity = htmlEntity(c);
        if (entity.empty()) {
            out.push_back(c);
        } else {
            out.append(entity);
        }
    }
}

// A colon stays unescaped, so a name such as "a:b" would read as a scheme in the link target;
// "./" in front keeps the target relative.
bool needsDotSlash(std::string_view name) {
    return name.find(':') != std::string_view::npos;
}

size_t lineLength(const ListingEntry &entry) {
    const size_t slash = entry.isDirectory ? 1 : 0;
    return linkOpen.size() + (needsDotSlash(entry.name) ? 2 : 0) + escapedPathLength(entry.name) +
           slash + linkMiddle.size() + escapedHtmlLength(entry.name) + slash + linkClose.size();
}

} // namespace

void renderListing(std::vector<ListingEntry> &entries, std::string &out) {
    // std::string compares through char_traits<char>, which orders bytes as unsigned char.
    std::sort(entries.begin(), entries.end(),
              [](const ListingEntry &a, const ListingEntry &b) { return a.name < b.name; });

    size_t total = head.size() + tail.size();
    for (const ListingEntry &entry : entries) {
        total += lineLength(entry);
    }
    out.reserve(out.size() + total);

    out.append(head);
    for (const ListingEntry &entry : entries) {
        out.append(linkOpen);
        if (needsDotSlash(entry.name)) {
            out.append("./");
        }
        appendPath(entry.name, out);
        if (entry.isDirectory) {
            out.push_back('/');
        }
        out.append(linkMiddle);
        appendHtml(entry.name, out);
        if (entry.isDirectory) {
            out.push_back('/');
        }
        out.append(linkClose);
    }
    out.append(tail);
}

} // namespace web
