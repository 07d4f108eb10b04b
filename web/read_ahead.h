// Reading ahead: the read that brings a file region into the page cache, made on a pool thread so
// that the sendfile that follows does not wait for the disk on a loop thread. Whether a region
// needs it is page_cache's question.
#pragma once

#include <cstdint>

namespace web {

// Reads the region into the page cache, waiting for the disk as long as it takes. Failures are
// left to the send that follows, which meets them again and says so.
void readIntoCache(int file, int64_t offset, int64_t length);

} // namespace web
