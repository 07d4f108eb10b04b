/*
 * Finds the phrase for a status code by scanning a small constant table from the front; the views
 * it returns point at string literals, so they stay valid for the whole run.
 */
#include "web/status.h"

#include <array>
#include <utility>

namespace web {

namespace {

// The count is part of the type: a new row needs it raised, and a count above the rows would add
// entries with code 0.
constexpr std::array<std::pair<int, std::string_view>, 16> reasons{{
    {100, "Continue"},
    {200, "OK"},
    {204, "No Content"},
    {206, "Partial Content"},
    {301, "Moved Permanently"},
    {304, "Not Modified"},
    {400, "Bad Request"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {412, "Precondition Failed"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {505, "HTTP Version Not Supported"},
}};

} // namespace

std::string_view reasonPhrase(int status) {
    for (const auto &[code, phrase] : reasons) {
        if (code == status) {
            return phrase;
        }
    }
    return {};
}

} // namespace web
