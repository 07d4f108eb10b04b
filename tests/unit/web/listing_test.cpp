#include "web/listing.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

using web::ListingEntry;

TEST(Listing, RendersSortedEscapedLines) {
    struct Row {
        std::string_view description;
        std::vector<ListingEntry> entries;
        std::string_view lines; // between "<pre>\n" and "</pre>\n"
    };
    const Row rows[] = {
        {"empty directory", {}, ""},
        {"unsigned byte order: upper case first, prefix first, high bytes last",
         {{"a.txt", false}, {"\xC3\xA9", false}, {"B", false}, {"a", false}},
         "<a href=\"B\">B</a>\n"
         "<a href=\"a\">a</a>\n"
         "<a href=\"a.txt\">a.txt</a>\n"
         "<a href=\"%C3%A9\">\xC3\xA9</a>\n"},
        {"names that share their first 16 bytes: the rest decides, as unsigned bytes",
         {{"0123456789abcdefa", false},
          {"0123456789abcdef\xC3\xA9", false},
          {"0123456789abcdefZ", false},
          {"0123456789abcdef", false},
          {"0123456789abcdefB", false}},
         "<a href=\"0123456789abcdef\">0123456789abcdef</a>\n"
         "<a href=\"0123456789abcdefB\">0123456789abcdefB</a>\n"
         "<a href=\"0123456789abcdefZ\">0123456789abcdefZ</a>\n"
         "<a href=\"0123456789abcdefa\">0123456789abcdefa</a>\n"
         "<a href=\"0123456789abcdef%C3%A9\">0123456789abcdef\xC3\xA9</a>\n"},
        {"a colon gets ./ so it cannot read as a scheme",
         {{"a:b", false}, {"c:", true}},
         "<a href=\"./a:b\">a:b</a>\n"
         "<a href=\"./c:/\">c:/</a>\n"},
        {"directory with a space", {{"my docs", true}}, "<a href=\"my%20docs/\">my docs/</a>\n"},
        {"ampersand is an entity in the target too, so names that read as entities keep apart",
         {{"x&y.txt", false}, {"R&amp;D.txt", false}, {"x&lt.txt", false}},
         "<a href=\"R&amp;amp;D.txt\">R&amp;amp;D.txt</a>\n"
         "<a href=\"x&amp;lt.txt\">x&amp;lt.txt</a>\n"
         "<a href=\"x&amp;y.txt\">x&amp;y.txt</a>\n"},
        {"quotes, angle brackets and a non-ASCII byte",
         {{"\"q'<b>\xFF", false}},
         "<a href=\"%22q%27%3Cb%3E%FF\">&#34;q&#39;&lt;b&gt;\xFF</a>\n"},
        {"bytes outside the safe set are escaped, the safe ones stay",
         {{"?#%\x01\x7F", false}, {"-._~$&+,;=@09AZaz", false}},
         "<a href=\"-._~$&amp;+,;=@09AZaz\">-._~$&amp;+,;=@09AZaz</a>\n"
         "<a href=\"%3F%23%25%01%7F\">?#%\x01\x7F</a>\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.description);
        std::vector<ListingEntry> entries = row.entries;
        std::string out = "prefix|";
        web::renderListing(entries, out);
        EXPECT_EQ(out, "prefix|<pre>\n" + std::string(row.lines) + "</pre>\n");
    }
}

} // namespace
