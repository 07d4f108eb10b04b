#include "web/read_ahead.h"

#include <atomic>
#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include "web/unique_fd.h"

namespace web {

namespace {

// cachestat(2), Linux 6.5; the C library of this system does not declare it yet.
constexpr long cachestatCall = 451;
struct CachestatRange {
    uint64_t offset;
    uint64_t length;
};
struct Cachestat {
    uint64_t cached, dirty, writeback, evicted, recentlyEvicted;
};

std::atomic<bool (*)(int, int64_t, int64_t)> probeForTests{nullptr};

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

namespace {

// Whether the byte at offset of file can be read without waiting for the disk.
bool isReadableNow(int file, int64_t offset) {
    char byte;
    iovec into{&byte, 1};
    return !(::preadv2(file, &into, 1, offset, RWF_NOWAIT) < 0 && errno == EAGAIN);
}

} // namespace

bool isCached(int file, int64_t offset, int64_t length, bool whileReadIn) {
    if (auto probe = probeForTests.load()) {
        return probe(file, offset, length);
    }
    static std::atomic<bool> hasCachestat{true};
    if (hasCachestat.load(std::memory_order_relaxed)) {
        CachestatRange range{static_cast<uint64_t>(offset), static_cast<uint64_t>(length)};
        Cachestat stat{};
        if (::syscall(cachestatCall, file, &range, &stat, 0) == 0) {
            static const int64_t page = ::sysconf(_SC_PAGESIZE);
            const int64_t pages = (offset + length - 1) / page - offset / page + 1;
            if (static_cast<int64_t>(stat.cached) < pages || !whileReadIn) {
                return static_cast<int64_t>(stat.cached) >= pages;
            }
            // A page still being read in counts as cached, and sendfile would wait for it. Read
            // ahead goes forward through a file, so the region's last page being readable stands
            // for the pages before it.
            return isReadableNow(file, offset + length - 1);
        }
        if (errno != ENOSYS) {
            return true; // a descriptor that cannot be asked: the send says what is wrong
        }
        hasCachestat.store(false, std::memory_order_relaxed);
    }
    // Without cachestat, the first byte stands for the region.
    return isReadableNow(file, offset);
}

void setCacheProbeForTests(bool (*probe)(int, int64_t, int64_t)) {
    probeForTests.store(probe);
}

} // namespace web
