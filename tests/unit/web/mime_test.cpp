/*
 * Checks how file extensions are mapped to content types, from the text of a types file to the
 * final lookup. The parser is tested on literal text first, then serves as the reference for the
 * reader that fills a table from a real file. A table built by hand shows which registration wins
 * and how lookups fall back to lower case. The last test asks the process-wide table, which the
 * tests here never fill themselves.
 */
#include "web/mime.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using namespace std::literals;
using Rows = std::vector<std::pair<std::string, std::string>>;

// Expected extensions carry the leading dot that the file's text lacks. Rows are compared as a
// sequence, so order and duplicates count too: the two types for "a" must both come out, first one
// first.
TEST(Mime, ParsesTypesFile) {
    struct Row {
        std::string_view description;
        std::string text;
        Rows rows;
    };
    // The extension alone is 71680 bytes, past the 65536 a line may have. Placed between two good
    // lines, it shows that earlier rows are kept and later ones are lost.
    const std::string longLine = "a/long " + std::string(70 * 1024, 'y') + "\n";
    const Row rows[] = {
        {"comment lines and short lines are skipped",
         "# image/png png\n#image/gif gif\napplication/json\n\n   \nimage/png png\n",
         {{".png", "image/png"}}},
        {"several extensions, runs of white space, CRLF, last line without newline",
         "image/jpeg\tjpeg  jpg\t jpe\r\nimage/gif gif",
         {{".jpeg", "image/jpeg"},
          {".jpg", "image/jpeg"},
          {".jpe", "image/jpeg"},
          {".gif", "image/gif"}}},
        {"a field beginning with # ends the line",
         "image/png png #apng\nimage/gif gif#x #y gifx\n",
         {{".png", "image/png"}, {".gif#x", "image/gif"}}},
        {"types that are not media types are ignored",
         "image x\n/png x\nimage/ x\nim@ge/png x\nimage/png; x\nimage/png;a x\nimage/png;=b x\n"
         "image/png;a=\"b x\nimage/png/x x\nimage/svg+xml;a=b;c=\"d\\\"e\" svg\n",
         {{".svg", "image/svg+xml;a=b;c=\"d\\\"e\""}}},
        {"text types get a charset unless they have one",
         "text/plain txt\ntext/x-a;charset=latin1 a\ntext/x-b;CharSet=\"x\" b\n"
         "text/x-c;format=flowed c\napplication/x-d d\n",
         {{".txt", "text/plain; charset=utf-8"},
          {".a", "text/x-a;charset=latin1"},
          {".b", "text/x-b;CharSet=\"x\""},
          {".c", "text/x-c;format=flowed; charset=utf-8"},
          {".d", "application/x-d"}}},
        {"extensions keep their case; duplicates stay in file order",
         "image/jpeg JPG\nimage/x-a a\nimage/x-b a\n",
         {{".JPG", "image/jpeg"}, {".a", "image/x-a"}, {".a", "image/x-b"}}},
        {"a line over 64 KiB ends the file", "a/b x\n" + longLine + "a/c z\n", {{".x", "a/b"}}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.description);
        EXPECT_EQ(web::parseTypesFile(row.text), row.rows);
    }
}

// The reader reads in chunks; lines that cross a chunk boundary and the over-long line rule
// must come out as the parser reads the same text whole.
TEST(Mime, TypesFileReaderAgreesWithParser) {
    std::string lines;
    for (int i = 0; i < 2000; ++i) { // about 40 KB: several read chunks
        // Each line registers its number under a small and a capital letter with the same type.
        // The two share one lower-case key, so a lookup of either gives that type whichever was
        // added last. Some lines end in CRLF, so that a chunk boundary may also fall near a
        // carriage return.
        lines += "x/t" + std::to_string(i) + " e" + std::to_string(i) + " E" + std::to_string(i) +
                 (i % 3 == 0 ? "\r\n" : "\n");
    }
    struct Row {
        std::string_view description;
        std::string text;
        std::string absent; // an extension that must not be registered
    };
    const Row rows[] = {
        {"last line without a newline", lines + "x/last last", ".nothing"},
        {"over-long line ends the file", lines + "x/long " + std::string(70000, 'y') + "\nx/z z\n",
         ".z"},
        {"over-long last line without a newline", lines + "x/long " + std::string(70000, 'y'),
         "." + std::string(70000, 'y')},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.description);
        // A writable array, because mkstemp puts the chosen name in place of the X's.
        char path[] = "/tmp/mime_test_XXXXXX";
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        // One write must take the whole text; a short one would leave a file that differs from
        // what the parser is given.
        ASSERT_EQ(write(fd, row.text.data(), row.text.size()),
                  static_cast<ssize_t>(row.text.size()));
        close(fd);
        web::ExtensionTable table;
        web::addTypesFile(path, table);
        // Removed before the checks, so that a failed assertion below leaves no file behind.
        std::remove(path);

        const Rows parsed = web::parseTypesFile(row.text);
        // Keeps the loop from passing on an empty result: 2000 lines with two extensions each give
        // 4000 rows, before any last line.
        EXPECT_GE(parsed.size(), 4000u);
        for (const auto &[extension, type] : parsed) {
            ASSERT_EQ(table.find(extension), type) << extension;
        }
        EXPECT_EQ(table.find(row.absent), "") << "registered past the end of the file";
    }
    // A file that cannot be opened is no error and leaves the table as it was.
    web::ExtensionTable untouched;
    web::addTypesFile("/nonexistent/mime.types", untouched);
    EXPECT_EQ(untouched.find(".e1"), "");
}

std::string repeated(std::string_view text, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        out += text;
    }
    return out;
}

// Adding registers the extension as written and also under its lower-case form, and the later one
// takes a shared key. After ".Foo" and ".FOO", ".Foo" still finds its exact row, but ".fOo" has
// none and falls back to ".foo", which ".FOO" now owns.
TEST(Mime, ExtensionTableTriesExactThenLowerCase) {
    web::ExtensionTable table;
    table.add(".Foo", "a/exact");
    table.add(".FOO", "a/upper");
    table.add(".txt", "a/first");
    table.add(".txt", "a/second");
    table.add(".\xC3\x89T\xC3\x89", "a/accent"); // ".ÉTÉ"
    table.add(".\xE2\x85\xBB", "text/x-roman");  // small Roman numeral twelve
    table.add(".\xC8\xBA", "a/grows");           // lower-cases to three bytes
    // Keys that grow by half when lower-cased, built on the stack and on the heap.
    table.add("." + repeated("\xE2\xB1\xA5", 80), "a/stack-grows");
    // The lookup with 200 two-byte letters is 401 bytes long and its lower-case key 601; with 80
    // letters it is 161 and 241. A buffer sized by the lookup's own length would be too small.
    table.add("." + repeated("\xE2\xB1\xA5", 200), "a/heap-grows");
    // Long but of unchanged length when lower-cased, unlike the two keys above it.
    const std::string longExtension = "." + std::string(300, 'q');
    table.add(longExtension, "a/long");

    struct Row {
        std::string lookup;
        std::string_view type;
    };
    const Row rows[] = {
        {".Foo", "a/exact"},
        {".FOO", "a/upper"},
        {".foo", "a/upper"}, // the later registration owns the lower-case key
        {".fOo", "a/upper"},
        {".txt", "a/second"},
        {".TXT", "a/second"},
        {".\xC3\xA9t\xC3\xA9", "a/accent"},
        {".\xC3\x89t\xC3\xA9", "a/accent"},
        {"." + std::string(300, 'Q'), "a/long"},
        {".\xE2\x85\xAB", "text/x-roman"}, // capital Roman numeral twelve
        {".\xE2\xB1\xA5", "a/grows"},
        {".\xC8\xBA", "a/grows"},
        {"." + repeated("\xC8\xBA", 80), "a/stack-grows"},
        {"." + repeated("\xC8\xBA", 200), "a/heap-grows"},
        {".none", ""},
        {"", ""},
        {"txt", ""},
    };
    // Unknown extensions give an empty type, and so does "txt", because the keys include the dot.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.lookup);
        EXPECT_EQ(table.find(row.lookup), row.type);
    }
}

// An unknown or empty extension gives an empty string, not a default type, so choosing a fallback
// is left to the caller.
TEST(Mime, ProcessTableHasBuiltInRowsAndFoldsCase) {
    EXPECT_EQ(web::contentTypeByExtension(".JPG"), "image/jpeg");
    EXPECT_EQ(web::contentTypeByExtension(".jpg"), "image/jpeg");
    EXPECT_EQ(web::contentTypeByExtension(".png"), "image/png");
    EXPECT_EQ(web::contentTypeByExtension(".no-such-extension"), "");
    EXPECT_EQ(web::contentTypeByExtension(""), "");
}

} // namespace
