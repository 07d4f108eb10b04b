// Work off the loops: a few threads shared by the process that read file regions the page cache
// does not hold, so that the sendfile which follows does not wait for the disk on a loop thread,
// and run other long work (large listings). The probe that tells a cached region from one that is
// not lives here too.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace web {

// Whether length bytes of file from offset are in the page cache, asked without waiting for the
// disk. True when the system cannot tell. Pages still being read in count as cached unless
// whileReadIn, which asks once more: for a file being read in, as after a read-ahead.
bool isCached(int file, int64_t offset, int64_t length, bool whileReadIn = false);

// Reads the region on a pool thread, from a descriptor of its own (so the caller may close
// file at once), and then calls done on that thread. done must only hand the news on.
void readAheadOffLoop(int file, int64_t offset, int64_t length, std::function<void()> done);

// Runs work on a pool thread: for long work that must not hold a loop. work hands its news on
// itself.
void runOffLoop(std::function<void()> work);

// Test seams: a probe that replaces isCached, and a delay before each job of the pool.
void setCacheProbeForTests(bool (*probe)(int file, int64_t offset, int64_t length));
void setReadAheadDelayForTests(std::chrono::milliseconds delay);

} // namespace web
