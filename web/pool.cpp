#include "web/pool.h"

namespace web {

std::unique_ptr<char[]> BufferPool::take() {
    if (free_.empty()) {
        return std::make_unique_for_overwrite<char[]>(standardSize);
    }
    std::unique_ptr<char[]> buffer = std::move(free_.back());
    free_.pop_back();
    return buffer;
}

void BufferPool::give(std::unique_ptr<char[]> buffer, uint32_t capacity) {
    // A handful covers the connections of one loop that are mid-request at the same moment.
    constexpr size_t keep = 16;
    if (buffer && capacity == standardSize && free_.size() < keep) {
        free_.push_back(std::move(buffer));
    }
}

} // namespace web
