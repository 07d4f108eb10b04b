// The index rule over the tree underneath; opening and classifying stay with that tree.
#include "server/file_system.h"

#include <string>

namespace server {

web::Result<web::File, web::FsError> FileSystem::open(std::string_view name,
                                                      web::OpenMode mode) const {
    auto opened = tree_->open(name, mode);
    if (!opened) {
        return opened;
    }
    auto info = opened->stat();
    if (!info) {
        return web::unexpected(info.error());
    }
    if (!info->isDirectory) {
        return opened;
    }
    if (name.ends_with('/')) {
        name.remove_suffix(1);
    }
    std::string index;
    index.reserve(name.size() + 11);
    index.append(name).append("/index.html");
    // The probe only has to open; its handle closes as it goes out of scope.
    auto probe = tree_->open(index, mode);
    if (!probe) {
        return web::unexpected(probe.error());
    }
    return opened;
}

} // namespace server
