#include "web/page_cache.h"

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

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

} // namespace

bool isReadableNow(int file, int64_t offset) {
    char byte;
    iovec into{&byte, 1};
    // Only EAGAIN means waiting. End of file and other errors count as readable, so the send goes
    // ahead and meets them itself.
    return !(::preadv2(file, &into, 1, offset, RWF_NOWAIT) < 0 && errno == EAGAIN);
}

bool isCached(int file, int64_t offset, int64_t length) {
    static std::atomic<bool> hasCachestat{true};
    if (hasCachestat.load(std::memory_order_relaxed)) {
        CachestatRange range{static_cast<uint64_t>(offset), static_cast<uint64_t>(length)};
        Cachestat stat{};
        if (::syscall(cachestatCall, file, &range, &stat, 0) == 0) {
            static const int64_t page = ::sysconf(_SC_PAGESIZE);
            const int64_t pages = (offset + length - 1) / page - offset / page + 1;
            return static_cast<int64_t>(stat.cached) >= pages;
        }
        // ENOSYS is a kernel without the call, and EPERM, which cachestat itself never gives, a
        // system call filter that refuses it (a container's, a unit's): both leave the first byte.
        if (errno != ENOSYS && errno != EPERM) {
            return true; // a descriptor that cannot be asked: the send says what is wrong
        }
        hasCachestat.store(false, std::memory_order_relaxed);
    }
    // Without cachestat, the first byte stands for the region.
    return isReadableNow(file, offset);
}

int64_t coarseNow() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

bool CacheNotes::takeWarm(int file, int64_t offset) {
    const bool isWarm = file == warm_.fd && offset == warm_.offset;
    // Cleared on a mismatch too, so a warm region vouches only for the first question after its
    // read.
    warm_ = {};
    return isWarm;
}

bool PageCache::canSendNow(CacheNotes &notes, const FileRegion &rest, uint64_t versionKey,
                           int64_t want) {
    const int file = rest.fd;
    const int64_t offset = rest.offset;
    // Copied first, because takeWarm() empties warm_.
    const FileRegion warm = notes.warm_;
    if (notes.takeWarm(file, offset)) {
        notes.cached_ = warm;
    }
    const FileRegion &cached = notes.cached_;
    if (file == cached.fd && offset >= cached.offset &&
        offset + want <= cached.offset + cached.length) {
        return true;
    }
    if (versionKey != 0 && wasRecentlyCached(versionKey)) {
        notes.cached_ = rest;
        return true;
    }
    const int64_t window = std::min(rest.length, windowBytes);
    if (isHeld(notes, file, offset, window)) {
        notes.cached_ = {file, offset, window};
        if (versionKey != 0 && offset == 0 && window == rest.length) {
            // Keys equal modulo 256, such as 1 and 257, overwrite each other; the loser is just
            // asked about again.
            recent_[versionKey % recentVersions] = {versionKey, probe_.now()};
        }
        return true;
    }
    // When window is no larger than want, the question above has already covered this step.
    if (window > want && isHeld(notes, file, offset, want)) {
        notes.cached_ = {file, offset, want};
        return true;
    }
    notes.needsRead({file, offset, std::min(rest.length, readAheadBytes)});
    return false;
}

bool PageCache::isHeld(const CacheNotes &notes, int file, int64_t offset, int64_t length) {
    // Read ahead goes forward through a file, so the region's last byte being readable stands for
    // the pages before it.
    return probe_.isCached(file, offset, length) &&
           (!notes.hasReadAhead_ || probe_.isReadableNow(file, offset + length - 1));
}

bool PageCache::wasRecentlyCached(uint64_t key) {
    const CachedVersion &seen = recent_[key % recentVersions];
    return seen.key == key && probe_.now() - seen.at < recentNanos;
}

} // namespace web
