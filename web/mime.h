// Content types by extension: the table of built-in rows, then the host type files.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace web {

// The type registered for an extension such as ".html": exact match first, then lower-cased.
// Empty when none is known. The table is filled once, at the first call, even under concurrent
// calls; afterwards lookups take no lock.
std::string_view contentTypeByExtension(std::string_view extension);

// One host type file's rows as (".ext", content type) pairs in file order, with the media-type
// check and the charset rule applied. Exposed so that the parser can be tested without /etc.
// Stops at the first line longer than 64 KiB and keeps the rows before it.
std::vector<std::pair<std::string, std::string>> parseTypesFile(std::string_view text);

// The two maps behind contentTypeByExtension, one keyed as registered and one keyed in lower
// case. Exposed so that the lookup order and the case folding can be tested without /etc.
class ExtensionTable {
  public:
    // A later registration of the same extension replaces the earlier one in both maps.
    void add(std::string_view extension, std::string_view contentType);
    // Empty when neither map knows the extension. The view lives as long as the table.
    std::string_view find(std::string_view extension) const;

  private:
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>{}(text);
        }
    };
    using Map = std::unordered_map<std::string, std::string, Hash, std::equal_to<>>;
    Map exact_;
    Map lower_;
};

// Registers the rows of the host type file at path in table, as parseTypesFile reads them; a
// file that cannot be opened adds nothing, and a read failure keeps the rows read before it.
void addTypesFile(const char *path, ExtensionTable &table);

} // namespace web
