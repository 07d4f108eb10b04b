// The system calls behind the trees and open files, and the one place errno becomes FsError.
#include "web/file_tree.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include "web/text.h"
#include "web/url.h"
#include "web/worker_pool.h"

namespace web {

namespace {

// How every served path is opened: read-only, following symbolic links. O_NONBLOCK because one
// loop thread serves many connections: a named pipe in a tree must not stall them all on open
// (on regular files and directories the flag changes nothing).
constexpr int openFileFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;

FsError::Kind classify(int code) {
    switch (code) {
    case ENOENT:
        return FsError::Kind::NotExist;
    case EACCES:
    case EPERM:
        return FsError::Kind::Permission;
    default:
        return FsError::Kind::Other;
    }
}

FsError makeError(int code, std::string_view operation, std::string_view path) {
    std::string message;
    std::string reason = lowerErrorText(code);
    message.reserve(operation.size() + path.size() + reason.size() + 3);
    message.append(operation).append(" ").append(path).append(": ").append(reason);
    return FsError{classify(code), code, std::move(message)};
}

// An open that failed for a reason other than a missing entry or a denied access may still mean
// "not found": a path that runs through a regular file (a.txt/b) fails with ENOTDIR, and such a
// request must read as missing rather than as a server fault. Walk the prefixes to tell.
FsError classifyOpenFailure(int code, const std::string &path) {
    FsError error = makeError(code, "open", path);
    if (error.kind != FsError::Kind::Other) {
        return error;
    }
    std::string prefix = path;
    for (size_t end = 1; end <= prefix.size(); ++end) {
        if (end < prefix.size() && prefix[end] != '/') {
            continue;
        }
        if (prefix.find('\0') < end) {
            return error;
        }
        char saved = prefix[end];
        prefix[end] = '\0';
        struct stat st {};
        int status = ::stat(prefix.c_str(), &st);
        prefix[end] = saved;
        if (status != 0) {
            return error;
        }
        if (!S_ISDIR(st.st_mode)) {
            error.kind = FsError::Kind::NotExist;
            return error;
        }
    }
    return error;
}

// True when name is already what cleaning "/" + name would give, so the common case of an
// already-clean request path costs no extra string.
bool isCleanRooted(std::string_view name) {
    if (name.empty() || name.front() != '/') {
        return false;
    }
    if (name.size() == 1) {
        return true;
    }
    size_t start = 1;
    while (true) {
        size_t end = name.find('/', start);
        std::string_view element = name.substr(start, end - start);
        if (element.empty() || element == "." || element == "..") {
            return false;
        }
        if (end == std::string_view::npos) {
            return true;
        }
        start = end + 1;
    }
}

std::string_view lastElement(std::string_view path) {
    if (path.size() <= 1) {
        return path;
    }
    return path.substr(path.rfind('/') + 1);
}

// A 64-bit mix of the facts that change with the file's contents (splitmix64's finaliser over
// each in turn); a collision would need two versions alike in all but the mixed bits.
uint64_t versionKeyOf(const struct stat &st) {
    uint64_t key = 0;
    for (const uint64_t part :
         {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
          static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_mtim.tv_sec),
          static_cast<uint64_t>(st.st_mtim.tv_nsec), static_cast<uint64_t>(st.st_ctim.tv_sec),
          static_cast<uint64_t>(st.st_ctim.tv_nsec)}) {
        key = (key ^ part) + 0x9e3779b97f4a7c15;
        key = (key ^ (key >> 30)) * 0xbf58476d1ce4e5b9;
        key = (key ^ (key >> 27)) * 0x94d049bb133111eb;
        key ^= key >> 31;
    }
    return key == 0 ? 1 : key;
}

// A joined path seldom fits a string's own buffer, so each open would allocate one and each
// close free it. The thread keeps the buffers of the few files it closed last for the opens that
// follow; a loop thread has one or two files open at a time.
class PathBuffers {
  public:
    std::string take() {
        if (count_ == 0) {
            return {};
        }
        std::string buffer = std::move(kept_[--count_]);
        buffer.clear();
        return buffer;
    }
    void give(std::string &&buffer) {
        if (count_ < kept_.size() && buffer.capacity() > std::string().capacity()) {
            kept_[count_++] = std::move(buffer);
        }
    }

    // A File that outlives its thread's buffers (one held by another thread-local object, say)
    // must not give its buffer to them; the flag is plain data, readable to the thread's end.
    ~PathBuffers() { isGone = true; }
    static thread_local bool isGone;

  private:
    std::array<std::string, 4> kept_;
    size_t count_ = 0;
};

thread_local bool PathBuffers::isGone = false;
thread_local PathBuffers pathBuffers;

} // namespace

File::~File() {
    if (!PathBuffers::isGone) {
        pathBuffers.give(std::move(path_));
    }
}

Result<FileInfo, FsError> File::stat() const {
    if (info_) {
        return *info_;
    }
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) {
        return unexpected(makeError(errno, "stat", path_));
    }
    FileInfo &info = info_.emplace();
    info.size = static_cast<int64_t>(st.st_size);
    info.modified =
        ModTime{static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec)};
    info.isDirectory = S_ISDIR(st.st_mode);
    info.versionKey = versionKeyOf(st);
    return info;
}

std::string_view File::name() const {
    return lastElement(path_);
}

namespace {

// A read from the current position that, under MustNotWait, takes only what the page cache
// holds: EAGAIN where the rest would come from the disk.
ssize_t readHere(int fd, unsigned char *into, size_t length, OpenMode mode) {
    if (mode == OpenMode::MustNotWait) {
        iovec vector{into, length};
        const ssize_t got = ::preadv2(fd, &vector, 1, -1, RWF_NOWAIT);
        if (got >= 0 || errno != EOPNOTSUPP) {
            return got;
        }
    }
    return ::read(fd, into, length);
}

} // namespace

Result<size_t, FsError> File::read(std::span<unsigned char> buffer, OpenMode mode) {
    size_t filled = 0;
    while (filled < buffer.size()) {
        ssize_t got = readHere(fd_.get(), buffer.data() + filled, buffer.size() - filled, mode);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            FsError error = makeError(errno, "read", path_);
            if (errno == EAGAIN && mode == OpenMode::MustNotWait) {
                error.kind = FsError::Kind::WouldWait;
            }
            return unexpected(std::move(error));
        }
        if (got == 0) {
            break;
        }
        filled += static_cast<size_t>(got);
    }
    return filled;
}

Result<void, FsError> File::seek(int64_t offset) {
    if (::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
        return unexpected(makeError(errno, "seek", path_));
    }
    return {};
}

Result<void, FsError>
File::readDirectory(const std::function<bool(std::string_view name, bool isDirectory)> &add) {
    // One buffer per thread: a listing costs no allocation beyond its entries.
    alignas(alignof(struct dirent64)) static thread_local char buffer[32 * 1024];
    while (true) {
        ssize_t got = ::getdents64(fd_.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return unexpected(makeError(errno, "readdirent", path_));
        }
        if (got == 0) {
            return {};
        }
        for (ssize_t offset = 0; offset < got;) {
            const auto *entry = reinterpret_cast<const struct dirent64 *>(buffer + offset);
            offset += entry->d_reclen;
            std::string_view name = entry->d_name;
            if (name == "." || name == "..") {
                continue;
            }
            bool isDirectory = entry->d_type == DT_DIR;
            if (entry->d_type == DT_UNKNOWN) {
                struct stat st {};
                if (::fstatat(fd_.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    if (errno == ENOENT) {
                        continue;
                    }
                    return unexpected(makeError(errno, "lstat", path_ + "/" + std::string(name)));
                }
                isDirectory = S_ISDIR(st.st_mode);
            }
            if (!add(name, isDirectory)) {
                return {};
            }
            WorkerPool::giveWay();
        }
    }
}

Result<std::vector<ListingEntry>, FsError> File::readDirectory() {
    std::vector<ListingEntry> entries;
    auto read = readDirectory([&entries](std::string_view name, bool isDirectory) {
        entries.push_back(ListingEntry{std::string(name), isDirectory});
        return true;
    });
    if (!read) {
        return unexpected(read.error());
    }
    return entries;
}

DirTree::DirTree(std::string_view root)
    : root_(root.empty() ? std::string(".") : cleanPath(root)) {}

Result<File, FsError> DirTree::open(std::string_view name, OpenMode mode) const {
    std::string cleaned;
    if (!isCleanRooted(name)) {
        cleaned.reserve(name.size() + 1);
        cleaned.append("/").append(name);
        cleanPathInPlace(cleaned);
        name = cleaned;
    }
    // The root is clean and name is a clean rooted path whose elements are plain names, so
    // joining them needs no second cleaning pass.
    std::string path = pathBuffers.take();
    if (name == "/") {
        path = root_;
    } else if (root_ == ".") {
        path = name.substr(1);
    } else if (root_ == "/") {
        path = name;
    } else {
        path.reserve(root_.size() + name.size());
        path.append(root_).append(name);
    }
    return openLocalPath(std::move(path), mode);
}

namespace {

std::atomic<bool> hasCachedOpens{true};

// The open, made only from what the kernel has cached: a lookup that would need the disk (or a
// remote server) fails with EAGAIN instead of waiting.
int openCached(const std::string &path) {
    if (hasCachedOpens.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = openFileFlags;
        how.resolve = RESOLVE_CACHED;
        const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
        if (fd >= 0 || (errno != ENOSYS && errno != EINVAL)) {
            return static_cast<int>(fd);
        }
        // A kernel without openat2 or without this flag: opens wait as they always have.
        hasCachedOpens.store(false, std::memory_order_relaxed);
    }
    return ::open(path.c_str(), openFileFlags);
}

} // namespace

Result<File, FsError> openLocalPath(std::string path, OpenMode mode) {
    // A decoded %00 would cut the C string short and open a different file than the one named
    // (a.txt%00.html served as a.txt), so such a name fails as the system would reject it.
    if (path.find('\0') != std::string::npos) {
        return unexpected(classifyOpenFailure(EINVAL, path));
    }
    const bool mustNotWait = mode == OpenMode::MustNotWait;
    const int fd = mustNotWait ? openCached(path) : ::open(path.c_str(), openFileFlags);
    if (fd < 0 && mustNotWait && errno == EAGAIN) {
        FsError error = makeError(EAGAIN, "open", path);
        error.kind = FsError::Kind::WouldWait;
        return unexpected(std::move(error));
    }
    if (fd < 0) {
        return unexpected(classifyOpenFailure(errno, path));
    }
    return File(UniqueFd(fd), std::move(path));
}

} // namespace web
