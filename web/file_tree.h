// File trees: the interface the file responder opens names through, the plain directory tree
// over one local directory, and open files. Every errno is classified here and nowhere else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>

#include "web/http_date.h"
#include "web/listing.h"
#include "web/result.h"
#include "web/unique_fd.h"

namespace web {

// How every served path is opened: read-only, following symbolic links. O_NONBLOCK because one
// loop thread serves many connections: a named pipe in a tree must not stall them all on open
// (on regular files and directories the flag changes nothing).
inline constexpr int openFileFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;

struct FsError {
    enum class Kind { NotExist, Permission, Other };
    Kind kind = Kind::Other;
    int code = 0;        // the errno behind the failure
    std::string message; // "open static/a.txt: permission denied"
};

// The system's reason for errno in lower case ("no such file or directory").
std::string systemReason(int code);

struct FileInfo {
    std::string name; // last element of the opened path
    int64_t size = 0;
    ModTime modified;
    bool isDirectory = false;
};

// An open file or directory and the full path it was opened by. Owns the descriptor.
class File {
  public:
    File(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

    // fstat once; later calls give the same facts, so layers that each need them cost no
    // further system call.
    [[nodiscard]] Result<FileInfo, FsError> stat() const;
    // Fills buffer from the current position; fewer bytes only at the end of the file.
    [[nodiscard]] Result<size_t, FsError> read(std::span<unsigned char> buffer);
    [[nodiscard]] Result<void, FsError> seek(int64_t offset);
    // Every entry but "." and "..", in one pass from the current position. The type comes from
    // the directory read; an entry is looked up (without following links) only when the file
    // system reports no type, and skipped when it is gone by then.
    [[nodiscard]] Result<std::vector<ListingEntry>, FsError> readDirectory();

    int fd() const { return fd_.get(); }
    const std::string &path() const { return path_; }
    // Hands the descriptor over, for instance to keep it open until an answer is sent.
    UniqueFd releaseFd() { return std::move(fd_); }

  private:
    UniqueFd fd_;
    std::string path_;
    mutable std::optional<FileInfo> info_;
};

class FileTree {
  public:
    virtual ~FileTree() = default;
    // Opens a slash-separated name of the tree for reading.
    [[nodiscard]] virtual Result<File, FsError> open(std::string_view name) const = 0;
};

// The tree below one directory of the local file system; an empty root is the working directory
// and a relative root is resolved against the working directory at every open. A name is rooted
// and cleaned before it is joined, so no ".." in it reaches above the root.
class DirTree : public FileTree {
  public:
    explicit DirTree(std::string_view root);
    [[nodiscard]] Result<File, FsError> open(std::string_view name) const override;

  private:
    std::string root_; // cleaned; "." for an empty root
};

} // namespace web
