// Content types: the extension table (built-in rows, then the host type files) and sniffing.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

// The type registered for an extension such as ".html": exact match first, then lower-cased.
// Empty when none is known. The table is filled once, at the first call, even under concurrent
// calls; afterwards lookups take no lock.
std::string_view contentTypeByExtension(std::string_view extension);

// One host type file's rows as (".ext", content type) pairs in file order, with the media-type
// check and the charset rule applied. Exposed so that the parser can be tested without /etc.
std::vector<std::pair<std::string, std::string>> parseTypesFile(std::string_view text);

// The type that the first bytes of a file (at most 512 are looked at) sniff as; never empty.
std::string_view sniffContentType(std::span<const unsigned char> data);
constexpr size_t sniffLength = 512;

} // namespace web
