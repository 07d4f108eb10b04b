// Reading ahead: the probe that tells a file region the page cache holds from one it does not,
// and the read that brings a region in, which a pool thread makes so that the sendfile that
// follows does not wait for the disk on a loop thread.
#pragma once

#include <cstdint>

namespace web {

// Whether length bytes of file from offset are in the page cache, asked without waiting for the
// disk. True when the system cannot tell. Pages still being read in count as cached unless
// whileReadIn, which asks once more: for a file being read in, as after a read-ahead.
bool isCached(int file, int64_t offset, int64_t length, bool whileReadIn = false);

// Reads the region into the page cache, waiting for the disk as long as it takes. Failures are
// left to the send that follows, which meets them again and says so.
void readIntoCache(int file, int64_t offset, int64_t length);

// Test seam: a probe that replaces isCached.
void setCacheProbeForTests(bool (*probe)(int file, int64_t offset, int64_t length));

} // namespace web
