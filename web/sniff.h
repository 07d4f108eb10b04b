// Content sniffing: the type that the first bytes of a file look like, from one table of
// signatures. Reading those bytes, and asking only when the extension names no type, is the file
// server's.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace web {

constexpr size_t sniffLength = 512;

// The type that the first bytes of a file (at most sniffLength are looked at) sniff as; never
// empty.
std::string_view sniffContentType(std::span<const unsigned char> data);

} // namespace web
