// FileSystem: the static site's tree, which shows a directory only through its index.html. The
// plain directory tree underneath does the opening and the errno classification.
#pragma once

#include <memory>
#include <string_view>

#include "web/file_tree.h"

namespace server {

class FileSystem : public web::FileTree {
  public:
    // Over the plain directory tree rooted at root.
    explicit FileSystem(std::string_view root)
        : tree_(std::make_shared<const web::DirTree>(root)) {}

    // A directory opens only when its index.html opens in the tree underneath; otherwise the
    // index's failure is the answer, so a directory without one reads as missing.
    [[nodiscard]] web::Result<web::File, web::FsError> open(std::string_view name,
                                                            web::OpenMode mode) const override;

  private:
    std::shared_ptr<const web::FileTree> tree_;
};

} // namespace server
