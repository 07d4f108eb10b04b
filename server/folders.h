// The start-up lines about the three trees, so that no tree surprises the operator: where /docs/
// points when no docs folder is set, and each tree whose folder is missing, not a directory or
// closed to the server's user.
#pragma once

#include <string>
#include <vector>

#include "server/options.h"

namespace server {

// The lines, without date and time, in the order they are logged; none when all is well.
std::vector<std::string> folderWarnings(const Settings &settings);

} // namespace server
