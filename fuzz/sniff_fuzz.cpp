// Content sniffing under arbitrary bytes. Checks that the answer is always one of the types the
// signatures name and that nothing after the first 512 bytes changes it.
#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "fuzz/property.h"
#include "web/sniff.h"

namespace {

using fuzz::require;

constexpr std::array<std::string_view, 33> knownTypes = {
    "application/octet-stream",
    "text/html; charset=utf-8",
    "text/xml; charset=utf-8",
    "application/pdf",
    "application/postscript",
    "text/plain; charset=utf-16be",
    "text/plain; charset=utf-16le",
    "text/plain; charset=utf-8",
    "image/x-icon",
    "image/bmp",
    "image/gif",
    "image/webp",
    "image/png",
    "image/jpeg",
    "audio/basic",
    "audio/aiff",
    "audio/mpeg",
    "application/ogg",
    "audio/midi",
    "video/avi",
    "audio/wave",
    "video/mp4",
    "video/webm",
    "application/vnd.ms-fontobject",
    "font/ttf",
    "font/otf",
    "font/collection",
    "font/woff",
    "font/woff2",
    "application/x-gzip",
    "application/zip",
    "application/x-rar-compressed",
    "application/wasm",
};

std::string_view sniff(const std::vector<unsigned char> &bytes) {
    return web::sniffContentType(bytes);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view type = web::sniffContentType(std::span(data, size));
    require(std::find(knownTypes.begin(), knownTypes.end(), type) != knownTypes.end(),
            "the type is one the signatures name");

    // The input, filled up to the sniff length when shorter, then followed by two different tails.
    std::vector<unsigned char> head(data, data + std::min(size, web::sniffLength));
    if (size > web::sniffLength) {
        require(sniff(head) == type, "bytes past 512 do not count");
    }
    head.resize(web::sniffLength, ' ');
    const std::string_view filled = sniff(head);
    std::vector<unsigned char> longer = head;
    longer.insert(longer.end(), data, data + size);
    require(sniff(longer) == filled, "a tail past 512 bytes does not count");
    longer.resize(web::sniffLength);
    longer.push_back(0);
    require(sniff(longer) == filled, "a binary byte past 512 does not count");
    return 0;
}
