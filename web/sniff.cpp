// The signature table, matched in order; the last row (plain text) and the fallback (binary)
// make sure every input gets a type.
#include "web/sniff.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace web {
namespace {

using namespace std::string_view_literals;

// Selects the matcher in matches() and, with skipsWhitespace, whether it sees the data from its
// first byte or from the first byte that is not whitespace.
enum class SignatureKind { HtmlTag, Masked, Exact, Mp4Box, PlainText };

struct Signature {
    SignatureKind kind;
    std::string_view pattern;
    std::string_view mask; // empty: every bit compares
    bool skipsWhitespace;  // masked patterns only; HTML tags and plain text always skip it
    std::string_view type;
};

constexpr std::string_view htmlType = "text/html; charset=utf-8";

// The pattern's letters must be upper case: matching folds the data, not the pattern.
constexpr Signature htmlTag(std::string_view pattern) {
    return {SignatureKind::HtmlTag, pattern, {}, false, htmlType};
}
// Only the data is masked, so the pattern must hold zero bits wherever the mask does; otherwise
// the row could never match.
constexpr Signature masked(std::string_view pattern, std::string_view mask, std::string_view type,
                           bool skipsWhitespace = false) {
    return {SignatureKind::Masked, pattern, mask, skipsWhitespace, type};
}
constexpr Signature exact(std::string_view pattern, std::string_view type) {
    return {SignatureKind::Exact, pattern, {}, false, type};
}

// The font-object signature looks at bytes 34 and 35 only.
constexpr std::array<char, 36> eotPattern = [] {
    std::array<char, 36> bytes{};
    bytes[34] = 'L';
    bytes[35] = 'P';
    return bytes;
}();
// The zero bytes before 34 still count towards the length, so this row needs at least 36 bytes of
// data.
constexpr std::array<char, 36> eotMask = [] {
    std::array<char, 36> bytes{};
    bytes[34] = bytes[35] = '\xFF';
    return bytes;
}();

// Literals are split where a hexadecimal escape is followed by a letter that would extend it.
constexpr std::array<Signature, 52> signatures = {{
    htmlTag("<!DOCTYPE HTML"),
    htmlTag("<HTML"),
    htmlTag("<HEAD"),
    htmlTag("<SCRIPT"),
    htmlTag("<IFRAME"),
    htmlTag("<H1"),
    htmlTag("<DIV"),
    htmlTag("<FONT"),
    htmlTag("<TABLE"),
    htmlTag("<A"),
    htmlTag("<STYLE"),
    htmlTag("<TITLE"),
    htmlTag("<B"),
    htmlTag("<BODY"),
    htmlTag("<BR"),
    htmlTag("<P"),
    htmlTag("<!--"),
    masked("<?xml", {}, "text/xml; charset=utf-8", true),
    exact("%PDF-", "application/pdf"),
    exact("%!PS-Adobe-", "application/postscript"),
    masked("\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"),
    masked("\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"),
    masked("\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"),
    exact("\x00\x00\x01\x00"sv, "image/x-icon"),
    exact("\x00\x00\x02\x00"sv, "image/x-icon"),
    exact("BM", "image/bmp"),
    exact("GIF87a", "image/gif"),
    exact("GIF89a", "image/gif"),
    masked("RIFF\x00\x00\x00\x00WEBPVP"sv,
           "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"),
    exact("\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"),
    exact("\xFF\xD8\xFF"sv, "image/jpeg"),
    masked(".snd", {}, "audio/basic"),
    masked("FORM\x00\x00\x00\x00"
           "AIFF"sv,
           "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"),
    masked("ID3", {}, "audio/mpeg"),
    masked("OggS\x00"sv, {}, "application/ogg"),
    masked("MThd\x00\x00\x00\x06"sv, {}, "audio/midi"),
    masked("RIFF\x00\x00\x00\x00"
           "AVI "sv,
           "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"),
    masked("RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
           "audio/wave"),
    {SignatureKind::Mp4Box, {}, {}, false, "video/mp4"},
    exact("\x1A\x45\xDF\xA3"sv, "video/webm"),
    masked({eotPattern.data(), eotPattern.size()}, {eotMask.data(), eotMask.size()},
           "application/vnd.ms-fontobject"),
    exact("\x00\x01\x00\x00"sv, "font/ttf"),
    exact("OTTO", "font/otf"),
    exact("ttcf", "font/collection"),
    exact("wOFF", "font/woff"),
    exact("wOF2", "font/woff2"),
    exact("\x1F\x8B\x08"sv, "application/x-gzip"),
    exact("PK\x03\x04"sv, "application/zip"),
    exact("Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"),
    exact("Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"),
    exact("\x00"
          "asm"sv,
          "application/wasm"),
    {SignatureKind::PlainText, {}, {}, false, "text/plain; charset=utf-8"},
}};

// matchesMasked indexes the mask by pattern position, so a shorter mask would be read past its
// end. This also catches a lost sv suffix on one of the two literals, which would cut that one at
// its first zero byte.
static_assert([] {
    for (const Signature &s : signatures) {
        if (!s.mask.empty() && s.mask.size() != s.pattern.size()) {
            return false;
        }
    }
    return true;
}());

using Bytes = std::span<const unsigned char>;

// Vertical tab (0x0B) is not skipped; isBinaryByte counts it as binary instead.
bool isSniffSpace(unsigned char c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// The tag must be followed by a space or ">", hence one byte more than the pattern. "<b>" matches
// "<B", while "<body>" fails that row at the "o" and is left to the "<BODY" row.
bool matchesHtmlTag(Bytes data, std::string_view pattern) {
    if (data.size() <= pattern.size()) {
        return false;
    }
    for (size_t i = 0; i < pattern.size(); ++i) {
        const auto p = static_cast<unsigned char>(pattern[i]);
        // Clearing bit 0x20 turns "b" (0x62) into "B" (0x42). It is done only under a letter of
        // the pattern: on the "1" of "<H1" it would turn 0x31 into 0x11 and the row could never
        // match.
        const unsigned char d = p >= 'A' && p <= 'Z' ? data[i] & 0xDF : data[i];
        if (d != p) {
            return false;
        }
    }
    const unsigned char after = data[pattern.size()];
    return after == ' ' || after == '>';
}

// The data must be as long as the whole pattern, bytes masked to zero included: FE FF alone does
// not match the four-byte UTF-16 row, but FE FF 00 41 does.
bool matchesMasked(Bytes data, std::string_view pattern, std::string_view mask) {
    if (data.size() < pattern.size()) {
        return false;
    }
    for (size_t i = 0; i < pattern.size(); ++i) {
        const auto m = mask.empty() ? 0xFF : static_cast<unsigned char>(mask[i]);
        if ((data[i] & m) != static_cast<unsigned char>(pattern[i])) {
            return false;
        }
    }
    return true;
}

// An ISO base media file: an "ftyp" box first, whose major or compatible brands name "mp4".
bool matchesMp4Box(Bytes data) {
    // Four bytes of box size, four of box type and four of major brand; this also makes the reads
    // below valid.
    if (data.size() < 12) {
        return false;
    }
    const uint32_t boxSize = uint32_t{data[0]} << 24 | uint32_t{data[1]} << 16 |
                             uint32_t{data[2]} << 8 | uint32_t{data[3]};
    // The size is big-endian and counts the whole box. A box reaching past the sniffed bytes is
    // refused, which keeps the loop inside the data; sizes 0, 4 and 8 pass but leave it no brand
    // to look at.
    if (boxSize % 4 != 0 || boxSize > data.size() || !matchesMasked(data.subspan(4), "ftyp", {})) {
        return false;
    }
    // For a box of 24 bytes this tries offsets 8, 16 and 20. Three letters are compared of each
    // four-byte brand, so "isom" at 8 fails and "mp41" at 16 matches.
    for (size_t offset = 8; offset < boxSize; offset += 4) {
        if (offset == 12) {
            continue; // the minor version, not a brand
        }
        if (matchesMasked(data.subspan(offset), "mp4", {})) {
            return true;
        }
    }
    return false;
}

// Control bytes other than tab, line feed, form feed, carriage return and escape (0x1B). Bytes
// from 0x80 up are not binary, so UTF-8 text passes.
bool isBinaryByte(unsigned char c) {
    return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// True for no bytes at all, so empty or all-whitespace input becomes plain text.
bool matchesPlainText(Bytes data) {
    for (unsigned char c : data) {
        if (isBinaryByte(c)) {
            return false;
        }
    }
    return true;
}

bool matches(const Signature &signature, Bytes data, Bytes afterWhitespace) {
    switch (signature.kind) {
    case SignatureKind::HtmlTag:
        return matchesHtmlTag(afterWhitespace, signature.pattern);
    case SignatureKind::Masked:
        // Without the flag the signature must stand at the very first byte: " <?xml" is still XML,
        // but " %PDF-" is not a PDF and ends as plain text.
        return matchesMasked(signature.skipsWhitespace ? afterWhitespace : data, signature.pattern,
                             signature.mask);
    case SignatureKind::Exact:
        return matchesMasked(data, signature.pattern, {});
    case SignatureKind::Mp4Box:
        return matchesMp4Box(data);
    case SignatureKind::PlainText:
        return matchesPlainText(afterWhitespace);
    }
    return false;
}

} // namespace

std::string_view sniffContentType(std::span<const unsigned char> data) {
    // Cut before anything else, so leading whitespace uses up part of the sniffed length and no
    // matcher looks beyond it.
    data = data.first(std::min(data.size(), sniffLength));
    size_t firstNonSpace = 0;
    while (firstNonSpace < data.size() && isSniffSpace(data[firstNonSpace])) {
        ++firstNonSpace;
    }
    const Bytes afterWhitespace = data.subspan(firstNonSpace);
    // The first match wins. "%PDF-1.7" would pass as plain text too, so the text row has to stay
    // behind the specific ones.
    for (const Signature &signature : signatures) {
        if (matches(signature, data, afterWhitespace)) {
            return signature.type;
        }
    }
    // Reached only when no signature matched and a binary byte follows the leading whitespace, as
    // with 01 02 03.
    return "application/octet-stream";
}

} // namespace web
