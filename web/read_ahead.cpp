#include "web/read_ahead.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include "web/unique_fd.h"

namespace web {

namespace {

// Reads the region into a scratch buffer, for files that cannot be spliced.
void copyRegion(int file, int64_t offset, int64_t length) {
    constexpr int64_t scratchBytes = int64_t{256} * 1024;
    thread_local std::vector<char> scratch(scratchBytes);
    for (int64_t left = length; left > 0;) {
        const auto want = static_cast<size_t>(std::min(left, scratchBytes));
        const ssize_t got = ::pread(file, scratch.data(), want, offset);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return;
        }
        offset += got;
        left -= got;
    }
}

} // namespace

// Reading is what brings the bytes into the cache; the bytes themselves are not wanted. Sent
// to /dev/null they are never copied: the kernel only waits for each page and lets it go.
void readIntoCache(int file, int64_t start, int64_t length) {
    // Opened for each read, so that the pool holds no descriptor between reads: next to a
    // disk read the open costs nothing.
    const UniqueFd sink(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    off_t offset = start;
    for (int64_t left = length; left > 0;) {
        const ssize_t got =
            sink ? ::sendfile(sink.get(), file, &offset, static_cast<size_t>(left)) : -1;
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && (!sink || errno == EINVAL)) {
            copyRegion(file, offset, left);
            return;
        }
        if (got <= 0) {
            return; // the send that follows meets the same end or failure and says so
        }
        left -= got;
    }
}

} // namespace web
