// Field lookups that need more than a scan by name.
#include "web/request.h"

#include "web/text.h"

namespace web {

bool RequestHeaders::hasToken(std::string_view name, std::string_view token) const {
    for (const auto &field : fields_) {
        if (field.name == name && hasCommaToken(field.value, token)) {
            return true;
        }
    }
    return false;
}

} // namespace web
