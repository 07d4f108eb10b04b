// What the fuzz targets share: a failed property aborts with its name, so libFuzzer records the
// input as a crash, and a splitter for inputs that carry several fields.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace fuzz {

inline void require(bool holds, const char *property) {
    if (!holds) {
        std::fprintf(stderr, "property failed: %s\n", property);
        std::abort();
    }
}

// The pieces of text between separators; a separator at either end gives an empty piece.
inline std::vector<std::string_view> splitAt(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    for (;;) {
        const size_t at = text.find(separator);
        pieces.push_back(text.substr(0, at));
        if (at == std::string_view::npos) {
            return pieces;
        }
        text.remove_prefix(at + 1);
    }
}

inline std::string_view asText(const unsigned char *data, size_t size) {
    return {reinterpret_cast<const char *>(data), size};
}

} // namespace fuzz
