/*
 * Feeds short byte strings to web::sniffContentType and compares the content type it derives from
 * the bytes alone. One table holds the cases: signatures that must be recognised, near misses that
 * must not be, and data with no signature at all, which is reported as plain text or as binary.
 * asBytes turns the text of a row into the byte span the function takes. The rows share no state,
 * so they can be reordered or extended freely.
 */
#include "web/sniff.h"

#include <span>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

using namespace std::literals;

std::span<const unsigned char> asBytes(std::string_view text) {
    // The span only borrows the characters, so the text has to live until the call that uses it
    // has returned. Reading char data through unsigned char is allowed by the aliasing rules.
    return {reinterpret_cast<const unsigned char *>(text.data()), text.size()};
}

// HTML and XML signatures may follow white space, exact prefixes such as %PDF- may not. HTML tags
// match in any case but need a space or '>' after the name, so "<html" at the end of the data and
// "<p\t>" are both plain text.
TEST(Sniff, SniffsSignatures) {
    constexpr std::string_view html = "text/html; charset=utf-8";
    constexpr std::string_view text = "text/plain; charset=utf-8";
    constexpr std::string_view binary = "application/octet-stream";
    // The marker LP sits at offset 34. The filler byte 0x7F counts as text, so without the
    // signature this row would come out as plain text, not as binary.
    const std::string eot = std::string(34, '\x7F') + "LP";
    struct Row {
        std::string_view description;
        // An owning string, because many signatures contain NUL bytes. Those rows need the s
        // suffix, since a plain literal would end at its first NUL. Some literals are split in two
        // because a hex escape swallows any hex digit that follows: "\x00a" would be one
        // character.
        std::string data;
        std::string_view type;
    };
    // For mp4 the first four bytes are the box size, which must be a multiple of 4 and fit the
    // data: 0x18 is 24 and matches the 24 bytes given, 0x20 is 32 but only 20 follow, and 0x15 is
    // 21. Brands are looked for at offset 8 and from 16 on, skipping 12. The failed mp4 rows end
    // as binary because of their NUL bytes. Only the first 512 bytes count: a NUL at index 511
    // makes the data binary, one at index 512 goes unseen.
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
        // The comparison is on the full type, parameters included, so a missing charset fails as
        // well.
        EXPECT_EQ(web::sniffContentType(asBytes(row.data)), row.type);
    }
}

} // namespace
