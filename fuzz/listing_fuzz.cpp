// Directory listings under arbitrary names: the input split at NUL bytes, each piece one entry,
// a directory when its first byte is odd (that byte is not part of the name). Reads the page back
// and checks that it names every entry once, in byte order, with a link that decodes to the name.
#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/property.h"
#include "web/listing.h"
#include "web/url.h"

namespace {

using fuzz::require;

// Consumes expected from the front of page.
void expect(std::string_view &page, std::string_view expected, const char *what) {
    require(page.starts_with(expected), what);
    page.remove_prefix(expected.size());
}

std::string unescapeHtml(std::string_view text) {
    constexpr std::string_view entities[][2] = {
        {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&#34;", "\""}, {"&#39;", "'"}};
    std::string out;
    while (!text.empty()) {
        bool matched = false;
        for (const auto &[entity, byte] : entities) {
            if (text.starts_with(entity)) {
                out += byte;
                text.remove_prefix(entity.size());
                matched = true;
                break;
            }
        }
        require(matched || text[0] != '&', "every & in a name starts an entity");
        if (!matched) {
            out += text[0];
            text.remove_prefix(1);
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<web::ListingEntry> entries;
    std::set<std::string_view> names;
    for (std::string_view piece : fuzz::splitAt(fuzz::asText(data, size), '\0')) {
        // Names within one directory are distinct; a repeated one is dropped.
        if (!piece.empty() && names.insert(piece.substr(1)).second) {
            entries.push_back({std::string(piece.substr(1)), (piece[0] & 1) != 0});
        }
    }
    std::vector<web::ListingEntry> expected = entries;
    std::sort(expected.begin(), expected.end(),
              [](const auto &a, const auto &b) { return a.name < b.name; });

    std::string out = "before";
    web::renderListing(entries, out);
    std::string_view page = out;
    expect(page, "before<pre>\n", "the page opens after what was there");
    for (const web::ListingEntry &entry : expected) {
        expect(page, "<a href=\"", "each entry is a link");
        const size_t hrefEnd = page.find('"');
        require(hrefEnd != std::string_view::npos, "a link target ends");
        const std::string_view href = page.substr(0, hrefEnd);
        page.remove_prefix(hrefEnd);
        expect(page, "\">", "a link target is closed");
        const size_t textEnd = page.find('<');
        require(textEnd != std::string_view::npos, "a link text ends");
        const std::string text = unescapeHtml(page.substr(0, textEnd));
        page.remove_prefix(textEnd);
        expect(page, "</a>\n", "a link is closed");

        const std::string slash = entry.isDirectory ? "/" : "";
        require(text == entry.name + slash, "the link text is the name, in byte order");
        std::string target;
        // An attribute value is HTML text first: its entities are read before the URL is.
        require(web::percentDecode(unescapeHtml(href), target), "a link target decodes");
        const bool hasColon = entry.name.find(':') != std::string::npos;
        require(target == (hasColon ? "./" : "") + entry.name + slash,
                "a link target decodes to the name");
        std::string escaped;
        web::appendEscapedPath(entry.name, escaped);
        require(unescapeHtml(href) == (hasColon ? "./" : "") + escaped + slash,
                "a link target is escaped as redirects are, then as HTML");
    }
    expect(page, "</pre>\n", "the page closes");
    require(page.empty(), "nothing follows the page");
    return 0;
}
