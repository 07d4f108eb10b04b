#include "web/mime.h"

#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using namespace std::literals;
using Rows = std::vector<std::pair<std::string, std::string>>;

TEST(Mime, ParsesTypesFile) {
    struct Row {
        std::string_view description;
        std::string text;
        Rows rows;
    };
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
        char path[] = "/tmp/mime_test_XXXXXX";
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, row.text.data(), row.text.size()),
                  static_cast<ssize_t>(row.text.size()));
        close(fd);
        web::ExtensionTable table;
        web::addTypesFile(path, table);
        std::remove(path);

        const Rows parsed = web::parseTypesFile(row.text);
        EXPECT_GE(parsed.size(), 4000u);
        for (const auto &[extension, type] : parsed) {
            ASSERT_EQ(table.find(extension), type) << extension;
        }
        EXPECT_EQ(table.find(row.absent), "") << "registered past the end of the file";
    }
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
    table.add("." + repeated("\xE2\xB1\xA5", 200), "a/heap-grows");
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
    for (const Row &row : rows) {
        SCOPED_TRACE(row.lookup);
        EXPECT_EQ(table.find(row.lookup), row.type);
    }
}

TEST(Mime, LowerCasesExtensions) {
    struct Row {
        std::string_view text;
        std::string_view lower;
    };
    const Row rows[] = {
        {".JPG", ".jpg"},
        {".A-Z_09", ".a-z_09"},
        {"\xC3\x80\xC3\x96\xC3\x98\xC3\x9E", "\xC3\xA0\xC3\xB6\xC3\xB8\xC3\xBE"}, // ÀÖØÞ
        {"\xC3\x97\xC3\x9F", "\xC3\x97\xC3\x9F"},                                 // × ß stay
        {"\xC4\xB0", "i"},                        // capital I with dot
        {"\xC5\xB8", "\xC3\xBF"},                 // Ÿ → ÿ
        {"\xC4\xB9\xC5\x81", "\xC4\xBA\xC5\x82"}, // Ĺ Ł: odd-aligned pairs
        {"\xCE\x86\xCE\x91\xCE\xA3\xCE\xA9", "\xCE\xAC\xCE\xB1\xCF\x83\xCF\x89"}, // ΆΑΣΩ
        {"\xD0\x81\xD0\x90\xD0\xAF\xD3\x80", "\xD1\x91\xD0\xB0\xD1\x8F\xD3\x8F"}, // ЁАЯӀ
        {"\xE2\x84\xAA\xE2\x84\xA6", "k\xCF\x89"},          // Kelvin sign, Ohm sign
        {"\xEF\xBC\xA1", "\xEF\xBD\x81"},                   // full-width A
        {".\xE2\x85\xAB", ".\xE2\x85\xBB"},                 // Roman numeral twelve
        {".\xE1\xBC\x88", ".\xE1\xBC\x80"},                 // Greek Extended alpha with psili
        {".\xF0\x90\x90\x80", ".\xF0\x90\x90\xA8"},         // Deseret long I
        {".\xE2\x92\xB6", ".\xE2\x93\x90"},                 // circled A
        {".\xE1\x82\xA0", ".\xE2\xB4\x80"},                 // Georgian An
        {".\xC8\xBA\xC8\xBE", ".\xE2\xB1\xA5\xE2\xB1\xA6"}, // two bytes become three
        {"\xC3", "\xC3"},                                   // truncated sequence
        {"\xC3(A", "\xC3(a"},                               // lead byte without continuation
        {"\xC0\x81", "\xC0\x81"},                           // overlong form
        {"\xED\xA0\x80", "\xED\xA0\x80"},                   // surrogate
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(web::lowerCaseExtension(row.text), row.lower);
    }
}

TEST(Mime, ProcessTableHasBuiltInRowsAndFoldsCase) {
    EXPECT_EQ(web::contentTypeByExtension(".JPG"), "image/jpeg");
    EXPECT_EQ(web::contentTypeByExtension(".jpg"), "image/jpeg");
    EXPECT_EQ(web::contentTypeByExtension(".png"), "image/png");
    EXPECT_EQ(web::contentTypeByExtension(".no-such-extension"), "");
    EXPECT_EQ(web::contentTypeByExtension(""), "");
}

std::span<const unsigned char> asBytes(std::string_view text) {
    return {reinterpret_cast<const unsigned char *>(text.data()), text.size()};
}

TEST(Mime, SniffsSignatures) {
    constexpr std::string_view html = "text/html; charset=utf-8";
    constexpr std::string_view text = "text/plain; charset=utf-8";
    constexpr std::string_view binary = "application/octet-stream";
    const std::string eot = std::string(34, '\x7F') + "LP";
    struct Row {
        std::string_view description;
        std::string data;
        std::string_view type;
    };
    const Row rows[] = {
        {"doctype", "<!DOCTYPE HTML>", html},
        {"lower-case doctype after white space", " \t\r\n\f<!doctype html>", html},
        {"html", "<HtMl lang=en>", html},
        {"head", "<head>", html},
        {"script", "<script>", html},
        {"iframe", "<iframe>", html},
        {"h1", "<h1>", html},
        {"div", "<div>", html},
        {"font", "<font>", html},
        {"table", "<table>", html},
        {"a", "<a href=x>", html},
        {"style", "<style>", html},
        {"title", "<title>", html},
        {"b", "<b>", html},
        {"body", "<body>", html},
        {"br", "<br>", html},
        {"p", "<p>", html},
        {"comment", "<!-- x -->", html},
        {"tag needs a following byte", "<html", text},
        {"tag needs space or >", "<htmlx>", text},
        {"tab does not end a tag", "<p\t>", text},
        {"xml", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
        {"xml after white space", "\n  <?xml", "text/xml; charset=utf-8"},
        {"xml is case-sensitive", "<?XML", text},
        {"pdf", "%PDF-1.7", "application/pdf"},
        {"exact prefixes do not skip white space", " %PDF-1.7", text},
        {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
        {"utf-16be",
         "\xFE\xFF\x00"
         "a"s,
         "text/plain; charset=utf-16be"},
        {"utf-16le",
         "\xFF\xFE"
         "a\x00"s,
         "text/plain; charset=utf-16le"},
        {"utf-8 mark", "\xEF\xBB\xBFhi", text},
        {"icon", "\x00\x00\x01\x00\x01"s, "image/x-icon"},
        {"cursor", "\x00\x00\x02\x00\x01"s, "image/x-icon"},
        {"bmp", "BM6", "image/bmp"},
        {"gif87a", "GIF87a", "image/gif"},
        {"gif89a", "GIF89a", "image/gif"},
        {"webp, size bytes masked out", "RIFF\x12\x34\x56\x78WEBPVP8 "s, "image/webp"},
        {"png", "\x89PNG\r\n\x1A\n", "image/png"},
        {"jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
        {"snd", ".snd", "audio/basic"},
        {"aiff",
         "FORM\x00\x00\x00\x10"
         "AIFF"s,
         "audio/aiff"},
        {"mp3", "ID3\x04", "audio/mpeg"},
        {"ogg", "OggS\x00\x02"s, "application/ogg"},
        {"midi", "MThd\x00\x00\x00\x06\x00"s, "audio/midi"},
        {"avi",
         "RIFF\x00\x10\x00\x00"
         "AVI LIST"s,
         "video/avi"},
        {"wave", "RIFF\xFF\xFF\xFF\xFFWAVEfmt "s, "audio/wave"},
        {"mp4, brand at 8",
         "\x00\x00\x00\x18"
         "ftypmp42\x00\x00\x00\x00isommp42"s,
         "video/mp4"},
        {"mp4, brand at 16",
         "\x00\x00\x00\x14"
         "ftypisom\x00\x00\x02\x00mp41"s,
         "video/mp4"},
        {"mp4 brand only at 12 is the minor version",
         "\x00\x00\x00\x14"
         "ftypisommp41iso2"s,
         binary},
        {"mp4 box larger than the data",
         "\x00\x00\x00\x20"
         "ftypmp42\x00\x00\x00\x00isom"s,
         binary},
        {"mp4 box size not a multiple of 4",
         "\x00\x00\x00\x15"
         "ftypmp42\x00\x00\x00\x00isom\x00"s,
         binary},
        {"webm", "\x1A\x45\xDF\xA3", "video/webm"},
        {"embedded font, first 34 bytes masked out", eot, "application/vnd.ms-fontobject"},
        {"ttf", "\x00\x01\x00\x00\x00"s, "font/ttf"},
        {"otf", "OTTO", "font/otf"},
        {"collection", "ttcf", "font/collection"},
        {"woff", "wOFF", "font/woff"},
        {"woff2", "wOF2", "font/woff2"},
        {"gzip", "\x1F\x8B\x08", "application/x-gzip"},
        {"zip", "PK\x03\x04", "application/zip"},
        {"rar 4", "Rar!\x1A\x07\x00"s, "application/x-rar-compressed"},
        {"rar 5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
        {"wasm",
         "\x00"
         "asm\x01\x00\x00\x00"s,
         "application/wasm"},
        {"empty", "", text},
        {"white space only", " \n", text},
        {"text with escape and high bytes", "a\x1B[1m\x7F\xC3\xA9", text},
        {"a NUL byte is binary", "abc\x00"s, binary},
        {"a control byte is binary", "abc\x0B", binary},
        {"NUL just inside the 512-byte window", std::string(511, 'a') + '\0', binary},
        {"NUL just outside the 512-byte window", std::string(512, 'a') + '\0', text},
        {"tag beyond the window", std::string(512, ' ') + "<html>", text},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.description);
        EXPECT_EQ(web::sniffContentType(asBytes(row.data)), row.type);
    }
}

} // namespace
