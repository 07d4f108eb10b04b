// Field lookups that need more than a scan by name.
#include "web/request.h"

#include "web/text.h"

namespace web {

bool RequestHeaders::hasToken(std::string_view name, std::string_view token) const {
    if (!mayHave(name)) {
        return false;
    }
    // A field may arrive more than once, so a line without the token doesn't end the search: with
    // values "close" and then "upgrade", "upgrade" is found in the second.
    for (const auto &field : fields_) {
        if (field.name == name && hasCommaToken(field.value, token)) {
            return true;
        }
    }
    return false;
}

OwnedRequest::OwnedRequest(const Request &request) : request_(request) {
    Request &copy = request_;
    // Each string_view member of Request must be listed here, or its copy would still point into
    // the source's buffer. path is a std::string, so copying the request has already duplicated
    // it.
    std::string_view *views[] = {&copy.method,    &copy.target, &copy.rawQuery, &copy.scheme,
                                 &copy.authority, &copy.host,   &copy.peer};
    size_t total = 0;
    for (const std::string_view *view : views) {
        total += view->size();
    }
    for (const HeaderField &field : request.headers.fields()) {
        total += field.name.size() + field.value.size();
    }
    // Reserved whole first, so that no append moves the bytes earlier views point into.
    bytes_.reserve(total);
    // Appends text and returns a view of the appended bytes: with 3 bytes held, a 5-byte text
    // becomes the view of bytes 3 to 7.
    auto own = [this](std::string_view text) {
        const size_t at = bytes_.size();
        bytes_.append(text);
        return std::string_view(bytes_).substr(at, text.size());
    };
    for (std::string_view *view : views) {
        *view = own(*view);
    }
    // The copied fields still view the source's bytes, so they are dropped and added again from
    // request, which also rebuilds the name bits.
    copy.headers.clear();
    for (const HeaderField &field : request.headers.fields()) {
        const std::string_view name = own(field.name);
        copy.headers.add(name, own(field.value));
    }
}

} // namespace web
