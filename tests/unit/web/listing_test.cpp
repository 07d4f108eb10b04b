/*
 * Checks the HTML directory listing in its two forms, a whole page appended to a string and the
 * same page handed out piece by piece, and the byte count that limits how much such pages may hold
 * at once. The first test fixes order and escaping against literal text; the test of many pieces
 * then builds its expectation with the one-string renderer. Helpers number and shuffle entries,
 * collect them, and drain a page while checking each piece. The budget tests follow the count
 * through charges and releases, first on one thread and then on four.
 */
#include "web/listing.h"

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using web::ListingBody;
using web::ListingBudget;
using web::ListingEntry;

TEST(Listing, RendersSortedEscapedLines) {
    struct Row {
        std::string_view description;
        std::vector<ListingEntry> entries;
        std::string_view lines; // between "<pre>\n" and "</pre>\n"
    };
    // Target and visible text follow different rules: a space is %20 in the target but stays a
    // space in the text, while an ampersand becomes an entity in both.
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
        // The text already in the string must survive, because the renderer appends and does not
        // clear.
        std::string out = "prefix|";
        web::renderListing(entries, out);
        EXPECT_EQ(out, "prefix|<pre>\n" + std::string(row.lines) + "</pre>\n");
    }
}

// The page a generator makes, piece by piece, checking the bound on each piece on the way.
std::string drain(ListingBody &page, size_t &pieces) {
    std::string out;
    pieces = 0;
    // Each piece is appended to the result before the next is asked for, so nothing here depends
    // on how long a piece's bytes stay valid.
    for (auto piece = page.next(); !piece.isEnd(); piece = page.next()) {
        ++pieces;
        const bool oneLine = std::count(piece.bytes.begin(), piece.bytes.end(), '\n') == 1;
        // A piece may pass the bound only when it is a single line: a name of 70000 letters,
        // written twice, makes a line of 140016 bytes.
        EXPECT_TRUE(piece.bytes.size() <= ListingBody::pieceBytes || oneLine)
            << "a piece of " << piece.bytes.size() << " bytes";
        EXPECT_EQ(piece.length, 0);
        out.append(piece.bytes);
    }
    EXPECT_TRUE(page.next().isEnd()) << "the end stays the end";
    return out;
}

// Entries go in as given, unsorted, so the order of the page has to come from the listing code and
// not from this helper.
web::ListingEntries collect(const std::vector<ListingEntry> &entries) {
    web::ListingEntries collected;
    for (const ListingEntry &entry : entries) {
        collected.add(entry.name, entry.isDirectory);
    }
    return collected;
}

// Sorted by unsigned bytes as they are numbered, escapes in every line, given shuffled.
std::vector<ListingEntry> numbered(size_t count, std::string_view suffix) {
    std::vector<ListingEntry> entries;
    for (size_t i = 0; i < count; ++i) {
        std::string number = std::to_string(i);
        // Padding to six digits makes text order equal number order: 42 becomes 000042. The count
        // must not pass 1000000, since a seven-digit number would wrap the unsigned subtraction
        // and make the insert throw.
        number.insert(0, 6 - number.size(), '0');
        entries.push_back({number + std::string(suffix), i % 3 == 0});
    }
    std::shuffle(entries.begin(), entries.end(), std::mt19937(5));
    return entries;
}

TEST(Listing, GeneratorMakesThePageInBoundedPiecesOfTheDeclaredLength) {
    struct Row {
        std::string_view description;
        std::vector<ListingEntry> entries;
        // With 3000 names a file's line takes 80 bytes and a directory's 82, so the page has
        // 242013 bytes. The long name needs three pieces: the opening tag with "a", the long line
        // alone, then "z" with the closing tag.
        size_t pieces;
    };
    const Row rows[] = {
        {"empty directory", {}, 1},
        {"names needing escapes", {{"a&b <c>.txt", false}, {"x:y", true}, {"\"q'\xFF", false}}, 1},
        {"a page of many pieces", numbered(3000, " & <more>:.txt"), 4},
        {"a name longer than a piece goes alone",
         {{std::string(70000, 'n'), false}, {"a", false}, {"z", false}},
         3},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.description);
        // The page of all entries is the lines of each entry alone, in order: whatever the
        // pieces, no line is lost, doubled or cut.
        std::vector<ListingEntry> sorted = row.entries;
        // Strings compare as unsigned bytes even where char is signed, which is the order the page
        // must have.
        std::sort(sorted.begin(), sorted.end(),
                  [](const ListingEntry &a, const ListingEntry &b) { return a.name < b.name; });
        std::string expected = "<pre>\n";
        for (const ListingEntry &entry : sorted) {
            std::string alone;
            web::renderListing({entry}, alone);
            // Cuts the 6 bytes of the opening line and the 7 of the closing one off a page of one
            // entry, leaving just that entry's line.
            expected.append(alone, 6, alone.size() - 6 - 7);
        }
        expected += "</pre>\n";
        std::string whole;
        web::renderListing(row.entries, whole);
        EXPECT_EQ(whole, expected);

        // Declared before the page so that it outlives it: the page gives its bytes back to the
        // budget when it ends.
        ListingBudget budget;
        ListingBody page(collect(row.entries), budget);
        size_t pieces = 0;
        const std::string made = drain(page, pieces);
        // Asked after draining, the length must still be that of the whole page, not of what is
        // left.
        EXPECT_EQ(page.length(), static_cast<int64_t>(made.size()));
        EXPECT_EQ(made, expected);
        EXPECT_EQ(pieces, row.pieces);
    }
}

TEST(Listing, PageOfExactlyOnePieceComesInOne) {
    // "<" + n bytes of "a" makes a line of 2n + 23 bytes, and a page of 2n + 36: one piece just
    // full, then with a second line of 18 bytes after it, more than one.
    const std::string name = "<" + std::string((ListingBody::pieceBytes - 36) / 2, 'a');
    for (bool second : {false, true}) {
        std::vector<ListingEntry> entries = {{name, false}};
        if (second) {
            entries.push_back({"b", false});
        }
        ListingBudget budget;
        ListingBody page(collect(entries), budget);
        EXPECT_EQ(page.length(), static_cast<int64_t>(ListingBody::pieceBytes + (second ? 18 : 0)));
        size_t pieces = 0;
        drain(page, pieces);
        EXPECT_EQ(pieces > 1, second);
    }
}

TEST(ListingBudget, CountsPagesAliveAndCallsBackWhenRoomReturns) {
    ListingBudget budget(100);
    int calls = 0;
    bool roomInCallback = false;
    const uint64_t handle = budget.onRoom([&] {
        ++calls;
        roomInCallback = budget.hasRoom();
    });
    budget.charge(60);
    EXPECT_TRUE(budget.hasRoom());
    // Room means strictly below the limit: 60 + 40 = 100 leaves none, and releasing 1 gives 99 and
    // room again.
    budget.charge(40);
    EXPECT_FALSE(budget.hasRoom()) << "at the limit";
    budget.release(1);
    EXPECT_TRUE(budget.hasRoom());
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(roomInCallback) << "the count is free while the callback runs";
    budget.release(20);
    EXPECT_EQ(calls, 1) << "only the release that crosses the limit calls back";
    // The count goes from 79 to 579, then to 179, still over 100; the next release brings it back
    // to 79 and makes the second call.
    budget.charge(500);
    budget.release(400);
    EXPECT_EQ(calls, 1) << "still above";
    budget.release(100);
    EXPECT_EQ(calls, 2);
    budget.forget(handle);
    // Going from 79 to 179 and back crosses the limit again, so only the forgotten handle keeps
    // the callback silent.
    budget.charge(100);
    budget.release(100);
    EXPECT_EQ(calls, 2) << "forgotten";
    EXPECT_EQ(budget.used(), 79);

    // A page is counted from its making to its end, and counted whole.
    ListingBudget pages;
    {
        ListingBody page(collect(numbered(2000, "-entry.txt")), pages);
        // A lower bound, not an exact figure: each name alone has 6 digits and 10 bytes of suffix,
        // and room for one piece is counted on top of the entries.
        EXPECT_GE(pages.used(),
                  2000 * (6 + 10 + 8) + static_cast<int64_t>(ListingBody::pieceBytes));
        size_t pieces = 0;
        drain(page, pieces);
    }
    EXPECT_EQ(pages.used(), 0);
}

TEST(ListingBudget, ManyThreadsChargeReleaseAndForgetWithoutLosingACount) {
    // Four threads of 300 bytes each against a limit of 1000 cross it back and forth, so the
    // callbacks run while one of them is forgotten (which ThreadSanitizer watches).
    ListingBudget budget(1000);
    // Atomic because releases on several threads may run the callbacks at the same time.
    std::atomic<int> calls = 0;
    // The handle is dropped, so this callback stays registered to the end and is the one counted
    // last.
    budget.onRoom([&] { ++calls; });
    const uint64_t forgotten = budget.onRoom([&] { ++calls; });
    std::vector<std::thread> threads;
    // Three charges make 900, still below the limit; only all four together make 1200, and the
    // release back to 900 is the crossing. How often that happens depends on scheduling, so no
    // number of calls is expected here.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                budget.charge(300);
                budget.release(300);
            }
        });
    }
    budget.forget(forgotten);
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(budget.used(), 0);
    EXPECT_TRUE(budget.hasRoom());
    // With the threads joined the count is back at zero, so charging and releasing 1000 crosses
    // once. A forgotten callback still registered would make the difference 2.
    const int before = calls;
    budget.charge(1000);
    budget.release(1000);
    EXPECT_EQ(calls, before + 1) << "the one callback left";
}

} // namespace
