// Status codes and their reason phrases: the one table every status line is built from.
#pragma once

#include <string_view>

namespace web {

// The reason phrase of a status code this server sends, or empty for any other code.
std::string_view reasonPhrase(int status);

} // namespace web
