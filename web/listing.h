// Directory listing: entries in, sorted and escaped "<pre>" HTML out. Reading the directory is
// the file tree's job; this file only renders.
#pragma once

#include <string>
#include <vector>

#include "web/file_tree.h"

namespace web {

// Appends the whole listing to out, its lines in the order of the names as unsigned bytes.
void renderListing(const std::vector<ListingEntry> &entries, std::string &out);

} // namespace web
