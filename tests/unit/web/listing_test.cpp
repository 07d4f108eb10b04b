#include "web/listing.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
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

// The body of a page of entries, every byte of it charged to budget.
std::unique_ptr<ListingBody> makeBody(const std::vector<ListingEntry> &entries,
                                      ListingBudget &budget, uint64_t versionKey = 0,
                                      web::ModTime modified = {}) {
    web::ListingEntries collected;
    web::ListingCharge charge(budget);
    for (const ListingEntry &entry : entries) {
        EXPECT_TRUE(collected.add(entry.name, entry.isDirectory, charge));
    }
    auto page = web::ListingPage::make(std::move(collected), std::move(charge), versionKey,
                                       modified, std::chrono::system_clock::now());
    EXPECT_TRUE(page.has_value());
    return ListingBody::make(std::move(*page), budget);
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
        std::sort(sorted.begin(), sorted.end(),
                  [](const ListingEntry &a, const ListingEntry &b) { return a.name < b.name; });
        std::string expected = "<pre>\n";
        for (const ListingEntry &entry : sorted) {
            std::string alone;
            web::renderListing({entry}, alone);
            expected.append(alone, 6, alone.size() - 6 - 7);
        }
        expected += "</pre>\n";
        std::string whole;
        web::renderListing(row.entries, whole);
        EXPECT_EQ(whole, expected);

        ListingBudget budget;
        auto page = makeBody(row.entries, budget);
        size_t pieces = 0;
        const std::string made = drain(*page, pieces);
        EXPECT_EQ(page->length(), static_cast<int64_t>(made.size()));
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
        auto page = makeBody(entries, budget);
        EXPECT_EQ(page->length(),
                  static_cast<int64_t>(ListingBody::pieceBytes + (second ? 18 : 0)));
        size_t pieces = 0;
        drain(*page, pieces);
        EXPECT_EQ(pieces > 1, second);
    }
}

// A charge is granted while the count stays within the limit, or to the one listing the count
// holds; every release calls back, and none finds room in a full budget.
TEST(ListingBudget, GrantsWithinTheLimitOrAloneAndCallsBackOnRelease) {
    ListingBudget budget(100, 0);
    int calls = 0;
    bool roomInCallback = false;
    const uint64_t handle = budget.onRoom([&] {
        ++calls;
        roomInCallback = budget.hasRoomFor(1);
    });
    EXPECT_TRUE(budget.tryCharge(60, 0));
    EXPECT_FALSE(budget.tryCharge(50, 0)) << "past the limit";
    EXPECT_EQ(budget.used(), 60) << "a refusal takes nothing";
    EXPECT_TRUE(budget.tryCharge(40, 0));
    EXPECT_FALSE(budget.hasRoomFor(0)) << "full";
    budget.release(1);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(roomInCallback) << "the count is free while the callback runs";
    EXPECT_FALSE(budget.hasRoomFor(2));
    budget.release(99);
    budget.forget(handle);
    budget.release(0);
    EXPECT_EQ(calls, 2) << "forgotten";

    EXPECT_TRUE(budget.tryCharge(500, 0)) << "alone, a page larger than the limit";
    EXPECT_TRUE(budget.tryCharge(10, 500)) << "still alone";
    EXPECT_FALSE(budget.tryCharge(10, 0)) << "another listing beside it";
    EXPECT_FALSE(budget.hasRoomFor(1));
    budget.release(510);
    EXPECT_TRUE(budget.hasRoomFor(1000)) << "an empty budget has room for anything";

    // Past the limit, the reserve is for charges that may belong to a small listing.
    ListingBudget reserved(1000, 500);
    EXPECT_TRUE(reserved.tryCharge(1000, 0));
    EXPECT_TRUE(reserved.hasRoomFor(0)) << "a listing may begin on the reserve";
    EXPECT_FALSE(reserved.hasRoomFor(1)) << "one that waits for room waits for the limit's";
    EXPECT_FALSE(reserved.tryCharge(100, 0, web::ListingReserve::Unusable));
    EXPECT_TRUE(reserved.tryCharge(300, 0));
    EXPECT_FALSE(reserved.tryCharge(300, 0)) << "past the reserve";
    EXPECT_TRUE(reserved.tryCharge(200, 0));
    EXPECT_FALSE(reserved.hasRoomFor(0)) << "the reserve spent";
    ListingBudget roomy(0, 2 * web::smallListingBytes);
    ASSERT_TRUE(roomy.tryCharge(1, 0));
    EXPECT_FALSE(roomy.tryCharge(web::smallListingBytes + 1, 0)) << "no longer small";
    EXPECT_TRUE(roomy.tryCharge(web::smallListingBytes, 0));
}

// Every byte a page takes is charged before it is taken, and given back at its end: a folder
// read into a budget too small for it stops at the limit, and asks for more than it had.
TEST(ListingBudget, PagesAreChargedBeforeTheirMemoryIsTaken) {
    ListingBudget pages;
    {
        auto page = makeBody(numbered(2000, "-entry.txt"), pages);
        EXPECT_GE(pages.used(),
                  2000 * (6 + 10 + 8) + static_cast<int64_t>(ListingBody::pieceBytes));
        size_t pieces = 0;
        drain(*page, pieces);
    }
    EXPECT_EQ(pages.used(), 0);

    constexpr int64_t limit = 64 * 1024;
    ListingBudget small(limit, 0);
    ASSERT_TRUE(small.tryCharge(1, 0)); // another listing, so that this one is not alone
    web::ListingEntries entries;
    web::ListingCharge charge(small);
    size_t added = 0;
    for (const ListingEntry &entry : numbered(5000, "-entry.txt")) {
        if (!entries.add(entry.name, entry.isDirectory, charge)) {
            break;
        }
        ++added;
        ASSERT_LE(small.used(), limit);
    }
    EXPECT_GT(added, 0u);
    EXPECT_LT(added, 5000u);
    EXPECT_GT(charge.wanted() + 1, limit) << "the room it asks for is more than there is";
}

// A page longer than one piece is shared by the listings of its folder version while it lives,
// once the folder had been quiet before its read; a page of one piece, or of a folder changed
// just now, is not.
TEST(ListingBudget, PagesOfQuietFoldersAreSharedWhileTheyLive) {
    ListingBudget budget;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const web::ModTime recent{std::chrono::duration_cast<std::chrono::seconds>(now).count(), 0};
    const web::ModTime old{recent.seconds - 60, 0};
    const std::vector<ListingEntry> many = numbered(3000, "-entry.txt");
    {
        auto first = makeBody(many, budget, 7, old);
        auto second = ListingBody::make(budget.sharedPage(7), budget);
        ASSERT_NE(second, nullptr);
        size_t pieces = 0;
        EXPECT_EQ(drain(*second, pieces), drain(*first, pieces));
        EXPECT_EQ(budget.sharedPage(8), nullptr);
    }
    EXPECT_EQ(budget.sharedPage(7), nullptr) << "gone with its last listing";
    EXPECT_EQ(budget.used(), 0);
    auto changed = makeBody(many, budget, 9, recent);
    EXPECT_EQ(budget.sharedPage(9), nullptr);
    auto short_ = makeBody({{"a", false}}, budget, 10, old);
    EXPECT_EQ(budget.sharedPage(10), nullptr);
}

TEST(ListingBudget, ManyThreadsChargeReleaseAndForgetWithoutLosingACount) {
    // Four threads of 300 bytes each against a limit of 1000 are refused at times, and the
    // callbacks run while one of them is forgotten (which ThreadSanitizer watches).
    ListingBudget budget(1000, 0);
    std::atomic<int> calls = 0;
    budget.onRoom([&] { ++calls; });
    const uint64_t forgotten = budget.onRoom([&] { ++calls; });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                if (budget.tryCharge(300, 0)) {
                    budget.release(300);
                }
            }
        });
    }
    budget.forget(forgotten);
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(budget.used(), 0);
    const int before = calls;
    EXPECT_TRUE(budget.tryCharge(1000, 0));
    budget.release(1000);
    EXPECT_EQ(calls, before + 1) << "the one callback left";
}

} // namespace
