// Directory listing: entries in, sorted and escaped "<pre>" HTML out. Reading the directory is
// the file tree's job; this file only renders.
#pragma once

#include <string>
#include <vector>

namespace web {

struct ListingEntry {
    std::string name;  // bytes as the file system stores them
    bool isDirectory;  // from the entry's own type: a symbolic link is never a directory here
};

// Appends the whole listing to out, its lines in the order of the names as unsigned bytes.
void renderListing(const std::vector<ListingEntry> &entries, std::string &out);

} // namespace web
