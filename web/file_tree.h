// File trees: the interface the file responder opens names through, the plain directory tree
// over one local directory, and open files. Every errno is classified here and nowhere else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "web/http_date.h"
#include "web/result.h"
#include "web/unique_fd.h"

namespace web {

// Whether an open or a read may wait for the disk. On an event loop's thread it must not: one
// wait there holds every connection of the loop. Under MustNotWait an open is made only when the
// kernel's caches hold every element of its path, and a read takes only what the page cache holds.
enum class OpenMode : uint8_t { MayWait, MustNotWait };

struct FsError {
    // WouldWait: under OpenMode::MustNotWait, the open or read was not made, as it would have
    // waited for the disk; the caller makes it again where waiting is allowed.
    enum class Kind { NotExist, Permission, Other, WouldWait };
    Kind kind = Kind::Other;
    int code = 0;        // the errno behind the failure
    std::string message; // "open static/a.txt: permission denied"
};

// One entry of a directory as readDirectory gives it; the listing renders these.
struct ListingEntry {
    std::string name; // bytes as the file system stores them
    bool isDirectory; // from the entry's own type: a symbolic link is never a directory here
};

struct FileInfo {
    int64_t size = 0;
    ModTime modified;
    bool isDirectory = false;
    // This version of the file: device, inode, size and modification time mixed into one value,
    // never 0. Two answers with the same key send the same bytes.
    uint64_t versionKey = 0;
};

// An open file or directory and the full path it was opened by. Owns the descriptor.
class File {
  public:
    File(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
    File(File &&) = default;
    File &operator=(File &&) = default;
    // Keeps the path's buffer for the thread's next open.
    ~File();

    // fstat once; later calls give the same facts, so layers that each need them cost no
    // further system call.
    [[nodiscard]] Result<FileInfo, FsError> stat() const;
    // Fills buffer from the current position; fewer bytes only at the end of the file. Under
    // MustNotWait, bytes the page cache does not hold fail with Kind::WouldWait, as an open would.
    [[nodiscard]] Result<size_t, FsError> read(std::span<unsigned char> buffer, OpenMode mode);
    [[nodiscard]] Result<void, FsError> seek(int64_t offset);
    // Every entry but "." and "..", in one pass from the current position, given to add as it is
    // read, until add gives false. The type comes from the directory read; an entry is looked up
    // (without following links) only when the file system reports no type, and skipped when it
    // is gone by then.
    [[nodiscard]] Result<void, FsError>
    readDirectory(const std::function<bool(std::string_view name, bool isDirectory)> &add);
    // The same, as a list.
    [[nodiscard]] Result<std::vector<ListingEntry>, FsError> readDirectory();

    int fd() const { return fd_.get(); }
    const std::string &path() const { return path_; }
    // The last element of the path: the name a type is looked up by.
    std::string_view name() const;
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
    [[nodiscard]] virtual Result<File, FsError> open(std::string_view name,
                                                     OpenMode mode) const = 0;
};

// The tree below one directory of the local file system; an empty root is the working directory
// and a relative root is resolved against the working directory at every open. A name is rooted
// and cleaned before it is joined, so no ".." in it reaches above the root.
class DirTree : public FileTree {
  public:
    explicit DirTree(std::string_view root);
    [[nodiscard]] Result<File, FsError> open(std::string_view name, OpenMode mode) const override;

  private:
    std::string root_; // cleaned; "." for an empty root
};

// Opens path exactly as given, neither cleaned nor kept below a root, as the trees open what
// they have joined: for a caller that has already made its own local path.
[[nodiscard]] Result<File, FsError> openLocalPath(std::string path, OpenMode mode);

} // namespace web
