// Page cache: whether a file region can be sent now without waiting for the disk, and how much
// to read ahead when it cannot. One per loop, with the versions found cached lately; what one
// answer has learnt of its own files is in its CacheNotes. Reading ahead itself is read_ahead's.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

namespace web {

struct FileRegion {
    int fd = -1;
    int64_t offset = 0;
    int64_t length = 0;
};

// The policy. A loop thread never waits for the disk, so before each sendfile step the region is
// asked about, unless the answer's notes know already. The question covers a window of up to
// windowBytes from the step on, so a cached file costs one question (most files fit one window),
// and a large file cached all but a few pages costs one a window, never one about its whole rest
// at each step (a question costs more the longer its region). A whole file found cached is
// remembered by version for recentNanos: a page just read or sent is among the last the kernel
// evicts, so a file sent over and over is asked about once a second, not once an answer. When the
// window is not all cached, the step alone is asked about; when that is cold too, readAheadBytes
// from the step are read on the pool: each trip there and back costs two wake-ups, and a few
// steps a trip keep their share small while a disk keeps up with the socket. The region just read
// ahead goes out without a question; after it, the kernel goes on reading ahead, and pages it is
// still reading count as cached without being readable, so for the rest of that answer a second
// question follows a yes: whether the region's last byte can be read now.
constexpr int64_t windowBytes = int64_t{8} * 1024 * 1024;
constexpr int64_t readAheadBytes = int64_t{1024} * 1024;
constexpr int64_t recentNanos = 1'000'000'000;
constexpr size_t recentVersions = 256; // remembered at once, one a slot by key

// Whether length bytes of file from offset are in the page cache, pages still being read in
// included, asked without waiting for the disk. True when the system cannot tell.
bool isCached(int file, int64_t offset, int64_t length);
// Whether the byte at offset of file can be read without waiting for the disk.
bool isReadableNow(int file, int64_t offset);
// CLOCK_MONOTONIC_COARSE in nanoseconds, read without a system call.
int64_t coarseNow();

// What the page cache asks of the system; tests give their own.
struct CacheProbe {
    std::function<bool(int file, int64_t offset, int64_t length)> isCached = web::isCached;
    std::function<bool(int file, int64_t offset)> isReadableNow = web::isReadableNow;
    std::function<int64_t()> now = coarseNow;
};

// What the sends of one connection's answers have learnt of their files. It is forgotten when
// their chain is cleared: a descriptor's number names another file once the chain has closed it.
class CacheNotes {
  public:
    // The region the last NeedsRead named, to read ahead.
    const FileRegion &coldRegion() const { return cold_; }
    // The read ahead of coldRegion() is done: it goes out without a question.
    void warmed() {
        warm_ = cold_;
        hasReadAhead_ = true;
    }
    // Whether the region just read ahead starts at offset of file; asked once, as it is sent.
    bool takeWarm(int file, int64_t offset);
    // The region must be read ahead before it is sent.
    void needsRead(const FileRegion &region) { cold_ = region; }

  private:
    friend class PageCache;
    FileRegion cold_;
    FileRegion warm_;           // read ahead, and not yet sent
    FileRegion cached_;         // held by the cache when last asked
    bool hasReadAhead_ = false; // a region of these answers was read ahead
};

class PageCache {
  public:
    explicit PageCache(CacheProbe probe = {}) : probe_(std::move(probe)) {}

    // Whether want bytes of rest (the unsent part of a file region) can be sent now without
    // waiting for the disk; false: notes.coldRegion() names the region to read ahead first.
    // versionKey: the whole file's FileInfo::versionKey, or 0 for a file known by descriptor only.
    bool canSendNow(CacheNotes &notes, const FileRegion &rest, uint64_t versionKey, int64_t want);

  private:
    bool isHeld(const CacheNotes &notes, int file, int64_t offset, int64_t length);
    bool wasRecentlyCached(uint64_t key);

    struct CachedVersion {
        uint64_t key = 0;
        int64_t at = 0;
    };
    CacheProbe probe_;
    std::array<CachedVersion, recentVersions> recent_{};
};

} // namespace web
